#include "single_instance/sidecar.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"

namespace ostrel::single_instance {

namespace fs = std::filesystem;

namespace {

bool url_safe(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

}  // namespace

void to_json(nlohmann::ordered_json& out, const RunningSidecar& sidecar) {
    out = nlohmann::ordered_json{{"pid", sidecar.pid}, {"port", sidecar.port}, {"token", sidecar.token}};
}

std::expected<RunningSidecar, json::Error> json_read(const json::Value& v, json::Tag<RunningSidecar>) {
    auto f = TRY(json::Fields::open(v, "RunningSidecar"));
    const auto pid = TRY(f.required<std::uint32_t>("pid"));
    const auto port = TRY(f.required<std::uint16_t>("port"));
    auto token = TRY(f.required<std::string>("token"));
    if (!std::ranges::all_of(token, url_safe))
        return std::unexpected(json::invalid_value(json::describe(*f.find("token")), "a token of URL-safe characters"));
    return RunningSidecar{pid, port, std::move(token)};
}

std::expected<fs::path, platform::RuntimeDirError> sidecar_path(const platform::Environment& env,
                                                                const brand::Brand& brand) {
    auto lock = basedirs::instance_lock_path(env, brand);
    if (!lock) return std::unexpected(std::move(lock.error()));
    return lock->replace_extension("json");
}

std::expected<void, io::Error> remove_sidecar(const fs::path& path) {
    auto removed = fsutil::remove_file_if_exists(path);
    if (removed) return {};
    // Reported as the bare system error, or as a file that outlived its deletion (the one
    // failure without a system error number).
    if (removed.error().os_code != 0) return std::unexpected(io::os_error(removed.error().os_code));
    return std::unexpected(io::other(fmt::format("{}: sidecar removal did not land", path.string())));
}

}  // namespace ostrel::single_instance
