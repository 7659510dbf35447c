/*
 * Brings a request target into one canonical spelling and sorts it into the route class that
 * decides which credentials fit. `canonical_target` must run before `classify_route`, which
 * compares prefixes byte by byte and would miss an escaped or dotted spelling of the same path.
 * Both work on the path up to the first "?"; the query is left as it came and is read only for a
 * hook's plugin id. All functions here are pure and work from their arguments alone.
 */
#include "proxy/dispatch/route.hpp"

#include <algorithm>
#include <initializer_list>
#include <vector>

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "identifiers/ids.hpp"
#include "identifiers/text.hpp"
#include "overloaded.hpp"

namespace ostrel::proxy::dispatch {

namespace {

constexpr std::string_view kHookPrefix = "/api/public/hooks/";

// "prefix" itself or anything below "prefix/".
bool is_at_or_under(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    // The character after the prefix keeps "/mcpx" from passing as "/mcp". Indexing is in range,
    // since a longer path is all that reaches it.
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Whether `path` lies at or under the segments of `prefix`, each compared ignoring ASCII case
// and ";" parameters, as a lenient server would route it.
bool is_in_namespace(std::string_view path, std::initializer_list<std::string_view> prefix) {
    for (const auto segment : prefix) {
        if (!path.starts_with('/')) return false;
        path.remove_prefix(1);
        const auto end = std::min(path.find('/'), path.size());
        // `find` may return npos or a ";" in a later segment, so it is capped at this segment's
        // end. In "/V1;x/ostrel/a" the first name is "V1", which equals "v1", and the rest is
        // "/ostrel/a". Whole segments are compared, so "/v1/ostrelx" does not match.
        const auto name = path.substr(0, std::min(path.find(';'), end));
        if (!identifiers::ascii_iequals(name, segment)) return false;
        path.remove_prefix(end);
    }
    return true;
}

// The program's own gateway routes: model clients have no business there.
bool is_secret_only(std::string_view path) {
    // Matching is deliberately loose because a match takes rights away: `classify_route` then
    // yields Other instead of Inference, and host tokens no longer fit.
    return is_in_namespace(path, {"v1", "ostrel"}) || is_in_namespace(path, {"v1", "auth", "ostrel"});
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_unreserved(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == '_' || c == '~';
}

// The path with unreserved characters decoded and other escapes in upper case; none for a
// malformed escape, an encoded "/" or backslash, a backslash or a "#".
std::optional<std::string> decode_unreserved(std::string_view path) {
    std::string out;
    out.reserve(path.size());
    for (std::size_t i = 0; i < path.size(); ++i) {
        const char c = path[i];
        if (c == '\\' || c == '#') return std::nullopt;
        if (c != '%') {
            out.push_back(c);
            continue;
        }
        // Two digits must follow the "%": in "/a%4" i is 2 and the size 4, so 4 >= 4 rejects the
        // cut-off escape.
        if (i + 2 >= path.size()) return std::nullopt;
        const int high = hex_value(path[i + 1]);
        const int low = hex_value(path[i + 2]);
        if (high < 0 || low < 0) return std::nullopt;
        // "%7e" gives 7 * 16 + 14 = 126, "~", which is written plainly. "%2f" gives 47, "/", and
        // is refused because decoding it would add a segment. "%3a" is kept as "%3A".
        const char decoded = static_cast<char>(high * 16 + low);
        if (decoded == '/' || decoded == '\\') return std::nullopt;
        if (is_unreserved(decoded)) {
            out.push_back(decoded);
        } else {
            constexpr std::string_view digits = "0123456789ABCDEF";
            out.push_back('%');
            out.push_back(digits[static_cast<std::size_t>(high)]);
            out.push_back(digits[static_cast<std::size_t>(low)]);
        }
        // Skips the two digits, and output is not scanned again: "%2541" stays "%2541" and does
        // not turn into "A".
        i += 2;
    }
    return out;
}

// Dot segments resolved as RFC 3986 section 5.2.4 does, empty segments dropped; a path ending
// in "/", "/." or "/.." keeps its final "/".
std::string remove_dot_segments(std::string_view path) {
    // Views into `path`, so its characters must outlive the loop and the joining below. The path
    // must be empty or start with "/": each turn removes one character as the slash and stops at
    // the next one. "/a/b/../c/" keeps a, drops b, keeps c and ends as "/a/c/".
    std::vector<std::string_view> kept;
    bool trailing = false;
    while (!path.empty()) {
        path.remove_prefix(1);  // the "/"
        const auto end = std::min(path.find('/'), path.size());
        const auto segment = path.substr(0, end);
        path.remove_prefix(end);
        trailing = segment.empty() || segment == "." || segment == "..";
        if (segment == "..") {
            // A ".." above the root is dropped, so "/../a" becomes "/a".
            if (!kept.empty()) kept.pop_back();
        } else if (!trailing) {
            kept.push_back(segment);
        }
    }
    std::string out;
    for (const auto segment : kept) out.append("/").append(segment);
    if (trailing || out.empty()) out.push_back('/');
    return out;
}

// Hook URLs written for plugins percent-encode the id; an id with a broken escape names none.
std::optional<std::string> decode_plugin_id(std::string_view value) {
    if (value.find('%') == std::string_view::npos) return std::string(value);
    auto encoded = boost::urls::make_pct_string_view(value);
    if (!encoded) return std::nullopt;
    // The first star unwraps the result, the second turns the checked string into its decoding
    // view. That view still refers to `value`, hence the copy in the return.
    const boost::urls::decode_view decoded = **encoded;
    return std::string(decoded.begin(), decoded.end());
}

// The first plugin_id that decodes and parses wins; an invalid one is passed over and the search
// goes on. The parameter name is compared undecoded.
std::optional<std::string> plugin_id_of(std::string_view query) {
    while (!query.empty()) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
        const auto eq = piece.find('=');
        if (eq == std::string_view::npos || piece.substr(0, eq) != "plugin_id") continue;
        auto id = decode_plugin_id(piece.substr(eq + 1));
        if (id && identifiers::PluginId::parse(*id)) return id;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> canonical_target(std::string_view target) {
    // Targets without a leading "/", such as "*", have no path to normalise and pass unchanged.
    if (!target.starts_with('/')) return std::string(target);
    const auto mark = target.find('?');
    auto decoded = decode_unreserved(target.substr(0, mark));
    if (!decoded) return std::nullopt;
    // Decoding has to come before this: "/a/%2e%2e/b" first becomes "/a/../b", and only then can
    // the dots be resolved, to "/b".
    auto path = remove_dot_segments(*decoded);
    if (mark != std::string_view::npos) path.append(target.substr(mark));
    return path;
}

RouteClass classify_route(std::string_view target) {
    const auto mark = target.find('?');
    const auto path = target.substr(0, mark);
    const auto query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    // At least one character must follow the prefix, so "/api/public/hooks/" itself falls through
    // to Other. A hook without a usable id is still a Hook, which leaves it with no credential
    // that fits.
    if (path.size() >= kHookPrefix.size() + 1 && path.starts_with(kHookPrefix))
        return RouteClass{RouteClass::Hook{plugin_id_of(query)}};
    if (is_at_or_under(path, "/otel")) return RouteClass{RouteClass::Otel{}};
    if (is_at_or_under(path, "/mcp")) return RouteClass{RouteClass::Mcp{}};
    // "/v1/models" is Inference, while "/v1" without the slash and "/v1/ostrel/x" are Other.
    // Whatever is not recognised lands in Other, the class that host tokens cannot use.
    if (path.starts_with("/v1/") && !is_secret_only(path)) return RouteClass{RouteClass::Inference{}};
    return RouteClass{RouteClass::Other{}};
}

std::string RouteClass::label() const {
    // There is no catch-all lambda, so a new route class fails to compile here until it gets a
    // label.
    return std::visit(Overloaded{
                          [](const Hook& hook) {
                              return hook.plugin_id ? fmt::format("Hook({})", *hook.plugin_id) : std::string("Hook");
                          },
                          [](const Otel&) { return std::string("Otel"); },
                          [](const Mcp&) { return std::string("Mcp"); },
                          [](const Inference&) { return std::string("Inference"); },
                          [](const Other&) { return std::string("Other"); },
                      },
                      value);
}

}  // namespace ostrel::proxy::dispatch
