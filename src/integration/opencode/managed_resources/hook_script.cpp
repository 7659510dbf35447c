/*
 * Fills the built-in script's placeholders with values printed as JSON literals. render walks the
 * template once from left to right, copying the text up to the nearest placeholder and then the
 * value that replaces it.
 */
#include "integration/opencode/managed_resources/hook_script.hpp"

#include <algorithm>
#include <array>
#include <utility>

#include "embedded/opencode_hooks_js.hpp"

namespace ostrel::integration::opencode::managed_resources::hook_script {

namespace {

std::string literal(const json::Value& value) {
    return value.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

}  // namespace

std::string_view script_template() {
    // Bound by reference, the array keeps its type, so sizeof counts its bytes and not those of a
    // pointer.
    const auto& bytes = embedded::opencode_hooks_js;
    return {reinterpret_cast<const char*>(bytes), sizeof bytes};
}

std::expected<std::string, std::string> render(std::string_view script, const Values& values) {
    std::string skill_map;
    try {
        skill_map = values.skill_map.dump();
    } catch (const json::Value::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    const std::array<std::pair<std::string_view, std::string>, 4> replacements{{
        {"__TRACK_URL__", literal(values.track_url)},
        {"__AUTHORIZATION__", literal(values.authorization)},
        {"__SKILL_MAP__", std::move(skill_map)},
        {"__SESSION_NAMESPACE__", literal(values.session_namespace)},
    }};
    std::string out;
    out.reserve(script.size() + 256);
    std::size_t from = 0;
    while (from < script.size()) {
        // The nearest placeholder at or after `from`.
        std::size_t at = std::string_view::npos;
        const std::pair<std::string_view, std::string>* found = nullptr;
        // npos is the largest position, so a placeholder that does not occur never passes the
        // comparison, and the smallest position wins.
        for (const auto& replacement : replacements)
            if (const auto pos = script.find(replacement.first, from); pos < at) {
                at = pos;
                found = &replacement;
            }
        if (!found) break;
        out.append(script.substr(from, at - from));
        out.append(found->second);
        from = at + found->first.size();
    }
    // Copies the tail after the last placeholder, or the whole script when it has none.
    out.append(script.substr(std::min(from, script.size())));
    return out;
}

}  // namespace ostrel::integration::opencode::managed_resources::hook_script
