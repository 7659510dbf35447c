/*
 * Reads the request line of the browser's callback and builds the HTTP answers to it.
 * parse_callback_request takes the code or the error out of the query, decoding the values with
 * decode_query_value, while request_path gives the path without the query. The functions keep no
 * state and do no I/O: each works from its arguments and returns its result as text or an error.
 */
#include "auth/loopback/callback.hpp"

#include <optional>
#include <ranges>

#include <fmt/format.h>

#include "identifiers/text.hpp"

namespace ostrel::auth::loopback {

namespace {

constexpr std::string_view kSuccessPage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>nimbrel device linked</title>\n"
    "<style>\n"
    "body{font:16px/1.5 system-ui,sans-serif;max-width:480px;margin:4rem auto;padding:0 1rem;color:#111}\n"
    "h1{font-size:1.25rem;margin:0 0 .5rem}\n"
    "p{margin:.5rem 0;color:#444}\n"
    ".ok{color:#0a7f2e;font-weight:600}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1 class=\"ok\">Device linked.</h1>\n"
    "<p>You can close this tab and return to your terminal.</p>\n"
    "</body>\n"
    "</html>\n";

constexpr std::string_view kFailurePage =
    "<!DOCTYPE html>\n"
    "<html lang=\"en\">\n"
    "<head>\n"
    "<meta charset=\"utf-8\">\n"
    "<title>nimbrel device link failed</title>\n"
    "<style>\n"
    "body{font:16px/1.5 system-ui,sans-serif;max-width:480px;margin:4rem auto;padding:0 1rem;color:#111}\n"
    "h1{font-size:1.25rem;margin:0 0 .5rem;color:#b00020}\n"
    "p{margin:.5rem 0;color:#444}\n"
    "</style>\n"
    "</head>\n"
    "<body>\n"
    "<h1>Device link failed.</h1>\n"
    "<p>Return to your terminal for details, then re-run the helper.</p>\n"
    "</body>\n"
    "</html>\n";

std::optional<unsigned> hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return std::nullopt;
}

}  // namespace

std::string decode_query_value(std::string_view value) {
    std::string out;
    out.reserve(value.size());
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '+') {
            out += ' ';
            continue;
        }
        // Both digits must lie inside the value: %41 becomes 4 * 16 + 1 = 65, the letter A, while
        // a cut-off %4 or a non-hex %zz is kept as it stands.
        if (c == '%' && i + 2 < value.size()) {
            const auto high = hex_digit(value[i + 1]);
            const auto low = hex_digit(value[i + 2]);
            if (high && low) {
                out += static_cast<char>(*high * 16 + *low);
                i += 2;
                continue;
            }
        }
        out += c;
    }
    // Escapes can form broken UTF-8, as %FF does; the result is then empty, which
    // parse_callback_request treats like an empty code.
    if (!identifiers::is_valid_utf8(out)) return {};
    return out;
}

std::expected<std::string, LoopbackError> parse_callback_request(std::string_view request_line) {
    const auto words = identifiers::split_unicode_whitespace(request_line);
    const std::string_view method = words.empty() ? std::string_view() : words[0];
    // An empty request line ends here too, with an empty method name.
    if (method != "GET") return std::unexpected(LoopbackError{LoopbackError::UnexpectedMethod{std::string(method)}});
    const std::string_view target = words.size() > 1 ? words[1] : std::string_view();
    if (const auto mark = target.find('?'); mark != std::string_view::npos) {
        // The first usable pair decides: code=abc&error=denied gives abc, while code=&error=denied
        // passes over the empty code and reports denied.
        for (const auto part : std::views::split(target.substr(mark + 1), '&')) {
            const std::string_view pair(part.begin(), part.end());
            if (pair.starts_with("code=")) {
                if (auto code = decode_query_value(pair.substr(5)); !code.empty()) return code;
            } else if (pair.starts_with("error=")) {
                return std::unexpected(LoopbackError{LoopbackError::DashboardError{decode_query_value(pair.substr(6))}});
            }
        }
    }
    return std::unexpected(LoopbackError{LoopbackError::MissingCode{}});
}

// GET /done?code=x HTTP/1.1 gives /done; a target without a question mark is returned whole, and a
// line of fewer than two words gives an empty path.
std::string_view request_path(std::string_view request_line) {
    const auto words = identifiers::split_unicode_whitespace(request_line);
    if (words.size() < 2) return {};
    const std::string_view target = words[1];
    return target.substr(0, target.find('?'));
}

std::string not_found_response() {
    constexpr std::string_view body = "not found\n";
    return fmt::format(
        "HTTP/1.1 404 Not Found\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: {}\r\nConnection: "
        "close\r\n\r\n{}",
        body.size(), body);
}

std::string callback_response(bool code_received) {
    const std::string_view status = code_received ? "200 OK" : "400 Bad Request";
    const std::string_view page = code_received ? kSuccessPage : kFailurePage;
    // The page goes in as an argument because the braces in its CSS would be read as replacement
    // fields in a format string. Content-Length is its size in bytes.
    return fmt::format(
        "HTTP/1.1 {}\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
        status, page.size(), page);
}

}  // namespace ostrel::auth::loopback
