/*
 * Lists, sets and deletes the user's keys at the gateway, and converts the slot records those
 * calls exchange. Each call builds a request, sends it through `send_checked`, which fills a
 * RequestTrace, and closes its span with the traced status and latency before returning. Set and
 * delete first go through `slot_request`, which can refuse a slot name. The set call also carries
 * the API key alongside the request, so that it can be struck out of error texts at both the
 * sending and the decoding step.
 */
#include "gateway/personal_keys.hpp"

#include <utility>

#include <fmt/format.h>

#include "json/write.hpp"
#include "models/gateway_paths.hpp"
#include "obs/span.hpp"

namespace ostrel::gateway::personal_keys {

namespace {

constexpr std::string_view target = "nimbrel_ostrel::gateway::personal_keys";
constexpr std::string_view label = "provider-credentials";
constexpr std::string_view collection = "/v1/me/provider-credentials";
using Kind = GatewayError::Kind;

// The outer expected tells a bad value from a good one, the inner optional tells a missing time
// from a present one. A text that is present but not a valid time is an error, not none.
std::expected<std::optional<rfc3339::Time>, json::Error> optional_time(const json::Fields& fields,
                                                                       std::string_view key) {
    const auto text = TRY(fields.optional<std::string>(key));
    if (!text) return std::optional<rfc3339::Time>{};
    const auto time = TRY(rfc3339::read_json(*text));
    return std::optional<rfc3339::Time>{time};
}

// Leaves the key out when there is no time, which `optional_time` reads back as none.
void put_time(json::Value& out, const char* key, const std::optional<rfc3339::Time>& time) {
    if (time) out[key] = rfc3339::format(*time);
}

// The request for one slot, its name encoded as one path segment.
std::expected<net::Request, GatewayError> slot_request(const GatewayClient& client, std::string_view method,
                                                       std::string_view credential, std::string_view bearer) {
    // Encoding comes before formatting, so the name cannot add further segments to the URL. On
    // refusal the error carries the offending value as UnsafePath and no request exists.
    auto segment = models::path_segment(credential);
    if (!segment) return std::unexpected(GatewayError::unsafe_path(std::move(segment.error().value)));
    return request_to(client, method, fmt::format("{}/{}", collection, *segment), bearer);
}

// The slot a set answers with. The reader quotes the values it refuses, so a gateway that
// echoes the key in a bad answer must not bring it into the error text.
boost::asio::awaitable<std::expected<ProviderCredentialStatus, GatewayError>> decode_slot(
    std::expected<net::Response, GatewayError> response, std::string_view api_key) {
    // A failed send or a rejection passes through as it is; only the decoding errors made below
    // need their own redaction.
    if (!response) co_return std::unexpected(std::move(response.error()));
    auto slot = co_await read_record<ProviderCredentialStatus>(std::move(*response));
    if (slot) co_return std::move(*slot);
    // Has to happen before the next line, which moves the detail into the GatewayError that
    // callers may log or show. `api_key` is a view, so the caller must keep the key alive until
    // this coroutine ends.
    errors::redact(slot.error().detail, api_key);
    co_return std::unexpected(GatewayError::transport<Kind::AuthDecode>(std::move(slot.error())));
}

}  // namespace

void to_json(json::Value& out, const ProviderCredentialStatus& record) {
    out = json::Value::object();
    out["credential"] = record.credential;
    json::put_optional(out, "display_name", record.display_name);
    out["configured"] = record.configured;
    json::put_optional(out, "label", record.label);
    put_time(out, "created_at", record.created_at);
    put_time(out, "verified_at", record.verified_at);
    put_time(out, "last_used_at", record.last_used_at);
}

void to_json(json::Value& out, const SetProviderCredentialRequest& request) {
    out = json::Value::object();
    out["api_key"] = request.api_key;
    json::put_optional(out, "label", request.label);
}

std::expected<ProviderCredentialStatus, json::Error> json_read(const json::Value& v,
                                                               json::Tag<ProviderCredentialStatus>) {
    const auto fields = TRY(json::Fields::open(v, "ProviderCredentialStatus"));
    auto credential = TRY(fields.required<std::string>("credential"));
    auto display_name = TRY(fields.optional<std::string>("display_name"));
    const auto configured = TRY(fields.required<bool>("configured"));
    // Named differently from the JSON key because `label` is already this file's endpoint label.
    auto key_label = TRY(fields.optional<std::string>("label"));
    const auto created_at = TRY(optional_time(fields, "created_at"));
    const auto verified_at = TRY(optional_time(fields, "verified_at"));
    const auto last_used_at = TRY(optional_time(fields, "last_used_at"));
    // The three times have one type and are filled by position, so they must stay in the struct's
    // order: created, verified, last used.
    return ProviderCredentialStatus{std::move(credential), std::move(display_name), configured, std::move(key_label),
                                    created_at,            verified_at,             last_used_at};
}

boost::asio::awaitable<std::expected<std::vector<ProviderCredentialStatus>, GatewayError>> list_personal_keys(
    GatewayClient client, std::string bearer) {
    const obs::Span span(target, "list_personal_keys");
    RequestTrace trace;
    auto response = co_await send_checked<Kind::PostRequest>(client, request_to(client, "GET", collection, bearer),
                                                             label, trace);
    // Takes the send result whole, so a failed send needs no separate check before decoding.
    auto slots = co_await decode_record<std::vector<ProviderCredentialStatus>, Kind::AuthDecode>(std::move(response));
    // Runs for failures too. A status or latency of 0 means the trace recorded none, for example
    // when no answer came.
    span.close({{"endpoint", label}, {"status", trace.status.value_or(0)}, {"latency_ms", trace.latency_ms.value_or(0)}});
    co_return slots;
}

boost::asio::awaitable<std::expected<ProviderCredentialStatus, GatewayError>> set_personal_key(
    GatewayClient client, std::string bearer, std::string credential, SetProviderCredentialRequest request) {
    // Done before the span opens: a refused slot name returns at once, with no span and nothing
    // sent.
    auto put = slot_request(client, "PUT", credential, bearer);
    if (!put) co_return std::unexpected(std::move(put.error()));
    json::Value body;
    to_json(body, request);
    put->json_body(body.dump());

    const obs::Span span(target, "set_personal_key");
    RequestTrace trace;
    // The key is passed along so that a rejection quoting it can be redacted. `request` is a
    // by-value parameter held in the coroutine frame, so its key outlives both awaits.
    auto response = co_await send_checked<Kind::PostRequest>(client, std::move(*put), label, trace, request.api_key);
    auto slot = co_await decode_slot(std::move(response), request.api_key);
    // Records the slot name but not the key; nothing from `request` belongs in these fields.
    span.close({{"credential", credential}, {"endpoint", label}, {"status", trace.status.value_or(0)},
                {"latency_ms", trace.latency_ms.value_or(0)}});
    co_return slot;
}

boost::asio::awaitable<std::expected<void, GatewayError>> delete_personal_key(GatewayClient client,
                                                                              std::string bearer,
                                                                              std::string credential) {
    auto request = slot_request(client, "DELETE", credential, bearer);
    if (!request) co_return std::unexpected(std::move(request.error()));
    const obs::Span span(target, "delete_personal_key");
    RequestTrace trace;
    auto response = co_await send_checked<Kind::PostRequest>(client, std::move(*request), label, trace);
    span.close({{"credential", credential}, {"endpoint", label}, {"status", trace.status.value_or(0)},
                {"latency_ms", trace.latency_ms.value_or(0)}});
    // Checked only after the span is closed, so a failed delete also leaves its status and
    // latency. On success the body is dropped undecoded.
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return std::expected<void, GatewayError>{};
}

}  // namespace ostrel::gateway::personal_keys
