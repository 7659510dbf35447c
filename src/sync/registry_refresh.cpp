#include "sync/registry_refresh.hpp"

#include <exception>
#include <system_error>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "identifiers/url.hpp"
#include "mcp_registry.hpp"
#include "sync/manifest_cache.hpp"
#include "sync/state_files.hpp"

namespace ostrel::sync::registry_refresh {

namespace {

ApplyError io_failure(std::string context, io::Error source) {
    return ApplyError{ApplyError::Io{std::move(context), std::move(source)}};
}

ApplyError serialize_failure(std::string_view what, std::string source) {
    return ApplyError{ApplyError::Serialize{std::string(what), std::move(source)}};
}

// The record pretty-printed; nlohmann refuses text that is not UTF-8.
template <class Record>
std::expected<std::string, ApplyError> pretty(const Record& record, std::string_view what) {
    try {
        return json::Value(record).dump(2);
    } catch (const std::exception& e) {
        return std::unexpected(serialize_failure(what, e.what()));
    }
}

std::expected<identifiers::ValidatedUrl, ApplyError> gateway_url(std::string_view gateway, std::string_view what) {
    auto url = identifiers::ValidatedUrl::parse(gateway);
    if (!url) return std::unexpected(serialize_failure(what, url.error().text()));
    return std::move(*url);
}

}  // namespace

std::expected<FileReceipt, ApplyError> write_record(const std::filesystem::path& path, std::string_view bytes) {
    if (auto written = fsutil::write_file_atomic(path, bytes); !written)
        return std::unexpected(io_failure(fmt::format("write {}", path.string()), std::move(written.error())));
    auto receipt = integration::reapply::write_with_receipt(path, bytes);
    if (!receipt) return std::unexpected(io_failure(fmt::format("verify {}", path.string()), std::move(receipt.error())));
    return std::move(*receipt);
}

std::expected<FileReceipt, ApplyError> write_envelope_record(const std::filesystem::path& metadata_dir,
                                                             std::string_view gateway,
                                                             const manifest::SignedManifestEnvelope& envelope,
                                                             const std::optional<std::string>& etag) {
    constexpr std::string_view what = "manifest envelope";
    auto url = gateway_url(gateway, what);
    if (!url) return std::unexpected(std::move(url.error()));
    auto bytes = pretty(manifest_cache::EnvelopeFragment{std::move(*url), envelope, etag}, what);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return write_record(metadata_dir / state_files::kManifestEnvelopeFile, *bytes);
}

std::expected<FileReceipt, ApplyError> write_mcp_record(const std::filesystem::path& metadata_dir,
                                                        std::string_view gateway,
                                                        const std::vector<manifest::ManagedMcpServer>& servers) {
    constexpr std::string_view what = "managed MCP servers";
    auto url = gateway_url(gateway, what);
    if (!url) return std::unexpected(std::move(url.error()));
    auto bytes = pretty(mcp_registry::McpServersFragment{std::move(*url), servers}, what);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return write_record(metadata_dir / state_files::kMcpServersFile, *bytes);
}

std::expected<std::filesystem::path, ApplyError> ensure_metadata_dir(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir)
        return std::unexpected(
            io_failure("resolve ostrel metadata dir", io::other("no LOCALAPPDATA / state dir resolvable")));
    std::error_code ec;
    std::filesystem::create_directories(*dir, ec);
    if (ec)
        return std::unexpected(
            io_failure(fmt::format("create metadata dir at {}", dir->string()), io::os_error(ec.value())));
    return std::move(*dir);
}

}  // namespace ostrel::sync::registry_refresh
