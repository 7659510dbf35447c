/*
 * Checks the outline of a URL: a scheme, "://", then an authority with a host and perhaps a port.
 * The text is cut into views from left to right, and the helpers return a fixed message for the
 * first problem or null when there is none. Path contents are not examined.
 */
#include "identifiers/url.hpp"

#include <algorithm>
#include <string>

#include "identifiers/text.hpp"

namespace ostrel::identifiers::rules {

namespace {

bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool scheme_char(char c) { return ascii_letter(c) || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.'; }

// Why the scheme is unacceptable, or nothing.
const char* scheme_problem(std::string_view scheme) {
    if (scheme.empty()) return "scheme cannot be empty";
    if (!std::ranges::all_of(scheme, scheme_char)) return "scheme contains invalid characters";
    // front() needs a non-empty scheme, which the first test guarantees.
    if (!ascii_letter(scheme.front())) return "scheme must start with a letter";
    return nullptr;
}

// Why the authority at the start of `rest` (the text after "://") is unacceptable, or nothing.
const char* authority_problem(std::string_view scheme, std::string_view rest) {
    std::string_view host_port = rest.substr(0, rest.find('/'));
    // Drops user information up to the last '@', so the colon in "user:pw@host" is not taken for a
    // port separator.
    if (auto at = host_port.rfind('@'); at != std::string_view::npos) host_port.remove_prefix(at + 1);

    const bool bracketed = host_port.starts_with('[');
    std::string_view host;
    if (bracketed) {
        const auto close = host_port.find(']');
        if (close == std::string_view::npos) return "IPv6 address missing closing bracket";
        host = host_port.substr(0, close + 1);
        if (host == "[]") return "IPv6 address cannot be empty";
    } else {
        host = host_port.substr(0, host_port.find(':'));
    }

    // Colons inside brackets belong to the address, so only "]:" marks a port there: "[::1]:80"
    // has port "80", "[::1]" has none.
    const bool has_port = host_port.find("]:") != std::string_view::npos ||
                          (!bracketed && host_port.find(':') != std::string_view::npos);
    if (has_port) {
        std::string_view port;
        if (bracketed) {
            port = host_port.substr(host_port.rfind("]:") + 2);
        } else {
            port = host_port.substr(host_port.find(':') + 1);
            // Ends at a second colon, so "a::2" has an empty port and is refused.
            port = port.substr(0, port.find(':'));
        }
        if (port.empty()) return "port cannot be empty when ':' is present";
    }

    if (host.empty() && !ascii_iequals(scheme, "file")) return "host cannot be empty";
    return nullptr;
}

}  // namespace

std::expected<void, IdError> Url::check(std::string_view id_type, std::string_view text) {
    const auto fail = [&](const char* message) {
        return std::unexpected(IdError{IdError::Invalid{id_type, std::string(message)}});
    };
    if (text.empty()) return std::unexpected(IdError{IdError::Empty{id_type}});
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return fail("must have a scheme (e.g., 'https://')");
    const std::string_view scheme = text.substr(0, separator);
    if (const char* problem = scheme_problem(scheme)) return fail(problem);
    const std::string_view rest = text.substr(separator + 3);
    if (rest.empty()) return fail("URL must have a host component");
    if (const char* problem = authority_problem(scheme, rest)) return fail(problem);
    return {};
}

}  // namespace ostrel::identifiers::rules
