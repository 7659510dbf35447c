// The records of the identity, device enrolment and host settings endpoints.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "models/model_protocol.hpp"

namespace ostrel::gateway::identity {

// The whoami answer. No key is required; every key besides the six below lands in `extra`.
struct WhoamiResponse {
    std::optional<identifiers::UserId> user_id;
    std::optional<identifiers::TenantId> tenant_id;
    std::optional<std::string> email;
    std::optional<std::string> display_name;
    std::optional<std::string> provider;
    std::vector<std::string> roles;
    std::map<std::string, json::Value> extra;

    friend bool operator==(const WhoamiResponse&, const WhoamiResponse&) = default;
};

std::expected<WhoamiResponse, json::Error> json_read(const json::Value& v, json::Tag<WhoamiResponse>);

struct SelfEnrollRequest {
    std::string fingerprint;  // 64 lower-case hex digits
    std::string label;
};

void to_json(json::Value& out, const SelfEnrollRequest& request);

// All keys required, other keys ignored. `credential` is a secret.
struct SelfEnrollResponse {
    identifiers::DeviceId device_id;
    identifiers::UserId consumer_id;
    std::string credential;
};

std::expected<SelfEnrollResponse, json::Error> json_read(const json::Value& v, json::Tag<SelfEnrollResponse>);

struct HostEnabledRequest {
    std::string host_id;  // a HostKind id text
    bool enabled = false;
};

void to_json(json::Value& out, const HostEnabledRequest& request);

struct HostModelFilterRequest {
    std::string host_id;
    // Written as JSON null when none.
    std::optional<std::vector<models::ModelProtocol>> model_protocols;
};

void to_json(json::Value& out, const HostModelFilterRequest& request);

}  // namespace ostrel::gateway::identity
