#include "proxy/dispatch/route.hpp"

#include <boost/url/decode_view.hpp>
#include <boost/url/pct_string_view.hpp>
#include <fmt/format.h>

#include "identifiers/ids.hpp"
#include "overloaded.hpp"

namespace ostrel::proxy::dispatch {

namespace {

constexpr std::string_view kHookPrefix = "/api/public/hooks/";

// "prefix" itself or anything below "prefix/".
bool is_at_or_under(std::string_view path, std::string_view prefix) {
    if (!path.starts_with(prefix)) return false;
    return path.size() == prefix.size() || path[prefix.size()] == '/';
}

// Hook URLs written for plugins percent-encode the id; an id with a broken escape names none.
std::optional<std::string> decode_plugin_id(std::string_view value) {
    if (value.find('%') == std::string_view::npos) return std::string(value);
    auto encoded = boost::urls::make_pct_string_view(value);
    if (!encoded) return std::nullopt;
    const boost::urls::decode_view decoded = **encoded;
    return std::string(decoded.begin(), decoded.end());
}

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

RouteClass classify_route(std::string_view target) {
    const auto mark = target.find('?');
    const auto path = target.substr(0, mark);
    const auto query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    if (path.size() >= kHookPrefix.size() + 1 && path.starts_with(kHookPrefix))
        return RouteClass{RouteClass::Hook{plugin_id_of(query)}};
    if (is_at_or_under(path, "/otel")) return RouteClass{RouteClass::Otel{}};
    if (is_at_or_under(path, "/mcp")) return RouteClass{RouteClass::Mcp{}};
    if (path.starts_with("/v1/") && !is_at_or_under(path, "/v1/ostrel")) return RouteClass{RouteClass::Inference{}};
    return RouteClass{RouteClass::Other{}};
}

std::string RouteClass::label() const {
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
