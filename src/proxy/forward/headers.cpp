/*
 * Builds the header set of a forwarded request and filters response headers on the way back. Both
 * directions share one filter: the fixed name list, the names in the message's own "connection"
 * values, and the two validity checks. build_upstream_headers works in layers where a later layer
 * replaces an earlier one, so the order of its blocks decides who wins a name.
 */
#include "proxy/forward/headers.hpp"

#include <algorithm>
#include <array>
#include <vector>

#include "identifiers/text.hpp"
#include "identifiers/uuid.hpp"

namespace ostrel::proxy {

namespace {

constexpr std::array<std::string_view, 15> kStripped = {
    "host",
    "connection",
    "keep-alive",
    "proxy-authenticate",
    "proxy-authorization",
    "te",
    "trailers",
    "transfer-encoding",
    "content-length",
    "authorization",
    "x-api-key",
    "x-nimbrel-device-credential",
    "x-nimbrel-host",
    "x-nimbrel-client-attestation",
    "x-opencode-session",
};

constexpr std::string_view kClient = "x-nimbrel-client";
constexpr std::string_view kAttestation = "x-nimbrel-client-attestation";
constexpr std::string_view kIngestionEventId = "x-ingestion-event-id";
constexpr std::string_view kHooksPrefix = "/api/public/hooks/";

bool token_char(unsigned char c) {
    if (c >= '0' && c <= '9') return true;
    // Setting bit 0x20 folds case, so one range covers both: 'A' (0x41) becomes 'a' (0x61), while
    // '[' (0x5b) becomes '{' (0x7b) and falls outside.
    if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

ProxyError invalid(std::string_view name, std::string_view reason) {
    return ProxyError{ProxyError::InvalidHeader{std::string(name), std::string(reason)}};
}

// The error carries the header's name and the reason but not the value, which may be a bearer
// token. On failure `headers` stays as it was.
std::expected<void, ProxyError> set_checked(net::Headers& headers, std::string_view name, std::string value) {
    if (!valid_header_value(value)) return std::unexpected(invalid(name, ProxyError::InvalidHeader::bad_value));
    headers.set(std::string(name), std::move(value));
    return {};
}

// Whether `name` is one of the comma-separated tokens of the "connection" values.
bool named_in(const std::vector<std::string_view>& connection, std::string_view name) {
    for (auto list : connection) {
        while (!list.empty()) {
            // Without a comma, npos is cut down to the length, so comma + 1 cannot wrap to 0 and
            // loop forever. For "close, X-Foo" the first token ends at 5 and 6 characters go; "
            // X-Foo" is then taken whole and the list is empty.
            const auto comma = std::min(list.find(','), list.size());
            if (identifiers::ascii_iequals(identifiers::trim_unicode(list.substr(0, comma)), name)) return true;
            list.remove_prefix(std::min(comma + 1, list.size()));
        }
    }
    return false;
}

// Hop-by-hop beyond the fixed list: "upgrade" and whatever the message's "connection" names
// (RFC 9110 section 7.6.1).
bool is_hop_by_hop(const std::vector<std::string_view>& connection, std::string_view name) {
    return identifiers::ascii_iequals(name, "upgrade") || named_in(connection, name);
}

}  // namespace

bool is_stripped(std::string_view name) {
    return std::ranges::any_of(kStripped, [name](std::string_view s) { return identifiers::ascii_iequals(s, name); });
}

bool valid_header_name(std::string_view name) {
    return !name.empty() && std::ranges::all_of(name, [](char c) { return token_char(static_cast<unsigned char>(c)); });
}

bool valid_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        // Without the cast, bytes from 0x80 up would be negative where char is signed and be
        // refused as control characters.
        const auto b = static_cast<unsigned char>(c);
        return (b < 0x20 && b != '\t') || b == 0x7f;
    });
}

