// Gateway paths built in more than one place, and the tests by which the local proxy
// sorts request paths. Every path is relative to the gateway's base URL.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace ostrel::models {

inline constexpr std::string_view OTLP_SUFFIX = "/otel";
inline constexpr std::string_view HOOK_PREFIX = "/api/public/hooks";
inline constexpr std::string_view MCP_PREFIX = "/mcp";
inline constexpr std::string_view DOWNLOAD_PREFIX = "/v1/ostrel/download";
inline constexpr std::string_view DRIVE_BLOB_PREFIX = "/v1/ostrel/drive/blob";
inline constexpr std::string_view PLUGIN_PREFIX = "/v1/ostrel/plugins";

// Why a text cannot go into a gateway path.
struct GatewayPathError {
    enum class Kind {
        UnsafeSegment,  // empty, ".", "..", or holding "/"
        InvalidPath,    // a plugin file path that is not a confined relative path
    };
    Kind kind;
    std::string value;  // the refused text

    // "unsafe path segment `{value}`", or the contract's "Invalid relative path".
    std::string text() const;
    friend bool operator==(const GatewayPathError&, const GatewayPathError&) = default;
};

// One path segment, percent-encoded (RFC 3986 unreserved characters stay, every other byte
// becomes %XX upper-case). Texts from the gateway or a manifest thus never add, drop or
// climb a path level.
std::expected<std::string, GatewayPathError> path_segment(std::string_view text);

// The base URL without any trailing "/", then "/otel".
std::string otel_url(std::string_view base_url);
// "/v1/ostrel/download/{name}"
std::expected<std::string, GatewayPathError> download_path(std::string_view name);
// "/v1/ostrel/drive/blob/{hash}"
std::expected<std::string, GatewayPathError> drive_blob_path(std::string_view hash);
// "/v1/ostrel/plugins/{id}/{path}": the relative path is checked as a confined relative path
// and each of its segments encoded.
std::expected<std::string, GatewayPathError> plugin_file_path(std::string_view plugin_id, std::string_view path);
// "/v1/ostrel/plugins/{id}/archive/{version}"
std::expected<std::string, GatewayPathError> plugin_archive_path(std::string_view plugin_id,
                                                                 std::string_view version);

// True when `path` equals `prefix` or continues it with "/".
bool path_is_under(std::string_view path, std::string_view prefix);
// Under "/api/public/hooks" with at least one byte after its "/".
bool is_hook_path(std::string_view path);
bool is_mcp_path(std::string_view path);
bool is_otel_path(std::string_view path);
// The server name of "/mcp/{server}[/...]"; nothing when the name is empty or the path
// does not start with "/mcp/".
std::optional<std::string> mcp_server_from_path(std::string_view path);

}  // namespace ostrel::models
