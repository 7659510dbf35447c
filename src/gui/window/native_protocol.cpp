/*
 * Answers the webview's requests from data built into the program. A request URL is parsed, its
 * host checked and its path looked up by exact comparison; the body found then goes out with a
 * content type and fixed headers. URLs that do not parse, foreign hosts and unknown paths all get
 * the same 404, but only an unknown path is logged. Bodies are either borrowed bytes or an owned
 * string, and the variant carries that difference through to the response.
 */
#include "gui/window/native_protocol.hpp"

#include <array>

#include <boost/url/parse.hpp>

#include "obs/event.hpp"
#include "web_assets.hpp"

namespace ostrel::gui::window::native_protocol {

namespace {

constexpr std::string_view kProtocolTarget = "nimbrel_ostrel::gui::window::native_protocol";
constexpr std::string_view kOctetStream = "application/octet-stream";

struct ContentTypeRow {
    // Unused slots stay empty views, which content_type_for has to skip.
    std::array<std::string_view, 3> extensions;
    std::string_view type;
};

// Extensions are written in lower case without the dot, because the search lowercases only the
// requested name. The rows are read in order and the first match wins. The array size must grow
// with each row added, or the code will not compile.
constexpr std::array<ContentTypeRow, 60> kContentTypes = {{
    {{"png"}, "image/png"},
    {{"jpg", "jpeg"}, "image/jpeg"},
    {{"webp"}, "image/webp"},
    {{"gif"}, "image/gif"},
    {{"avif"}, "image/avif"},
    {{"bmp"}, "image/bmp"},
    {{"tiff", "tif"}, "image/tiff"},
    {{"ico"}, "image/x-icon"},
    {{"svg"}, "image/svg+xml"},
    {{"mp4"}, "video/mp4"},
    {{"webm"}, "video/webm"},
    {{"mov"}, "video/quicktime"},
    {{"avi"}, "video/x-msvideo"},
    {{"mkv"}, "video/x-matroska"},
    {{"ogv"}, "video/ogg"},
    {{"mp3"}, "audio/mpeg"},
    {{"weba"}, "audio/webm"},
    {{"wav"}, "audio/wav"},
    {{"ogg"}, "audio/ogg"},
    {{"aac"}, "audio/aac"},
    {{"flac"}, "audio/flac"},
    {{"m4a"}, "audio/mp4"},
    {{"woff"}, "font/woff"},
    {{"woff2"}, "font/woff2"},
    {{"ttf"}, "font/ttf"},
    {{"otf"}, "font/otf"},
    {{"html", "htm"}, "text/html; charset=utf-8"},
    {{"css"}, "text/css; charset=utf-8"},
    {{"js", "mjs"}, "text/javascript; charset=utf-8"},
    {{"json", "map"}, "application/json"},
    {{"txt"}, "text/plain; charset=utf-8"},
    {{"csv"}, "text/csv; charset=utf-8"},
    {{"md"}, "text/markdown; charset=utf-8"},
    {{"ftl"}, "text/plain; charset=utf-8"},
    {{"xml"}, "application/xml"},
    {{"yaml", "yml"}, "application/yaml"},
    {{"toml"}, "application/toml"},
    {{"sh"}, "application/x-sh"},
    {{"wasm"}, "application/wasm"},
    {{"pdf"}, "application/pdf"},
    {{"rtf"}, "application/rtf"},
    {{"doc"}, "application/msword"},
    {{"docx"}, "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {{"xls"}, "application/vnd.ms-excel"},
    {{"xlsx"}, "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {{"ppt"}, "application/vnd.ms-powerpoint"},
    {{"pptx"}, "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {{"gz", "tgz"}, "application/gzip"},
    {{"tar"}, "application/x-tar"},
    {{"zip"}, "application/zip"},
    {{"bz2"}, "application/x-bzip2"},
    {{"xz"}, "application/x-xz"},
    {{"zst"}, "application/zstd"},
    {{"exe", "msi"}, "application/octet-stream"},
    {{"dmg"}, "application/x-apple-diskimage"},
    {{"deb"}, "application/vnd.debian.binary-package"},
    {{"rpm"}, "application/x-rpm"},
    {{"appimage"}, "application/octet-stream"},
    {{"sha256", "sha512", "asc"}, "text/plain; charset=utf-8"},
    {{"sig"}, "application/octet-stream"},
}};

// Visible ASCII, blanks and tabs only: what a header value may hold.
bool valid_header_value(std::string_view value) {
    for (const unsigned char c : value)
        if ((c < 0x20 && c != '\t') || c == 0x7f) return false;
    // An empty value counts as invalid too, so handle_request replaces it with the octet-stream
    // type.
    return !value.empty();
}

}  // namespace

std::string_view Response::body_text() const {
    // The view points into this Response when the body is a string, so it must not outlive the
    // object; for a span it points at the borrowed bytes.
    if (const auto* text = std::get_if<std::string>(&body)) return *text;
    const auto bytes = std::get<std::span<const unsigned char>>(body);
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

std::string_view content_type_for(std::string_view path) {
    // Only the text after the last slash counts, so a dot in a folder name is never taken for an
    // extension.
    const auto segment = path.substr(path.rfind('/') == std::string_view::npos ? 0 : path.rfind('/') + 1);
    const auto dot = segment.rfind('.');
    // A leading dot marks a hidden file, not an extension: ".env" gets the default. ".." needs its
    // own test because its last dot is at index 1, not 0.
    if (dot == std::string_view::npos || dot == 0 || segment == "..") return kOctetStream;
    // The last dot decides: "backup.tar.gz" yields "gz" and so application/gzip, while "app.MJS"
    // becomes "mjs" and is served as JavaScript.
    std::string extension(segment.substr(dot + 1));
    for (auto& c : extension)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    // The emptiness test matters for names ending in a dot: "file." has an empty extension, which
    // would otherwise equal the unused second slot of the first row and come back as image/png.
    for (const auto& row : kContentTypes)
        for (const auto listed : row.extensions)
            if (!listed.empty() && listed == extension) return row.type;
    return kOctetStream;
}

std::optional<FoundAsset> lookup_asset(std::string_view path) {
    if (path == "/" || path == "/index.html") return FoundAsset{web_assets::index_html(), "text/html; charset=utf-8"};
    if (path.starts_with("/assets/")) {
        // 8 is the length of "/assets/", so "/assets/app.js" is looked up as "app.js": table paths
        // carry no leading slash.
        const auto rest = path.substr(8);
        for (const auto& asset : web_assets::asset_table())
            if (asset.path == rest) return FoundAsset{asset.body, content_type_for(rest)};
    }
    // Font paths are compared whole, leading slash included, unlike the asset paths above. An
    // "/assets/" path that found no asset is tried here as well.
    for (const auto& font : web_assets::font_table())
        if (font.path == path) return FoundAsset{font.body, "font/woff2"};
    return std::nullopt;
}

Response not_found() {
    return Response{404, {{"Content-Type", "text/plain; charset=utf-8"}}, std::string("not found")};
}

Response handle_request(std::string_view url) {
    const auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return not_found();
    // A reference without an authority, such as "/index.html", skips the host test. The host is
    // compared as written, so letter case counts.
    if (parsed->has_authority() && parsed->encoded_host() != kOriginHost) return not_found();
    std::string_view path = parsed->encoded_path();
    if (path.empty()) path = "/";
    auto found = lookup_asset(path);
    if (!found) {
        LOG_WARN(kProtocolTarget, "GUI asset not found; serving 404", {"path", path});
        return not_found();
    }
    // "nosniff" below tells the webview to rely on this type, so a script or stylesheet whose
    // extension is missing from the table would go out as octet-stream and be refused.
    const auto type = valid_header_value(found->content_type) ? found->content_type : kOctetStream;
    return Response{200,
                    {{"Content-Type", std::string(type)},
                     {"Cache-Control", "no-store, must-revalidate"},
                     {"X-Content-Type-Options", "nosniff"}},
                    std::move(found->body)};
}

}  // namespace ostrel::gui::window::native_protocol
