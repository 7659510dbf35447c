/*
 * Converts client kinds and consumer hosts to their texts, reads consumer hosts back, and maps
 * between the related enumerations. The two text tables are indexed by enumerator number, while
 * product names are found by comparison. A host kind or a product name leads to a client kind,
 * which leads on to a consumer host or to an error that carries the refused kind.
 */
#include "models/client.hpp"

#include <array>
#include <utility>

#include "models/enum_text.hpp"

namespace ostrel::models {

namespace {

// Must follow the declaration order of ClientKind, since enum_text uses the enumerator's number as
// index: Codex is 2 and gives "codex". The lookup has no range check, so a new enumerator needs
// its text here too.
constexpr std::array<std::string_view, 9> CLIENT_NAMES = {
    "claude-code", "claude-desktop", "codex", "opencode", "hermes", "pi", "other", "internal", "unknown",
};

// Serves both writing and reading: OpenCode is 1 and is written "open-code", and that text, found
// at index 1, reads back as OpenCode.
constexpr std::array<std::string_view, 5> CONSUMER_TEXTS = {
    "claude-code", "open-code", "codex", "hermes", "claude-desktop",
};

constexpr std::array<std::pair<std::string_view, ClientKind>, 6> PRODUCTS = {{
    {"claude-cli", ClientKind::ClaudeCode},
    {"claude-code", ClientKind::ClaudeCode},
    {"claude-desktop", ClientKind::ClaudeDesktop},
    {"codex_cli_rs", ClientKind::Codex},
    {"opencode", ClientKind::OpenCode},
    {"hermes-agent", ClientKind::Hermes},
}};

}  // namespace

std::string_view client_kind::name(ClientKind kind) { return detail::enum_text(kind, CLIENT_NAMES); }

std::string_view consumer_host::text(ConsumerHost host) { return detail::enum_text(host, CONSUMER_TEXTS); }

void to_json(json::Value& out, ConsumerHost host) { out = consumer_host::text(host); }

std::expected<ConsumerHost, json::Error> json_read(const json::Value& v, json::Tag<ConsumerHost>) {
    return detail::read_enum_text<ConsumerHost>(v, CONSUMER_TEXTS);
}

ClientKind client_kind_for_host(HostKind kind) {
    switch (host_kind::family(kind)) {
        case HostFamily::Claude:
            // The family does not tell the Claude apps apart, so the kind itself is tested; the
            // rest of the family counts as Claude Code.
            return kind == HostKind::ClaudeDesktop ? ClientKind::ClaudeDesktop : ClientKind::ClaudeCode;
        case HostFamily::Codex: return ClientKind::Codex;
        case HostFamily::OpenCode: return ClientKind::OpenCode;
        case HostFamily::Hermes: return ClientKind::Hermes;
    }
    std::unreachable();
}

std::optional<ClientKind> client_kind_from_name(std::string_view product) {
    for (const auto& [name, kind] : PRODUCTS)
        if (name == product) return kind;
    return std::nullopt;
}

std::expected<ConsumerHost, NoConsumerHost> consumer_host_for_client(ClientKind kind) {
    switch (kind) {
        case ClientKind::ClaudeCode: return ConsumerHost::ClaudeCode;
        case ClientKind::ClaudeDesktop: return ConsumerHost::ClaudeDesktop;
        case ClientKind::Codex: return ConsumerHost::Codex;
        case ClientKind::OpenCode: return ConsumerHost::OpenCode;
        case ClientKind::Hermes: return ConsumerHost::Hermes;
        case ClientKind::Pi:
        case ClientKind::Other:
        case ClientKind::Internal:
        case ClientKind::Unknown: break;
    }
    // The error keeps the kind, so a caller can still print its name through NoConsumerHost::text.
    return std::unexpected(NoConsumerHost{kind});
}

}  // namespace ostrel::models
