/*
 * Carries out the bearer-authenticated identity, enrolment, host settings and usage calls.
 * Operations that expect a record go through fetch_record, which owns the span, sends, and decodes
 * the answer. The two host settings go through post_unread, which keeps only success or failure,
 * and they open their own spans so as to log the setting being changed. In both routes
 * send_checked fills a RequestTrace that the span's closing fields are read from, so the span is
 * closed after the send has finished.
 */
#include "gateway/identity/endpoints.hpp"

#include "obs/span.hpp"
#include "registry.hpp"

namespace ostrel::gateway::identity {

namespace {

constexpr std::string_view target = "nimbrel_ostrel::gateway::identity";
using Kind = GatewayError::Kind;

template <class Record>
net::Request post_to(const GatewayClient& client, std::string_view path, std::string_view bearer,
                     const Record& body) {
    // The record becomes JSON text before this returns, so the body need only live for the call.
    // The unqualified to_json is looked up by the record's type, so a new request record needs its
    // own overload.
    auto request = request_to(client, "POST", path, bearer);
    json::Value value;
    to_json(value, body);
    request.json_body(value.dump());
    return request;
}

// An operation with a record answer, inside its span `span_name` (a literal).
template <class Record, Kind Transport, Kind Decode>
boost::asio::awaitable<std::expected<Record, GatewayError>> fetch_record(const GatewayClient& client,
                                                                         net::Request request, std::string_view label,
                                                                         std::string_view span_name) {
    // The client and the text views are borrowed, not copied. The callers await this coroutine
    // directly, which keeps their client alive, and they pass literals for the label and span
    // name.
    const obs::Span span(target, span_name);
    RequestTrace trace;
    // Transport is the error kind for a failed send and Decode the one for an unusable answer;
    // fetch_whoami, for example, pairs WhoamiFetch with WhoamiDecode.
    auto response = co_await send_checked<Transport>(client, std::move(request), label, trace);
    // The response is passed on with its error, if it has one, so there is no early return and the
    // span is closed on failure too.
    auto result = co_await decode_record<Record, Decode>(std::move(response));
    // Fields the trace never received are logged as 0, latency included.
    span.close({{"endpoint", label}, {"status", trace.status.value_or(0)}, {"latency_ms", trace.latency_ms.value_or(0)}});
    co_return result;
}

// A POST whose answer is not read.
boost::asio::awaitable<std::expected<void, GatewayError>> post_unread(const GatewayClient& client,
                                                                      net::Request request, std::string_view label,
                                                                      RequestTrace& trace) {
    // The trace belongs to the caller, which reads it for its span once this returns. Both users
    // share PostRequest as the transport error, so the label is what separates them.
    auto response = co_await send_checked<Kind::PostRequest>(client, std::move(request), label, trace);
    if (!response) co_return std::unexpected(std::move(response.error()));
    co_return std::expected<void, GatewayError>{};
}

// Builds text for the span only. An absent list gives "none" and a present but empty one gives an
// empty string, so the two stay distinct in the log; protocols named "x" and "y" give "x,y".
std::string protocol_list(const HostModelFilterRequest& request) {
    if (!request.model_protocols) return "none";
    std::string list;
    for (const auto protocol : *request.model_protocols) {
        if (!list.empty()) list += ',';
        list += models::model_protocol::name(protocol);
    }
    return list;
}

}  // namespace

// Asks the registry on each call, so nothing here holds on to an earlier path.
std::string_view whoami_path() { return registry::whoami_path(); }

boost::asio::awaitable<std::expected<WhoamiResponse, GatewayError>> fetch_whoami(GatewayClient client,
                                                                                 std::string bearer) {
    auto request = request_to(client, "GET", whoami_path(), bearer);
    co_return co_await fetch_record<WhoamiResponse, Kind::WhoamiFetch, Kind::WhoamiDecode>(client, std::move(request),
                                                                                           "whoami", "fetch_whoami");
}

boost::asio::awaitable<std::expected<SelfEnrollResponse, GatewayError>> enroll_device(GatewayClient client,
                                                                                      std::string bearer,
                                                                                      SelfEnrollRequest request) {
    // A failed send is reported as PostRequest, like the host settings; DeviceEnrollDecode means
    // that an answer came but gave no usable record.
    auto post = post_to(client, "/v1/ostrel/device", bearer, request);
    co_return co_await fetch_record<SelfEnrollResponse, Kind::PostRequest, Kind::DeviceEnrollDecode>(
        client, std::move(post), "device", "enroll_device");
}

boost::asio::awaitable<std::expected<void, GatewayError>> set_host_enabled(GatewayClient client, std::string bearer,
                                                                           HostEnabledRequest request) {
    constexpr std::string_view label = "enabled-hosts";
    const obs::Span span(target, "set_host_enabled");
    RequestTrace trace;
    auto result = co_await post_unread(client, post_to(client, "/v1/ostrel/profile/enabled_hosts", bearer, request),
                                       label, trace);
    // The request was only read while its body was built, so its fields can still be logged here.
    // Closing before the return, without looking at the result, covers success and failure alike.
    span.close({{"host_id", request.host_id}, {"enabled", request.enabled}, {"endpoint", label},
                {"status", trace.status.value_or(0)}, {"latency_ms", trace.latency_ms.value_or(0)}});
    co_return result;
}

boost::asio::awaitable<std::expected<void, GatewayError>> set_host_model_filter(GatewayClient client,
                                                                                std::string bearer,
                                                                                HostModelFilterRequest request) {
    constexpr std::string_view label = "host-model-filter";
    const obs::Span span(target, "set_host_model_filter");
    RequestTrace trace;
    auto result = co_await post_unread(
        client, post_to(client, "/v1/ostrel/profile/host-model-filter", bearer, request), label, trace);
    // The protocols are logged as one joined string, since the filter holds an optional list.
    span.close({{"host_id", request.host_id}, {"protocols", protocol_list(request)}, {"endpoint", label},
                {"status", trace.status.value_or(0)}, {"latency_ms", trace.latency_ms.value_or(0)}});
    co_return result;
}

boost::asio::awaitable<std::expected<OstrelProfileUsage, GatewayError>> fetch_profile_usage(GatewayClient client,
                                                                                            std::string bearer) {
    auto request = request_to(client, "GET", "/v1/ostrel/profile/usage", bearer);
    co_return co_await fetch_record<OstrelProfileUsage, Kind::ProfileUsageFetch, Kind::ProfileUsageDecode>(
        client, std::move(request), "profile_usage", "fetch_profile_usage");
}

}  // namespace ostrel::gateway::identity
