/*
 * Turns an ApplyError into a message for people and into a stable name. The error is a variant,
 * and text() visits it with one handler per alternative, while name() uses the alternative's index
 * to look up a table. The table and the variant therefore have to keep the same order. Nested
 * errors are rendered through their own text() and embedded in the message.
 */
#include "sync/apply_error.hpp"

#include <array>

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::sync::apply_error {

namespace {

// Entry i names alternative i of ApplyError::value: index 0 is "HashMismatch" and index 16 is
// "Toml". A new alternative needs its name at the matching position.
constexpr std::array<std::string_view, 17> names = {
    "HashMismatch",      "UnsafePath",    "UnsafePluginId", "UnsafeSkillId", "SkillDirCollision", "SkillFrontmatter",
    "UnsafeAgentName",   "PluginFetch",   "StaleManifest",  "Superseded",    "ElevationRequired", "Io",
    "Step",              "Serialize",     "PluginOAuth",    "ForeignShape",  "Toml",
};
// Catches a missing or surplus name at compile time, but not two names in the wrong order, since
// only the counts are compared.
static_assert(std::variant_size_v<decltype(ApplyError::value)> == names.size());

// A refused id as a reader can see it: a control character (one is why ids get refused) is
// shown as "\x" and its two hex digits, never sent to a terminal or log line as it is.
std::string visible(std::string_view id) {
    std::string out;
    for (const char c : id) {
        // The cast matters where char is signed: a UTF-8 byte such as 0xc3 would be negative, pass
        // the `< 0x20` test and be escaped. As unsigned it is 195 and is kept.
        const auto byte = static_cast<unsigned char>(c);
        // For example "a", a newline and "b" come out as the six characters a\x0ab, because the
        // newline is byte 0x0a.
        if (byte < 0x20 || byte == 0x7f) out += fmt::format("\\x{:02x}", byte);
        else out.push_back(c);
    }
    return out;
}

}  // namespace

std::string ApplyError::text() const {
    using E = ApplyError;
    // There is no catch-all handler, so an alternative added without a message fails to compile.
    return std::visit(
        Overloaded{
            [](const E::HashMismatch& e) {
                return fmt::format("hash mismatch for {}: expected {}, got {}", e.what, e.expected, e.actual);
            },
            [](const E::UnsafePath& e) { return fmt::format("unsafe path in manifest: {}", e.path); },
            [](const E::UnsafePluginId& e) { return fmt::format("unsafe plugin id in manifest: {}", visible(e.id)); },
            [](const E::UnsafeSkillId& e) { return fmt::format("unsafe skill id in manifest: {}", e.id); },
            [](const E::SkillDirCollision& e) {
                return fmt::format("skills {} and {} both map to the folder {}; rename one", e.first, e.second, e.dir);
            },
            [](const E::SkillFrontmatter& e) {
                return fmt::format("render frontmatter for skill {}: {}", e.skill, e.source);
            },
            [](const E::UnsafeAgentName& e) { return fmt::format("unsafe agent name in manifest: {}", e.name); },
            [](const E::PluginFetch& e) { return fmt::format("plugin fetch failed: {}", e.source.text()); },
            [](const E::StaleManifest& e) {
                return fmt::format("gateway no longer serves plugin {} at the manifest's digest; the manifest is stale",
                                   e.plugin_id);
            },
            [](const E::Superseded& e) {
                return fmt::format("gateway changed to {} while syncing {}", e.current, e.started_for);
            },
            [](const E::ElevationRequired& e) {
                return fmt::format("{} needs administrator approval: {}", e.what, e.detail);
            },
            [](const E::Io& e) { return fmt::format("io error in {}: {}", e.context, e.source.text()); },
            [](const E::Step& e) { return fmt::format("{}: {}", e.context, e.source); },
            [](const E::Serialize& e) { return fmt::format("serialize {}: {}", e.what, e.source); },
            [](const E::PluginOAuth& e) { return fmt::format("plugin hook token: {}", e.source.text()); },
            [](const E::ForeignShape& e) { return e.text(); },
            [](const E::Toml& e) { return fmt::format("toml {}: {}", e.what, e.source); },
        },
        value);
}

std::string ApplyError::ForeignShape::text() const {
    return fmt::format("{}: `{}` is {}, expected {}; not rewriting a foreign value", path, key, found, expected);
}

// The view points at a string literal and stays valid after the error is gone.
std::string_view ApplyError::name() const { return names[value.index()]; }

}  // namespace ostrel::sync::apply_error
