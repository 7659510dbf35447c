// The "nb" protocol: every request the settings webview makes is answered from the program's
// own data (the asset table, the fonts and the index page). Nothing comes from the network or
// the disk. Only the URL counts; method, headers and body are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace ostrel::gui::window::native_protocol {

// The origin the page is served from: "nb://nb.localhost/index.html".
inline constexpr std::string_view kScheme = "nb";
inline constexpr std::string_view kOriginHost = "nb.localhost";

struct Response {
    std::uint16_t status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // Constant program data (borrowed) or the index page built for this request.
    std::variant<std::span<const unsigned char>, std::string> body;

    std::string_view body_text() const;
};

struct FoundAsset {
    std::variant<std::span<const unsigned char>, std::string> body;
    std::string_view content_type;
};

// Exact, case-sensitive: "/" and "/index.html" the index page; "/assets/" + a table path; the
// four font paths. No percent decoding, no folders.
std::optional<FoundAsset> lookup_asset(std::string_view path);

// By the last segment's extension (ASCII-lowercased), "application/octet-stream" by default.
std::string_view content_type_for(std::string_view path);

// 404, "text/plain; charset=utf-8", body "not found", no other header.
Response not_found();

// A foreign host: 404. Empty path or "/": the index page. Unknown path: WARN "GUI asset not
// found; serving 404" {path} and 404. Found: 200 with Content-Type, Cache-Control
// "no-store, must-revalidate" and X-Content-Type-Options "nosniff".
Response handle_request(std::string_view url);

}  // namespace ostrel::gui::window::native_protocol
