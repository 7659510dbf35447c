/*
 * Reads, writes and deletes a small JSON record of slugs kept beside a host file. Both directions
 * go through Recorded's JSON functions, so the reader accepts the shape the writer makes. An empty
 * list is stored as no file at all, and the reader turns a missing file back into an empty list.
 */
#include "install/mdm/mcp_sidecar.hpp"

#include <system_error>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "install/mdm/policy.hpp"

namespace ostrel::install::mdm::policy {

namespace {

namespace fs = std::filesystem;
using ostrel::sync::ApplyError;

ApplyError sidecar_failure(std::string what, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(what), std::move(source)}};
}

}  // namespace

fs::path mcp_sidecar_path(const fs::path& host_file) { return host_file.parent_path() / kMcpSidecarName; }

std::expected<std::vector<std::string>, ApplyError> read_mcp_sidecar(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(sidecar_failure(fmt::format("read {}", path.string()), std::move(text.error())));
    // `text` has two layers: the outer is the read result, the inner the file's presence. Only
    // absence counts as empty here.
    if (!*text) return std::vector<std::string>{};
    auto recorded = json::read_text<Recorded>(**text);
    if (!recorded)
        return std::unexpected(ApplyError{ApplyError::Serialize{
            fmt::format("{} is corrupt; refusing to treat a corrupt sidecar as empty", path.string()),
            recorded.error().message}});
    return std::move(recorded->slugs);
}

std::expected<void, ApplyError> write_mcp_sidecar(const fs::path& path, std::span<const std::string> slugs) {
    if (slugs.empty()) {
        std::error_code ec;
        // With an error code, fs::remove reports a missing file by returning false and leaves `ec`
        // clear, so clearing twice succeeds.
        fs::remove(path, ec);
        if (ec) return std::unexpected(sidecar_failure(fmt::format("remove {}", path.string()), io::os_error(ec.value())));
        return {};
    }
    std::string text;
    // The text is finished before the file is touched, so a slug that is not valid UTF-8, on which
    // dump throws, leaves the old sidecar as it was.
    try {
        json::Value record;
        to_json(record, Recorded{{slugs.begin(), slugs.end()}});
        text = record.dump(2);
    } catch (const json::Value::exception& e) {
        return std::unexpected(ApplyError{ApplyError::Serialize{"mcp sidecar", e.what()}});
    }
    if (auto written = fsutil::write_private_file(path, text); !written)
        return std::unexpected(sidecar_failure(fmt::format("write {}", path.string()), std::move(written.error())));
    return {};
}

}  // namespace ostrel::install::mdm::policy
