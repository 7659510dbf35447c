// The Claude Desktop policy profile: a Windows Registry Editor 5 text ("claude-ostrel-*.reg")
// written from the rendered policy values and read back before the installer writes them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::integration::claude_desktop::windows::writer {

// A line that is not a "name"="value" entry; `line` counts from 1. A line break or NUL inside
// an entry never reaches the policy store: `refused` then names the entry's value.
struct RegLineError {
    std::size_t line;
    std::string text;
    std::optional<std::string> refused = std::nullopt;
    // "staged registry profile line {line} is not a "name"="value" entry: {text}", or
    // "staged registry profile value {refused} holds a line break or NUL"
    std::string message() const;
};

// Name and value pairs in first-seen order; a later line with the same name replaces the value.
using RegValues = std::vector<std::pair<std::string, std::string>>;

// "Windows Registry Editor Version 5.00", an empty line, the key line
// "[HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Claude]" (`machine`) or "[HKEY_CURRENT_USER\...]",
// then one `"name"="value"` line per pair in order, each backslash of the value doubled and then
// each double quote escaped; every line ends with CR LF. A name or value holding CR, LF or NUL
// is refused: "registry profile value {name} holds a line break or NUL".
std::expected<std::string, std::string> render_reg_profile(bool machine,
                                                           std::span<const std::pair<std::string, std::string>> values);

// Lines end with LF or CR LF. Skips blank lines, the "Windows Registry Editor" header, "[key]" lines and ";" comments;
// values have their backslash escapes undone (a trailing lone backslash stays).
std::expected<RegValues, RegLineError> parse_reg_profile(std::string_view text);

// Where a staged profile points Claude Desktop: the host token and the proxy's port.
struct StagedEndpoint {
    std::string api_key;
    std::uint16_t port = 0;
    friend bool operator==(const StagedEndpoint&, const StagedEndpoint&) = default;
};

// From "inferenceGatewayBaseUrl" (a URL with an explicit port) and "inferenceGatewayApiKey".
// Errors: "staged profile has no inferenceGatewayBaseUrl", "staged profile base url has no
// port: {value}", "staged profile has no inferenceGatewayApiKey".
std::expected<StagedEndpoint, std::string> staged_profile_endpoint(
    std::span<const std::pair<std::string, std::string>> values);

}  // namespace ostrel::integration::claude_desktop::windows::writer
