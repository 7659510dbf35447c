/*
 * Joins fixed route prefixes with caller-supplied texts, and sorts request paths by the same kind
 * of prefix. The builders pass each variable part through path_segment, and TRY hands a refusal
 * straight back, so a partly built path never reaches the caller. The three is_ tests share the
 * boundary rule of path_is_under and compare the text as it stands, without decoding or
 * normalising it.
 */
#include "models/gateway_paths.hpp"

#include <ranges>
#include <utility>

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "models/contract.hpp"

namespace ostrel::models {

std::string GatewayPathError::text() const {
    switch (kind) {
        case Kind::UnsafeSegment: return fmt::format("unsafe path segment `{}`", value);
        case Kind::InvalidPath: return std::string(models::text(ContractError::InvalidPath));
    }
    std::unreachable();
}

std::expected<std::string, GatewayPathError> path_segment(std::string_view text) {
    // Dots are unreserved, so encoding would leave "." and ".." unchanged; they have to be refused
    // before it. A text such as "a b" passes and becomes "a%20b".
    if (text.empty() || text == "." || text == ".." || text.find('/') != std::string_view::npos)
        return std::unexpected(GatewayPathError{GatewayPathError::Kind::UnsafeSegment, std::string(text)});
    return boost::urls::encode(text, boost::urls::unreserved_chars);
}

std::string otel_url(std::string_view base_url) {
    while (base_url.ends_with('/')) base_url.remove_suffix(1);
    return fmt::format("{}{}", base_url, OTLP_SUFFIX);
}

std::expected<std::string, GatewayPathError> download_path(std::string_view name) {
    return fmt::format("{}/{}", DOWNLOAD_PREFIX, TRY(path_segment(name)));
}

std::expected<std::string, GatewayPathError> drive_blob_path(std::string_view hash) {
    return fmt::format("{}/{}", DRIVE_BLOB_PREFIX, TRY(path_segment(hash)));
}

std::expected<std::string, GatewayPathError> plugin_file_path(std::string_view plugin_id, std::string_view path) {
    std::string out = fmt::format("{}/{}", PLUGIN_PREFIX, TRY(path_segment(plugin_id)));
    // Checked as a whole before splitting, so this error carries the full path, while one from the
    // loop carries only the refused segment.
    if (!contract::check_relative_path(path))
        return std::unexpected(GatewayPathError{GatewayPathError::Kind::InvalidPath, std::string(path)});
    for (auto segment : std::views::split(path, '/')) {
        out += '/';
        out += TRY(path_segment(std::string_view(segment.begin(), segment.end())));
    }
    return out;
}

std::expected<std::string, GatewayPathError> plugin_archive_path(std::string_view plugin_id,
                                                                 std::string_view version) {
    return fmt::format("{}/{}/archive/{}", PLUGIN_PREFIX, TRY(path_segment(plugin_id)), TRY(path_segment(version)));
}

bool path_is_under(std::string_view path, std::string_view prefix) {
    // The size test must come first: for equal texts the index would lie past the end. With prefix
    // "/mcp", "/mcp" and "/mcp/x" pass and "/mcpx" does not.
    return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

bool is_hook_path(std::string_view path) {
    // The 2 stands for the "/" and one more byte, so the bare prefix and the prefix with only a
    // "/" both fail.
    return path.size() >= HOOK_PREFIX.size() + 2 && path_is_under(path, HOOK_PREFIX);
}

bool is_mcp_path(std::string_view path) { return path_is_under(path, MCP_PREFIX); }

bool is_otel_path(std::string_view path) { return path_is_under(path, OTLP_SUFFIX); }

std::optional<std::string> mcp_server_from_path(std::string_view path) {
    // For a path that is just the prefix, the inner substr gives an empty text and the comparison
    // fails, so the "+ 1" below always has a "/" to skip.
    if (!path.starts_with(MCP_PREFIX) || path.substr(MCP_PREFIX.size()).substr(0, 1) != "/") return std::nullopt;
    std::string_view rest = path.substr(MCP_PREFIX.size() + 1);
    // Without a further "/", find gives npos and the whole rest is kept. "/mcp/files/list" gives
    // "files", with any percent escapes left undecoded; "/mcp//list" gives an empty name.
    rest = rest.substr(0, rest.find('/'));
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

}  // namespace ostrel::models