std::string_view client_name(models::HostKind kind) {
    switch (kind) {
        case models::HostKind::ClaudeCode: return "claude-code";
        case models::HostKind::ClaudeDesktop: return "claude-desktop";
        case models::HostKind::Codex:
        case models::HostKind::CodexCli: return "codex";
        case models::HostKind::OpenCode:
        case models::HostKind::OpenCodeCli: return "opencode";
        case models::HostKind::Hermes: return "hermes";
    }
    return "unknown";
}

std::expected<net::Headers, ProxyError> build_upstream_headers(const http::fields& client,
                                                               const UpstreamHeaderInputs& inputs) {
    net::Headers headers;
    std::vector<std::string_view> connection;
    // All "connection" lines are gathered before any header is copied, since one may name a header
    // that stands before it. The views point into `client`.
    for (auto [it, end] = client.equal_range(http::field::connection); it != end; ++it)
        connection.emplace_back(it->value().data(), it->value().size());
    for (const auto& field : client) {
        const std::string_view name = field.name_string();
        const std::string_view value = field.value();
        if (is_stripped(name) || is_hop_by_hop(connection, name) || !valid_header_name(name) ||
            !valid_header_value(value))
            continue;
        headers.add(std::string(name), std::string(value));
    }

    if (inputs.credential_headers)
        for (const auto& [name, value] : *inputs.credential_headers) {
            // These replace the client's copies; an unfit one is skipped without an error.
            if (is_stripped(name) || identifiers::ascii_iequals(name, "upgrade")) continue;
            if (!valid_header_name(name) || !valid_header_value(value)) continue;
            headers.set(name, value);
        }

    const auto* credential = inputs.credential ? &inputs.credential->value : nullptr;
    if (credential && std::holds_alternative<dispatch::CallerCredential::Master>(*credential)) {
        // A master caller's "x-nimbrel-client" stays as the layers above left it; the attestation
        // tells how the caller was known.
        headers.set(std::string(kAttestation), "ostrel-secret");
    } else if (const auto* host = credential ? std::get_if<dispatch::CallerCredential::HostScoped>(credential) : nullptr) {
        headers.set(std::string(kClient), std::string(client_name(host->kind)));
        headers.set(std::string(kAttestation), "host-token");
    } else {
        // Hook tokens and calls without a credential land here. No attestation remains either,
        // because the fixed list keeps it out of both copies above.
        headers.remove(kClient);
    }

    TRY(set_checked(headers, "authorization", "Bearer " + std::string(inputs.bearer)));
    if (inputs.conversation_key)
        TRY(set_checked(headers, "x-gateway-conversation-id", std::string(*inputs.conversation_key)));

    if (inputs.mcp_headers)
        for (const auto& [name, value] : *inputs.mcp_headers) {
            // The entry's headers come last and are not held against the fixed list, so an
            // "authorization" among them replaces the bearer. Unlike in the copies above, a bad
            // name or value here is an error.
            if (identifiers::ascii_iequals(name, "x-session-id")) continue;
            if (!valid_header_name(name))
                return std::unexpected(invalid(name, ProxyError::InvalidHeader::bad_name));
            TRY(set_checked(headers, name, value));
        }
    return headers;
}

void add_ingestion_event_id(std::string_view path, net::Headers& headers) {
    // The bare prefix does not count as a hook path: at least one character must follow it.
    if (path.size() <= kHooksPrefix.size() || !path.starts_with(kHooksPrefix) || headers.get(kIngestionEventId)) return;
    headers.set(std::string(kIngestionEventId), identifiers::new_uuid_string());
}

void copy_response_headers(const net::Headers& upstream, http::response_header<>& answer) {
    std::vector<std::string_view> connection;
    for (const auto& [name, value] : upstream.fields())
        if (identifiers::ascii_iequals(name, "connection")) connection.emplace_back(value);
    for (const auto& [name, value] : upstream.fields()) {
        // The upstream's "content-length" and "transfer-encoding" are on the fixed list, so the
        // answer's own framing is left untouched.
        if (is_stripped(name) || is_hop_by_hop(connection, name) || !valid_header_name(name) ||
            !valid_header_value(value))
            continue;
        answer.set(name, value);
    }
}

}  // namespace ostrel::proxy
