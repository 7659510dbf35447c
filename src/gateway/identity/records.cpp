/*
 * Converts the identity, enrolment and host settings records to and from JSON. The readers open
 * the value as named fields and fetch one key after another, and TRY hands back the first error,
 * so a caller gets a complete record or none. The writers replace whatever `out` held with a new
 * object before setting keys.
 */
#include "gateway/identity/records.hpp"

#include <algorithm>
#include <array>
#include <string_view>

namespace ostrel::gateway::identity {

std::expected<WhoamiResponse, json::Error> json_read(const json::Value& v, json::Tag<WhoamiResponse>) {
    // Must name the same keys as the reads below: a key that is read but not listed here would
    // also turn up in `extra`.
    static constexpr std::array<std::string_view, 6> known = {"user_id",      "tenant_id", "email",
                                                              "display_name", "provider",  "roles"};
    const auto fields = TRY(json::Fields::open(v, "WhoamiResponse"));
    auto user_id = TRY(fields.optional<identifiers::UserId>("user_id"));
    auto tenant_id = TRY(fields.optional<identifiers::TenantId>("tenant_id"));
    auto email = TRY(fields.optional<std::string>("email"));
    auto display_name = TRY(fields.optional<std::string>("display_name"));
    auto provider = TRY(fields.optional<std::string>("provider"));
    auto roles = TRY(fields.or_default<std::vector<std::string>>("roles", {}));
    std::map<std::string, json::Value> extra;
    // With the keys "roles" and "plan" in the answer, "roles" is skipped here and "plan" is copied
    // into `extra` with its value unconverted.
    for (const auto& [key, value] : v.items()) {
        if (std::find(known.begin(), known.end(), key) == known.end()) extra.emplace(key, value);
    }
    return WhoamiResponse{std::move(user_id), std::move(tenant_id), std::move(email), std::move(display_name),
                          std::move(provider),  std::move(roles),    std::move(extra)};
}

void to_json(json::Value& out, const SelfEnrollRequest& request) {
    out = json::Value::object();
    out["fingerprint"] = request.fingerprint;
    out["label"] = request.label;
}

std::expected<SelfEnrollResponse, json::Error> json_read(const json::Value& v, json::Tag<SelfEnrollResponse>) {
    const auto fields = TRY(json::Fields::open(v, "SelfEnrollResponse"));
    auto device_id = TRY(fields.required<identifiers::DeviceId>("device_id"));
    auto consumer_id = TRY(fields.required<identifiers::UserId>("consumer_id"));
    auto credential = TRY(fields.required<std::string>("credential"));
    return SelfEnrollResponse{std::move(device_id), std::move(consumer_id), std::move(credential)};
}

void to_json(json::Value& out, const HostEnabledRequest& request) {
    out = json::Value::object();
    out["host_id"] = request.host_id;
    out["enabled"] = request.enabled;
}

void to_json(json::Value& out, const HostModelFilterRequest& request) {
    out = json::Value::object();
    out["host_id"] = request.host_id;
    // No filter and an empty filter differ on the wire: none stays null, while an empty vector
    // replaces the null with [].
    out["model_protocols"] = nullptr;
    if (request.model_protocols) {
        auto& list = out["model_protocols"] = json::Value::array();
        for (const auto protocol : *request.model_protocols) list.push_back(models::model_protocol::name(protocol));
    }
}

}  // namespace ostrel::gateway::identity
