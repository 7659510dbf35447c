// The one channel of feedback to the gateway: enrolment, receipts, session bindings and
// installation bundles. Every call builds its own small HTTP client (5 s to connect, 20 s for
// the whole exchange, redirects not followed, proxies from the environment) and authenticates
// with the device credential, never the user's gateway token. The credential goes verbatim into
// the Authorization header, so one that could not be a header value is refused before any
// request; it never appears in an error text. Nothing is retried here: the outbox's back-off is.
//
// Failures: no answer (connection, TLS, time-out, broken body) is Transport; a status outside
// 200..299 (a 3xx included) is Rejected with the gateway's rejection; an answer announced or
// collected beyond the exchange's cap is TransportUnavailable; a 2xx answer that does not decode
// is Data.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feedback/error.hpp"
#include "feedback/receipts.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::feedback::transport {

inline constexpr std::string_view enrollment_path = "/api/v1/consumer-devices/enrollment";
inline constexpr std::string_view receipts_path = "/api/v1/consumer/receipts";
inline constexpr std::string_view session_bindings_path = "/api/v1/consumer/session-bindings";

inline constexpr std::size_t enrollment_answer_limit = 4096;
inline constexpr std::size_t receipt_answer_limit = 1'048'576;
inline constexpr std::size_t binding_answer_limit = 1'048'576;
inline constexpr std::size_t bundle_answer_limit = 67'108'864;

// The gateway's answer to an enrolment; unknown keys ignored.
struct EnrollmentResponse {
    identifiers::DeviceId device_id;
    identifiers::UserId consumer_id;
    friend bool operator==(const EnrollmentResponse&, const EnrollmentResponse&) = default;
};
std::expected<EnrollmentResponse, json::Error> json_read(const json::Value& v, json::Tag<EnrollmentResponse>);

// The feedback client's settings; the defaults are the production ones, tests shorten them.
struct TransportOptions {
    std::chrono::milliseconds connect_timeout{5000};
    std::chrono::milliseconds total_timeout{20000};
    platform::Environment environment;  // where proxies and SSL_CERT_FILE are read
};

// HeaderValue when `credential` is empty or holds anything but visible ASCII (0x21..0x7e).
std::expected<void, FeedbackError> check_credential_header(std::string_view credential);

// "/api/v1/consumer/resources/{resource_id}/publications/{publication_id}/bundle?host={host}".
// Each id goes in as one percent-encoded path segment, so an id never adds, drops or climbs a
// level or starts a query; an empty, "." or ".." id, or one holding "/", is Contract "Invalid
// relative path", before any request.
std::expected<std::string, FeedbackError> bundle_path(std::string_view resource_id, std::string_view publication_id,
                                                      ReceiptHost host);

// POST enrolment, no body. Before any request: EnrollmentRequired when the credential lacks the
// device-credential prefix or is over 256 bytes, then the gateway URL's origin rule (GatewayUrl,
// ScopeMismatch), then HeaderValue as for every exchange.
boost::asio::awaitable<std::expected<EnrollmentResponse, FeedbackError>> enroll(
    boost::asio::any_io_executor executor, std::string gateway_url, std::string credential,
    TransportOptions options = {});

// The calls below send to `origin` (a gateway origin, no trailing "/"); each refuses a credential
// that cannot be a header value with HeaderValue before any request.
// POST the receipt as compact JSON.
boost::asio::awaitable<std::expected<ConsumerReceiptResponse, FeedbackError>> post_receipt(
    boost::asio::any_io_executor executor, std::string origin, std::string credential,
    ConsumerReceiptRequest request, TransportOptions options = {});

// POST the session binding; any JSON answer is success.
boost::asio::awaitable<std::expected<void, FeedbackError>> post_session_binding(
    boost::asio::any_io_executor executor, std::string origin, std::string credential,
    SessionBindingRequest request, TransportOptions options = {});

// GET the installation plan of one publication for one host.
boost::asio::awaitable<std::expected<ConsumerInstallationPlan, FeedbackError>> fetch_bundle(
    boost::asio::any_io_executor executor, std::string origin, std::string credential, std::string resource_id,
    std::string publication_id, ReceiptHost host, TransportOptions options = {});

}  // namespace ostrel::feedback::transport
