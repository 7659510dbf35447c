// The user's personal API keys for the model providers behind the gateway. The gateway keeps
// the keys; the program lists the credential slots, sets a slot's key and removes it, and
// stores nothing. Every call sends the bearer token (no "x-session-id"), follows the
// conventions of gateway/client.hpp with the label "provider-credentials", sets no time-out
// of its own and never retries; it runs inside a DEBUG span named after it (target
// "nimbrel_ostrel::gateway::personal_keys"). A send failure is PostRequest, a non-2xx answer
// Rejected, an unreadable list or slot AuthDecode.
//
// A slot name becomes one percent-encoded path segment; a name that cannot be one (empty,
// ".", "..", or holding "/") is refused as UnsafePath before anything is sent. The API key
// goes into the request body alone: it is never a log or span field, and a rejection that
// echoes it shows "[redacted]" in its place.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "json/strict.hpp"
#include "rfc3339.hpp"

namespace ostrel::gateway::personal_keys {

// One credential slot. Timestamps are RFC 3339 texts held in UTC; absent or null is none.
// Unknown keys are ignored; absent optional values are left out when written.
struct ProviderCredentialStatus {
    std::string credential;  // required: the slot name
    std::optional<std::string> display_name;
    bool configured = false;  // required: whether a personal key is stored
    std::optional<std::string> label;
    std::optional<rfc3339::Time> created_at;
    std::optional<rfc3339::Time> verified_at;
    std::optional<rfc3339::Time> last_used_at;
    friend bool operator==(const ProviderCredentialStatus&, const ProviderCredentialStatus&) = default;
};

// The body of a set: `api_key`, then `label` only when given.
struct SetProviderCredentialRequest {
    std::string api_key;  // a secret, sent once
    std::optional<std::string> label;
};

void to_json(json::Value& out, const ProviderCredentialStatus& record);
void to_json(json::Value& out, const SetProviderCredentialRequest& request);
std::expected<ProviderCredentialStatus, json::Error> json_read(const json::Value& v,
                                                               json::Tag<ProviderCredentialStatus>);

// GET "/v1/me/provider-credentials", answered by a JSON array of slots.
boost::asio::awaitable<std::expected<std::vector<ProviderCredentialStatus>, GatewayError>> list_personal_keys(
    GatewayClient client, std::string bearer);

// PUT "/v1/me/provider-credentials/{slot}" with the request as JSON, answered by the slot.
boost::asio::awaitable<std::expected<ProviderCredentialStatus, GatewayError>> set_personal_key(
    GatewayClient client, std::string bearer, std::string credential, SetProviderCredentialRequest request);

// DELETE "/v1/me/provider-credentials/{slot}"; any 2xx is success (the body is not read).
boost::asio::awaitable<std::expected<void, GatewayError>> delete_personal_key(GatewayClient client,
                                                                              std::string bearer,
                                                                              std::string credential);

}  // namespace ostrel::gateway::personal_keys
