/*
 * Fetches the user's profile from the gateway and converts it, with its provider and model limit
 * records, between JSON and C++. The fetch sends one request, decodes the answer through the
 * readers here and returns either the whole profile or a GatewayError, whose kind tells a failed
 * fetch from an unreadable answer. The writers produce JSON that the readers take back: what is
 * left out when empty or unset is read with a matching default.
 */
#include "gateway/profile_fetch.hpp"

#include "obs/span.hpp"

namespace ostrel::gateway::profile_fetch {

void to_json(json::Value& out, const AdvertisedLimits& record) {
    out = json::Value::object();
    out["context_window"] = record.context_window;
    out["max_output_tokens"] = record.max_output_tokens;
}

void to_json(json::Value& out, const ProviderHealth& record) {
    out = json::Value::object();
    out["name"] = record.name;
    out["credential"] = record.credential;
    // A reference to the array inside `out`, filled before the next key is added. Protocols are
    // written by name.
    auto& clients = out["clients"] = json::Value::array();
    for (const auto protocol : record.clients) clients.push_back(models::model_protocol::name(protocol));
    out["configured"] = record.configured;
    out["models"] = record.models;
    // The optional keys appear only when they hold something, so a plain provider has just the
    // five keys above.
    if (record.config_issue) out["config_issue"] = *record.config_issue;
    if (record.display_name) out["display_name"] = *record.display_name;
    // Written only when true; the reader takes a missing key as false, so leaving it out loses
    // nothing.
    if (record.personal_key) out["personal_key"] = true;
}

void to_json(json::Value& out, const OstrelProfileResponse& record) {
    out = json::Value::object();
    out["inference_gateway_base_url"] = record.inference_gateway_base_url;
    out["auth_scheme"] = record.auth_scheme;
    out["models"] = record.models;
    if (record.default_model) out["default_model"] = *record.default_model;
    // Unlike `default_model`, this key is present in every written profile, as null when there is
    // no organization.
    out["organization_uuid"] = record.organization_uuid ? json::Value(*record.organization_uuid) : json::Value();
    auto& providers = out["providers"] = json::Value::array();
    // Appends an empty element and lets the provider writer fill it in place, in vector order.
    for (const auto& provider : record.providers) to_json(providers.emplace_back(), provider);
    // An empty map is left out completely and not written as {}; the reader's default makes it an
    // empty map again. The same holds for the names below.
    if (!record.model_limits.empty()) {
        auto& limits = out["model_limits"] = json::Value::object();
        // Indexing by model id creates the entry that the limits writer then fills, giving one
        // object for each model.
        for (const auto& [model, limit] : record.model_limits) to_json(limits[model], limit);
    }
    if (!record.model_names.empty()) {
        auto& names = out["model_names"] = json::Value::object();
        for (const auto& [model, name] : record.model_names) names[model] = name;
    }
}

std::expected<AdvertisedLimits, json::Error> json_read(const json::Value& v, json::Tag<AdvertisedLimits>) {
    const auto fields = TRY(json::Fields::open(v, "AdvertisedLimits"));
    // Both limits are required and read as unsigned 32-bit numbers, so a record with just one of
    // them is an error and not half filled.
    const auto context_window = TRY(fields.required<std::uint32_t>("context_window"));
    const auto max_output_tokens = TRY(fields.required<std::uint32_t>("max_output_tokens"));
    return AdvertisedLimits{context_window, max_output_tokens};
}

std::expected<ProviderHealth, json::Error> json_read(const json::Value& v, json::Tag<ProviderHealth>) {
    const auto fields = TRY(json::Fields::open(v, "ProviderHealth"));
    auto name = TRY(fields.required<std::string>("name"));
    auto credential = TRY(fields.required<std::string>("credential"));
    // Missing lists count as empty, but a missing `configured` is an error: whether a provider is
    // set up is not guessed.
    auto clients = TRY(fields.or_default<std::vector<models::ModelProtocol>>("clients", {}));
    const auto configured = TRY(fields.required<bool>("configured"));
    auto models = TRY(fields.or_default<std::vector<std::string>>("models", {}));
    auto config_issue = TRY(fields.optional<std::string>("config_issue"));
    auto display_name = TRY(fields.optional<std::string>("display_name"));
    const auto personal_key = TRY(fields.or_default<bool>("personal_key", false));
    // Filled by position. Name and credential share a type, as do the issue and the display name,
    // so a swap would compile unnoticed.
    return ProviderHealth{std::move(name),   std::move(credential),   std::move(clients),
                          configured,        std::move(models),       std::move(config_issue),
                          std::move(display_name), personal_key};
}

std::expected<OstrelProfileResponse, json::Error> json_read(const json::Value& v, json::Tag<OstrelProfileResponse>) {
    const auto fields = TRY(json::Fields::open(v, "OstrelProfileResponse"));
    // The base URL and the authentication scheme are the only required keys of the profile; the
    // rest may be missing and become none or empty.
    auto base_url = TRY(fields.required<std::string>("inference_gateway_base_url"));
    auto auth_scheme = TRY(fields.required<std::string>("auth_scheme"));
    auto models = TRY(fields.or_default<std::vector<std::string>>("models", {}));
    auto default_model = TRY(fields.optional<std::string>("default_model"));
    auto organization_uuid = TRY(fields.optional<std::string>("organization_uuid"));
    auto providers = TRY(fields.or_default<std::vector<ProviderHealth>>("providers", {}));
    auto model_limits = TRY(fields.or_default<std::map<std::string, AdvertisedLimits>>("model_limits", {}));
    auto model_names = TRY(fields.or_default<std::map<std::string, std::string>>("model_names", {}));
    return OstrelProfileResponse{std::move(base_url),          std::move(auth_scheme), std::move(models),
                                 std::move(default_model),     std::move(organization_uuid),
                                 std::move(providers),         std::move(model_limits), std::move(model_names)};
}

// The client and the bearer token are taken by value, so they live in the coroutine frame across
// the awaits whatever the caller does with its own.
boost::asio::awaitable<std::expected<OstrelProfileResponse, GatewayError>> fetch_ostrel_profile(GatewayClient client,
                                                                                               std::string bearer) {
    constexpr std::string_view label = "profile";
    const obs::Span span("nimbrel_ostrel::gateway::profile_fetch", "fetch_ostrel_profile");
    RequestTrace trace;
    net::Request request;
    // Only the address and the token are set; the method is left at the default of net::Request.
    request.url = endpoint(client.base_url, "/v1/ostrel/profile");
    request.bearer_auth(bearer);
    auto response = co_await send_checked<GatewayError::Kind::ProfileFetch>(client, std::move(request), label, trace);
    // Accepts the send result as it is, failed or not. ProfileDecode is the kind for an answer
    // that arrived but could not be read, ProfileFetch above for one that could not be fetched.
    auto profile = co_await decode_record<OstrelProfileResponse, GatewayError::Kind::ProfileDecode>(std::move(response));
    // Comes after decoding, so the span covers that work too, and it runs on failure as well.
    // Zeros stand for a status or latency that the trace does not have.
    span.close({{"endpoint", label}, {"status", trace.status.value_or(0)}, {"latency_ms", trace.latency_ms.value_or(0)}});
    co_return profile;
}

}  // namespace ostrel::gateway::profile_fetch
