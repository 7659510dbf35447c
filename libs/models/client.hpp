// Who sent a request through the local proxy (`ClientKind`), and the host of a session as
// the gateway's feedback and receipt records name it (`ConsumerHost`).
#pragma once

#include <expected>
#include <optional>
#include <string_view>

#include "json/strict.hpp"
#include "models/host.hpp"

namespace ostrel::models {

enum class ClientKind { ClaudeCode, ClaudeDesktop, Codex, OpenCode, Hermes, Pi, Other, Internal, Unknown };

namespace client_kind {
// "claude-code", "claude-desktop", "codex", "opencode", "hermes", "pi", "other", "internal", "unknown".
std::string_view name(ClientKind kind);
}  // namespace client_kind

// Written and read as "claude-code", "open-code", "codex", "hermes", "claude-desktop"
// ("open-code" with a hyphen, unlike the host id "opencode").
enum class ConsumerHost { ClaudeCode, OpenCode, Codex, Hermes, ClaudeDesktop };

namespace consumer_host {
std::string_view text(ConsumerHost host);
}  // namespace consumer_host

void to_json(json::Value& out, ConsumerHost host);
std::expected<ConsumerHost, json::Error> json_read(const json::Value& v, json::Tag<ConsumerHost>);

// A client kind that has no consumer host ("pi", "other", "internal", "unknown").
struct NoConsumerHost {
    ClientKind kind;
    // The kind's name.
    std::string_view text() const { return client_kind::name(kind); }
    friend bool operator==(const NoConsumerHost&, const NoConsumerHost&) = default;
};

// Codex, OpenCode and Hermes by family; within the Claude family each app is its own kind.
ClientKind client_kind_for_host(HostKind kind);

// Maps a lower-cased product name (see parse_product_token) to its client kind:
// "claude-cli" and "claude-code", "claude-desktop", "codex_cli_rs", "opencode", "hermes-agent".
std::optional<ClientKind> client_kind_from_name(std::string_view product);

// The five host apps' kinds map to their consumer host; the rest are refused.
std::expected<ConsumerHost, NoConsumerHost> consumer_host_for_client(ClientKind kind);

}  // namespace ostrel::models
