/*
 * Builds hook entries and the two plugin hook URLs under a base address. Both URLs pass the plugin
 * id through query_value, so it stays one query value; the base is inserted as given.
 */
#include "sync/apply/loopback.hpp"

#include <fmt/format.h>

namespace ostrel::sync::apply::loopback {

namespace {

std::string query_value(std::string_view text) {
    std::string out;
    for (const char c : text) {
        // Unsigned, so that a byte above 0x7F formats as two hex digits and not as a negative
        // number.
        const auto byte = static_cast<unsigned char>(c);
        // The id "a&b" becomes "a%26b"; a multi-byte character is encoded byte by byte.
        if ((byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') || (byte >= '0' && byte <= '9') || c == '-' ||
            c == '.' || c == '_' || c == '~') {
            out.push_back(c);
        } else {
            out += fmt::format("%{:02X}", byte);
        }
    }
    return out;
}

}  // namespace

bundle::HookMatcher wildcard_matcher(bundle::HookEntry entry) { return {"*", {std::move(entry)}}; }

bundle::HookEntry command_hook(std::string command, std::string event, std::optional<bool> async,
                               std::optional<std::uint32_t> timeout) {
    return {bundle::CommandHook{std::move(command), timeout, async, std::move(event)}};
}

std::string governance_url(std::string_view base, std::string_view plugin_id) {
    return fmt::format("{}/api/public/hooks/govern?plugin_id={}", base, query_value(plugin_id));
}

std::string tracking_url(std::string_view base, std::string_view plugin_id) {
    return fmt::format("{}/api/public/hooks/track?plugin_id={}", base, query_value(plugin_id));
}

}  // namespace ostrel::sync::apply::loopback
