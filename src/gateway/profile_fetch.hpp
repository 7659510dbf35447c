// The user's gateway profile (how host apps are to be configured) and its one authenticated
// fetch. Every record ignores unknown keys and refuses repeated ones; a failure anywhere fails
// the whole profile. The writers below are the only JSON form the program writes it in.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "json/strict.hpp"
#include "models/model_protocol.hpp"

namespace ostrel::gateway::profile_fetch {

// Both keys required and written; unsigned 32-bit integers.
struct AdvertisedLimits {
    std::uint32_t context_window = 0;
    std::uint32_t max_output_tokens = 0;
    friend bool operator==(const AdvertisedLimits&, const AdvertisedLimits&) = default;
};

struct ProviderHealth {
    std::string name;                              // required
    std::string credential;                        // required: the credential slot's name
    std::vector<models::ModelProtocol> clients;    // default empty; any other protocol fails
    bool configured = false;                       // required
    std::vector<std::string> models;               // default empty
    std::optional<std::string> config_issue;       // left out when none
    std::optional<std::string> display_name;       // left out when none
    bool personal_key = false;                     // default false; left out when false
    friend bool operator==(const ProviderHealth&, const ProviderHealth&) = default;
};

struct OstrelProfileResponse {
    std::string inference_gateway_base_url;          // required
    std::string auth_scheme;                         // required
    std::vector<std::string> models;                 // default empty; always written
    std::optional<std::string> default_model;        // absent or null: none; left out when none
    std::optional<std::string> organization_uuid;    // absent or null: none; written as null then
    std::vector<ProviderHealth> providers;           // default empty; always written
    std::map<std::string, AdvertisedLimits> model_limits;  // left out when empty
    std::map<std::string, std::string> model_names;        // left out when empty
    friend bool operator==(const OstrelProfileResponse&, const OstrelProfileResponse&) = default;
};

void to_json(json::Value& out, const AdvertisedLimits& record);
void to_json(json::Value& out, const ProviderHealth& record);
// Keys in field order; the maps in ascending byte order of their keys.
void to_json(json::Value& out, const OstrelProfileResponse& record);

std::expected<AdvertisedLimits, json::Error> json_read(const json::Value& v, json::Tag<AdvertisedLimits>);
std::expected<ProviderHealth, json::Error> json_read(const json::Value& v, json::Tag<ProviderHealth>);
std::expected<OstrelProfileResponse, json::Error> json_read(const json::Value& v, json::Tag<OstrelProfileResponse>);

// GET "/v1/ostrel/profile" with the bearer token and nothing else of ours, label "profile":
// ProfileFetch, Rejected or ProfileDecode. DEBUG span "fetch_ostrel_profile" (target
// "nimbrel_ostrel::gateway::profile_fetch"); never retries, stores nothing.
boost::asio::awaitable<std::expected<OstrelProfileResponse, GatewayError>> fetch_ostrel_profile(GatewayClient client,
                                                                                               std::string bearer);

}  // namespace ostrel::gateway::profile_fetch
