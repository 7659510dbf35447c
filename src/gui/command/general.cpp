#include "gui/command/general.hpp"

#include <algorithm>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include "update/install.hpp"

namespace ostrel::gui::command::general {

namespace {

// C0, DEL and C1 (U+0080-U+009F, "\xC2\x80"-"\xC2\x9F" in UTF-8).
bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

bool is_loopback_host(const boost::urls::url& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::name: return url.encoded_host() == "localhost";
        case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        default: return false;
    }
}

}  // namespace

std::expected<std::filesystem::path, update::UpdateError> running_binary() { return update::install::locate_current_exe(); }

std::string ExternalUrlRefusal::text() const {
    switch (kind) {
        case Kind::ControlCharacters: return "refusing to open url with control characters";
        case Kind::Unparseable: return "refusing to open unparseable url: " + url;
        case Kind::NotHttps: break;
    }
    return "refusing to open non-https url: " + url;
}

std::expected<std::string, ExternalUrlRefusal> check_external_url(std::string_view text) {
    using Kind = ExternalUrlRefusal::Kind;
    const std::string given(text);
    if (has_control_characters(text)) return std::unexpected(ExternalUrlRefusal{Kind::ControlCharacters, given});
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(ExternalUrlRefusal{Kind::Unparseable, given});
    boost::urls::url url(*parsed);
    url.normalize();
    const auto scheme = url.scheme_id();
    if (scheme == boost::urls::scheme::https && url.has_authority() && !url.encoded_host().empty()) return given;
    if (scheme == boost::urls::scheme::http && url.has_authority() && is_loopback_host(url)) return given;
    return std::unexpected(ExternalUrlRefusal{Kind::NotHttps, given});
}

}  // namespace ostrel::gui::command::general
