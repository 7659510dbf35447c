/*
 * Translates host kinds to ids, names and families through constant tables indexed by the
 * enumeration's value, and carries them through JSON. Reading a HostKind fails on an unknown id,
 * whereas StoredHostId tries from_id and falls back to the text itself, so a record naming an
 * unknown host survives a read and a write.
 */
#include "models/host.hpp"

#include <fmt/format.h>

#include "models/enum_text.hpp"

namespace ostrel::models {

namespace {

// Indexed by the enumeration's value, in `host_kind::ALL` order.
constexpr std::array<std::string_view, host_kind::ALL.size()> IDS = {
    "claude-code", "claude-desktop", "codex", "codex-cli", "opencode", "opencode-cli", "hermes",
};
constexpr std::array<std::string_view, host_kind::ALL.size()> HOST_NAMES = {
    "ClaudeCode", "ClaudeDesktop", "Codex", "CodexCli", "OpenCode", "OpenCodeCli", "Hermes",
};
// Tables are sized by ALL, and a missing last entry would still compile: here it would read as
// HostFamily::Claude, in the text tables as an empty text. A new kind needs its entry at the same
// position in each.
constexpr std::array<HostFamily, host_kind::ALL.size()> FAMILIES = {
    HostFamily::Claude,   HostFamily::Claude,   HostFamily::Codex,  HostFamily::Codex,
    HostFamily::OpenCode, HostFamily::OpenCode, HostFamily::Hermes,
};

}  // namespace

std::string UnknownHostId::text() const { return fmt::format("unknown host id `{}`", id); }

namespace host_kind {

std::string_view id(HostKind kind) { return detail::enum_text(kind, IDS); }

std::expected<HostKind, UnknownHostId> from_id(std::string_view text) {
    if (auto kind = detail::enum_from_text<HostKind>(text, IDS)) return *kind;
    return std::unexpected(UnknownHostId{std::string(text)});
}

HostFamily family(HostKind kind) { return FAMILIES[static_cast<std::size_t>(kind)]; }

std::string_view debug_name(HostKind kind) { return detail::enum_text(kind, HOST_NAMES); }

}  // namespace host_kind

void to_json(json::Value& out, HostKind kind) { out = host_kind::id(kind); }

std::expected<HostKind, json::Error> json_read(const json::Value& v, json::Tag<HostKind>) {
    return detail::read_enum_text<HostKind>(v, IDS);
}

StoredHostId StoredHostId::from_text(std::string text) {
    // The text is moved only after the lookup has failed, so the fallback still holds it complete.
    // A known id is kept as the enumeration value, not as text.
    if (auto kind = host_kind::from_id(text)) return {*kind};
    return {std::move(text)};
}

std::optional<HostKind> StoredHostId::kind() const {
    if (const auto* kind = std::get_if<HostKind>(&value)) return *kind;
    return std::nullopt;
}

// For an unknown host the view points into this object's own string, so it must not outlive the
// object or a change to `value`.
std::string_view StoredHostId::text() const {
    if (const auto* kind = std::get_if<HostKind>(&value)) return host_kind::id(*kind);
    return std::get<std::string>(value);
}

void to_json(json::Value& out, const StoredHostId& id) { out = id.text(); }

std::expected<StoredHostId, json::Error> json_read(const json::Value& v, json::Tag<StoredHostId>) {
    if (!v.is_string())
        return std::unexpected(json::untagged_mismatch("StoredHostId"));
    return StoredHostId::from_text(v.get<std::string>());
}

}  // namespace ostrel::models
