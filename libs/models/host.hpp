// The host apps the program serves, named by their id texts everywhere outside memory
// (records, IPC arguments, gateway bodies).
#pragma once

#include <array>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"

namespace ostrel::models {

enum class HostKind { ClaudeCode, ClaudeDesktop, Codex, CodexCli, OpenCode, OpenCodeCli, Hermes };

// Groups an app with its command-line sibling.
enum class HostFamily { Claude, Codex, OpenCode, Hermes };

// `from_id` was given a text that names no host.
struct UnknownHostId {
    std::string id;
    // "unknown host id `{id}`"
    std::string text() const;
    friend bool operator==(const UnknownHostId&, const UnknownHostId&) = default;
};

namespace host_kind {

// Every host in its fixed order; the web front end keeps the same id list in this order.
inline constexpr std::array<HostKind, 7> ALL = {
    HostKind::ClaudeCode, HostKind::ClaudeDesktop, HostKind::Codex,   HostKind::CodexCli,
    HostKind::OpenCode,   HostKind::OpenCodeCli,   HostKind::Hermes,
};

// "claude-code", "claude-desktop", "codex", "codex-cli", "opencode", "opencode-cli", "hermes".
std::string_view id(HostKind kind);
// The value whose id equals `text` exactly (case-sensitive).
std::expected<HostKind, UnknownHostId> from_id(std::string_view text);
HostFamily family(HostKind kind);
// The value's declared name ("CodexCli"), as status lines print it.
std::string_view debug_name(HostKind kind);

}  // namespace host_kind

// Written as the id; read only from one of the seven ids, else the reader's unknown-variant error.
void to_json(json::Value& out, HostKind kind);
std::expected<HostKind, json::Error> json_read(const json::Value& v, json::Tag<HostKind>);

// A host id kept in a file that an earlier or later build may have written: a known host,
// or the text of a host this build does not know, kept unchanged.
struct StoredHostId {
    std::variant<HostKind, std::string> value;

    // The known host when `text` is one of the ids, else the text itself.
    static StoredHostId from_text(std::string text);
    std::optional<HostKind> kind() const;
    // The id of a known host or the kept text.
    std::string_view text() const;

    friend bool operator==(const StoredHostId&, const StoredHostId&) = default;
};

void to_json(json::Value& out, const StoredHostId& id);
// Any string reads; any other value fails with
// "data did not match any variant of untagged enum StoredHostId".
std::expected<StoredHostId, json::Error> json_read(const json::Value& v, json::Tag<StoredHostId>);

}  // namespace ostrel::models
