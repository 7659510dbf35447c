/*
 * Keeps this install's id in a private file and builds the whoami answer around an id it is given.
 * Loading reads the file first and mints when it is missing, closed to this user, or a
 * placeholder. A missing file is created without replacing, so of two processes starting together
 * the first writer's id wins; a placeholder is overwritten.
 */
#include "proxy/identity.hpp"

#include <unistd.h>

#include <array>

#include <nlohmann/json.hpp>
#include <sodium.h>

#include "base64.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"
#include "proxy/secret.hpp"

namespace ostrel::proxy::identity {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy::identity";

// Writes a new id unless another process wrote one first, whose id is then adopted.
std::expected<std::string, io::Error> mint_and_store(const fs::path& path) {
    auto id = mint_install_id();
    if (auto created = fsutil::create_private_file_no_replace(path, id); !created) {
        if (created.error().kind != io::ErrorKind::AlreadyExists) return std::unexpected(std::move(created.error()));
        // Another process won the race. Its id is held to the same rules as a stored one; if it is
        // unusable, the AlreadyExists error is returned and the file stays untouched.
        auto theirs = TRY(secret::read_private_bytes(path));
        const auto text = identifiers::trim_unicode(theirs);
        if (!identifiers::is_valid_utf8(theirs) || text.empty() || text == "unknown")
            return std::unexpected(std::move(created.error()));
        return std::string(text);
    }
    LOG_INFO(kTarget, "minted install id", {"path", path}, {"install_id", id});
    return id;
}

}  // namespace

std::optional<fs::path> install_id_path(const Env& env) {
    auto dir = basedirs::config_dir(env);
    if (!dir) return std::nullopt;
    return *dir / kInstallIdFileName;
}

std::string mint_install_id() {
    // libsodium must be initialised before use; a function-local static does it once, even with
    // concurrent callers.
    [[maybe_unused]] static const int sodium = sodium_init();
    std::array<char, 8> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    // 64 bits at 6 per character need 11 characters, the last carrying 4 bits.
    return base64::encode_url_safe_unpadded(std::string_view(bytes.data(), bytes.size()));
}

std::expected<std::string, io::Error> load_or_mint_install_id(const Env& env) {
    const auto path = TRY(secret::config_folder(env)) / kInstallIdFileName;
    auto bytes = secret::read_private_bytes(path);
    if (!bytes) {
        // After a successful removal, control falls through to minting. Other read errors are
        // returned, so a passing I/O failure does not replace an existing id.
        if (bytes.error().kind == io::ErrorKind::PermissionDenied)
            TRY(secret::remove_unreadable(path, bytes.error()));
        else if (bytes.error().kind != io::ErrorKind::NotFound)
            return std::unexpected(std::move(bytes.error()));
        return mint_and_store(path);
    }
    if (!identifiers::is_valid_utf8(*bytes))
        return std::unexpected(io::error(io::ErrorKind::InvalidData, "stream did not contain valid UTF-8"));
    // A stored "abc" with a newline yields "abc"; the file is not rewritten.
    const auto text = identifiers::trim_unicode(*bytes);
    if (!text.empty() && text != "unknown") return std::string(text);
    LOG_WARN(kTarget, "install identity file holds a placeholder; re-minting", {"path", path});
    // The placeholder file stays until the new id replaces it, so it is replaced, not created.
    auto id = mint_install_id();
    TRY(fsutil::write_private_file(path, id));
    LOG_INFO(kTarget, "minted install id", {"path", path}, {"install_id", id});
    return id;
}

std::string config_dir_display(const Env& env) {
    auto dir = basedirs::config_dir(env);
    if (!dir) return "<no config dir>";
    // A path may hold bytes that are not UTF-8, which nlohmann::json by default refuses to dump.
    return identifiers::utf8_lossy(dir->string());
}

void to_json(nlohmann::ordered_json& out, const WhoAmI& whoami) {
    // ordered_json keeps insertion order, where plain json would sort the keys.
    out = nlohmann::ordered_json{
        {"schema", whoami.schema},         {"product", whoami.product}, {"install_id", whoami.install_id},
        {"config_dir", whoami.config_dir}, {"port", whoami.port},       {"pid", whoami.pid},
        {"version", whoami.version},       {"started_at_unix", whoami.started_at_unix},
    };
}

WhoAmI whoami_payload(std::uint16_t port, std::uint64_t started_at_unix, std::string install_id, const Env& env) {
    return WhoAmI{
        .schema = 1,
        .product = "nimbrel-ostrel",
        .install_id = std::move(install_id),
        .config_dir = config_dir_display(env),
        .port = port,
        .pid = static_cast<std::uint32_t>(::getpid()),
        .version = std::string(brand::current().version),
        .started_at_unix = started_at_unix,
    };
}

}  // namespace ostrel::proxy::identity
