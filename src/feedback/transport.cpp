/*
 * Runs the HTTP exchanges that carry feedback to the gateway. The public calls build a request and
 * hand it to one shared path: feedback_call checks the credential, feedback_exchange sends the
 * request and collects a bounded body, and the text is then decoded as the type the caller asked
 * for. A request that could not be built travels along that path as an error value, so it is
 * reported after the credential check and before any connection. Calls share no state; the
 * coroutines take their arguments by value, so these stay valid across every suspension.
 */
#include "feedback/transport.hpp"

#include <charconv>
#include <optional>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "auth/loopback/gateway_url.hpp"
#include "feedback/enrol.hpp"
#include "gateway/errors.hpp"
#include "json/try.hpp"
#include "models/gateway_paths.hpp"
#include "net/client.hpp"

namespace ostrel::feedback::transport {

namespace asio = boost::asio;

namespace {

// Keeps only the client's error text, so failures to build the client, send the request or read
// the body look alike to callers.
FeedbackError feedback_transport_failure(const net::HttpError& error) {
    return FeedbackError{FeedbackError::Transport{error.text()}};
}

FeedbackError feedback_answer_too_large() { return FeedbackError{FeedbackError::TransportUnavailable{}}; }

// True when the answer announces a content-length beyond `limit`.
bool feedback_announced_over(const net::Response& response, std::size_t limit) {
    // This is only an early way out. A missing, malformed or out-of-range length counts as not
    // announced, and the collecting loop in feedback_exchange still enforces the limit.
    const auto length = response.headers.get("content-length");
    if (!length) return false;
    std::uint64_t announced = 0;
    const auto* end = length->data() + length->size();
    const auto [stop, ec] = std::from_chars(length->data(), end, announced);
    // The whole value must be digits: with a limit of 4096, "4097" is over and "4096" is not,
    // while "5000, 5000" stops at the comma and counts as not announced.
    return ec == std::errc{} && stop == end && announced > limit;
}

// Sends `request` with the device credential on a client of its own and returns the 2xx body.
asio::awaitable<std::expected<std::string, FeedbackError>> feedback_exchange(asio::any_io_executor executor,
                                                                             net::Request request,
                                                                             std::string credential,
                                                                             std::size_t limit,
                                                                             TransportOptions options) {
    net::ClientOptions settings;
    settings.connect_timeout = options.connect_timeout;
    settings.total_timeout = options.total_timeout;
    settings.environment = std::move(options.environment);
    auto client = net::HttpClient::build(executor, std::move(settings));
    if (!client) co_return std::unexpected(feedback_transport_failure(client.error()));
    // With redirects off, a 3xx comes back as an ordinary answer and takes the rejection branch
    // below.
    request.follow_redirects = false;
    // The credential is not moved here because the rejection branch still needs it.
    request.bearer_auth(credential);
    auto response = co_await client->send(std::move(request));
    if (!response) co_return std::unexpected(feedback_transport_failure(response.error()));

    if (response->status < 200 || response->status > 299) {
        // A gateway may echo the credential it refused.
        std::vector<std::string> secrets;
        // Last use of the credential, handed over as a secret for the reading of the rejection,
        // whose displayed text ends up in the error.
        secrets.push_back(std::move(credential));
        const auto rejected = co_await gateway::errors::read_rejection(std::move(*response), std::move(secrets));
        co_return std::unexpected(FeedbackError{FeedbackError::Rejected{rejected.first, rejected.second.display()}});
    }
    // Checked before the first chunk is read, so an answer that admits to being too large costs no
    // body transfer.
    if (feedback_announced_over(*response, limit)) co_return std::unexpected(feedback_answer_too_large());
    std::string body;
    // Each read gives an error, an empty optional at the end of the body, or a chunk. A body that
    // breaks off with an error is dropped whole, never returned in part.
    for (;;) {
        auto chunk = co_await response->body.next();
        if (!chunk) co_return std::unexpected(feedback_transport_failure(chunk.error()));
        if (!*chunk) co_return body;
        // body.size() never exceeds `limit`, so the subtraction cannot wrap, as adding the sizes
        // might. With a limit of 4096 and 4000 bytes held, a chunk of 96 fits and one of 97 is
        // refused before it is appended.
        if ((*chunk)->size() > limit - body.size()) co_return std::unexpected(feedback_answer_too_large());
        body += **chunk;
    }
}

// Joins the two parts with no separator, so `path` has to begin with "/" and `origin` must not end
// with one.
net::Request feedback_request(std::string method, std::string_view origin, std::string_view path) {
    net::Request request;
    request.method = std::move(method);
    request.url = fmt::format("{}{}", origin, path);
    return request;
}

// A body that cannot be serialised comes back as the error, which feedback_call accepts in place
// of a request.
std::expected<net::Request, FeedbackError> feedback_json_post(std::string_view origin, std::string_view path,
                                                              const json::Value& body) {
    auto text = TRY(compact_json(body));
    auto request = feedback_request("POST", origin, path);
    request.json_body(std::move(text));
    return request;
}

// One exchange: the credential checked, `request` sent, its 2xx answer decoded as T.
template <class T>
asio::awaitable<std::expected<T, FeedbackError>> feedback_call(asio::any_io_executor executor,
                                                               std::expected<net::Request, FeedbackError> request,
                                                               std::string credential, std::size_t limit,
                                                               TransportOptions options) {
    // The credential comes first, so when both it and the request are bad, the caller sees
    // HeaderValue.
    if (auto usable = check_credential_header(credential); !usable) co_return std::unexpected(usable.error());
    if (!request) co_return std::unexpected(request.error());
    auto answer = co_await feedback_exchange(executor, std::move(*request), std::move(credential), limit,
                                             std::move(options));
    if (!answer) co_return std::unexpected(answer.error());
    auto value = json::read_text<T>(*answer);
    if (!value) co_return std::unexpected(FeedbackError{FeedbackError::Data{value.error().text()}});
    co_return std::move(*value);
}

}  // namespace

// Both ids are required and read in order, so when both are bad the error is the one for
// device_id.
std::expected<EnrollmentResponse, json::Error> json_read(const json::Value& v, json::Tag<EnrollmentResponse>) {
    const auto fields = TRY(json::Fields::open(v, "EnrollmentResponse"));
    auto device_id = TRY(fields.required<identifiers::DeviceId>("device_id"));
    auto consumer_id = TRY(fields.required<identifiers::UserId>("consumer_id"));
    return EnrollmentResponse{std::move(device_id), std::move(consumer_id)};
}

std::expected<void, FeedbackError> check_credential_header(std::string_view credential) {
    if (credential.empty())
        return std::unexpected(FeedbackError{FeedbackError::HeaderValue{"the device credential is empty"}});
    // Where char is signed, bytes from 0x80 up are negative and fail the lower bound; where it is
    // unsigned they fail the upper one. Space, CR and LF lie below 0x21, so the value cannot break
    // the header line.
    for (const char c : credential)
        if (c < 0x21 || c > 0x7e)
            return std::unexpected(FeedbackError{
                FeedbackError::HeaderValue{"the device credential holds a character outside visible ASCII"}});
    return {};
}

std::expected<std::string, FeedbackError> bundle_path(std::string_view resource_id, std::string_view publication_id,
                                                      ReceiptHost host) {
    // Every encoding failure becomes the same InvalidPath error, so the caller cannot tell which
    // of the two ids was at fault.
    const auto segment = [](std::string_view id) -> std::expected<std::string, FeedbackError> {
        auto encoded = models::path_segment(id);
        if (!encoded) return std::unexpected(FeedbackError{FeedbackError::Contract{models::ContractError::InvalidPath}});
        return std::move(*encoded);
    };
    const auto resource = TRY(segment(resource_id));
    const auto publication = TRY(segment(publication_id));
    return fmt::format("/api/v1/consumer/resources/{}/publications/{}/bundle?host={}", resource, publication,
                       models::consumer_host::text(host));
}

asio::awaitable<std::expected<EnrollmentResponse, FeedbackError>> enroll(asio::any_io_executor executor,
                                                                         std::string gateway_url,
                                                                         std::string credential,
                                                                         TransportOptions options) {
    // The size bound is inclusive: a credential of exactly the maximum length passes, one byte
    // more does not.
    if (!credential.starts_with(device_credential_prefix) || credential.size() > device_credential_max_bytes)
        co_return std::unexpected(FeedbackError{FeedbackError::EnrollmentRequired{}});
    auto origin = auth::loopback::is_acceptable_gateway_url(gateway_url);
    if (!origin) co_return std::unexpected(origin.error());
    // The path is appended to the origin the URL check returned, not to `gateway_url` as given.
    co_return co_await feedback_call<EnrollmentResponse>(executor, feedback_request("POST", *origin, enrollment_path),
                                                         std::move(credential), enrollment_answer_limit,
                                                         std::move(options));
}

asio::awaitable<std::expected<ConsumerReceiptResponse, FeedbackError>> post_receipt(asio::any_io_executor executor,
                                                                                    std::string origin,
                                                                                    std::string credential,
                                                                                    ConsumerReceiptRequest request,
                                                                                    TransportOptions options) {
    // Serialised before the credential check runs, but a failure is still reported after it.
    json::Value body;
    to_json(body, request);
    co_return co_await feedback_call<ConsumerReceiptResponse>(executor, feedback_json_post(origin, receipts_path, body),
                                                              std::move(credential), receipt_answer_limit,
                                                              std::move(options));
}

asio::awaitable<std::expected<void, FeedbackError>> post_session_binding(asio::any_io_executor executor,
                                                                         std::string origin, std::string credential,
                                                                         SessionBindingRequest request,
                                                                         TransportOptions options) {
    // Decoding as a plain JSON value means a 2xx answer that is not JSON still fails as Data.
    json::Value body;
    to_json(body, request);
    // Any JSON answer will do; it is not read further.
    auto answer = co_await feedback_call<json::Value>(executor, feedback_json_post(origin, session_bindings_path, body),
                                                      std::move(credential), binding_answer_limit, std::move(options));
    if (!answer) co_return std::unexpected(answer.error());
    co_return std::expected<void, FeedbackError>{};
}

asio::awaitable<std::expected<ConsumerInstallationPlan, FeedbackError>> fetch_bundle(
    asio::any_io_executor executor, std::string origin, std::string credential, std::string resource_id,
    std::string publication_id, ReceiptHost host, TransportOptions options) {
    auto path = bundle_path(resource_id, publication_id, host);
    // The first branch names the expected type so that both branches convert to it. A bad id thus
    // reaches feedback_call as an error, and nothing is sent.
    auto request = path ? std::expected<net::Request, FeedbackError>(feedback_request("GET", origin, *path))
                        : std::unexpected(std::move(path.error()));
    co_return co_await feedback_call<ConsumerInstallationPlan>(executor, std::move(request), std::move(credential),
                                                               bundle_answer_limit, std::move(options));
}

}  // namespace ostrel::feedback::transport
