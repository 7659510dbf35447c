/*
 * Sends single HTTP requests to the gateway, turns the answers into values or typed errors, and
 * decides whether a signed manifest may be used. The request coroutines share one course: send,
 * copy the outcome into a RequestTrace, close the span from it, and only then check the status and
 * read whatever body is needed. The release check is layered on that course and adds a version
 * comparison. The manifest check settles trust before anything else, asks the gateway for a key
 * only when no pin exists and first use is allowed, and writes the new pin as its last step.
 */
#include "gateway/fetch.hpp"

#include <utility>

#include "brand.hpp"
#include "config/trust.hpp"
#include "identifiers/text.hpp"
#include "tasks/blocking.hpp"
#include "models/gateway_paths.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"

namespace ostrel::gateway::fetch {

namespace {

constexpr auto target = "nimbrel_ostrel::gateway::fetch";
// The key and release answers are small records.
constexpr std::size_t record_body_limit = 64 * 1024;

// Wraps JSON error text as an HttpError so that a malformed body can go through the same
// GatewayError::transport call as a body that could not be read. PubkeyDecode and ReleaseDecode
// therefore each cover both cases.
net::HttpError decode_error(const json::Error& error) { return net::HttpError{net::HttpError::Kind::Decode, error.text()}; }

}  // namespace

// An absent key is not a decoding failure: the optional stays empty and fetch_pubkey reports it as
// pubkey_missing.
std::expected<PubkeyResponse, json::Error> json_read(const json::Value& v, json::Tag<PubkeyResponse>) {
    const auto fields = TRY(json::Fields::open(v, "PubkeyResponse", {"pubkey"}));
    auto pubkey = TRY(fields.optional<std::string>("pubkey"));
    return PubkeyResponse{std::move(pubkey)};
}

// Parameters are taken by value because the coroutine frame must own them across each co_await;
// the two lambdas below refer to them there.
boost::asio::awaitable<std::expected<std::string, GatewayError>> fetch_plugin_file(
    std::string relative_path, GatewayClient client, identifiers::PluginId plugin_id, std::string bearer,
    std::size_t limit, std::chrono::milliseconds timeout) {
    constexpr std::string_view label = "plugin";
    // The test is on the substring, not on whole segments, so "notes..md" is refused just as
    // "../notes.md" is. It runs before the span is opened, so a refused path leaves no span.
    if (relative_path.find("..") != std::string::npos || relative_path.starts_with('/'))
        co_return std::unexpected(GatewayError::unsafe_path(std::move(relative_path)));
    // A path that passes the test above can still be refused here, and the error then carries the
    // text that plugin_file_path reports.
    auto path = models::plugin_file_path(plugin_id.str(), relative_path);
    if (!path) co_return std::unexpected(GatewayError::unsafe_path(std::move(path.error().value)));

    const obs::Span span(target, "fetch_plugin_file");
    RequestTrace trace;
    // Reads the trace at the moment it is called, so it must follow record_outcome whenever there
    // is a response. Without one, the status is logged as 0 and the latency is the span's whole
    // elapsed time.
    const auto close = [&] {
        span.close({{"relative_path", relative_path}, {"plugin_id", plugin_id.str()}, {"path", *path},
                    {"status", trace.status.value_or(0)},
                    {"latency_ms", trace.latency_ms.value_or(span.elapsed_ms())}});
    };
    // Each send consumes its request, so the retry needs a new one. Path and bearer are read by
    // reference on each call and must not be moved from before the second send.
    const auto make_request = [&] {
        net::Request request;
        request.url = endpoint(client.base_url, *path);
        request.bearer_auth(bearer);
        request.timeout = timeout;
        return request;
    };

    auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(make_request());
    // Only a send that brought no response gets here; a 404 or 500 is a response and is left to
    // check_status.
    if (!response) {
        LOG_DEBUG(target, "plugin file fetch failed; retrying once", {"error", response.error().text()});
        // The clock restarts so that the failed attempt is not counted. If the first send fails
        // after 200 ms and the second answers in 50, the start handed to record_outcome lies 50 ms
        // back, not 250.
        started = std::chrono::steady_clock::now();
        response = co_await client.http.send(make_request());
    }
    if (!response) {
        close();
        co_return std::unexpected(GatewayError::plugin_fetch(plugin_id, relative_path, response.error()));
    }
    // Must come before close, which reads the trace, and before the response is moved into
    // check_status.
    record_outcome(trace, *response, started);
    close();

    // The bearer went out with this request, so check_status is told of it as a secret. The key
    // and health requests carry no token and pass no such list.
    std::vector<std::string> secrets{bearer};
    auto checked = co_await check_status(std::move(*response), label, std::move(secrets));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The span is already closed, so its latency leaves out the time spent reading the body.
    auto bytes = co_await checked->body.read_all(limit);
    if (!bytes) co_return std::unexpected(GatewayError::plugin_read(plugin_id, relative_path, bytes.error()));
    co_return std::move(*bytes);
}

boost::asio::awaitable<std::expected<std::string, GatewayError>> fetch_pubkey(GatewayClient client) {
    using Kind = GatewayError::Kind;
    constexpr std::string_view label = "pubkey";
    const obs::Span span(target, "fetch_pubkey");
    RequestTrace trace;
    const auto close = [&] {
        span.close({{"endpoint", label}, {"status", trace.status.value_or(0)},
                    {"latency_ms", trace.latency_ms.value_or(span.elapsed_ms())}});
    };

    net::Request request;
    request.url = endpoint(client.base_url, "/v1/ostrel/pubkey");
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(std::move(request));
    if (!response) {
        close();
        co_return std::unexpected(GatewayError::transport<Kind::PubkeyFetch>(response.error()));
    }
    record_outcome(trace, *response, started);
    close();

    auto checked = co_await check_status(std::move(*response), label);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    // The cap is 65536 bytes. An answer above it ends as PubkeyDecode, the same kind as malformed
    // JSON.
    auto body = co_await checked->body.read_all(record_body_limit);
    if (!body) co_return std::unexpected(GatewayError::transport<Kind::PubkeyDecode>(body.error()));
    auto decoded = json::read_text<PubkeyResponse>(*body);
    if (!decoded) co_return std::unexpected(GatewayError::transport<Kind::PubkeyDecode>(decode_error(decoded.error())));
    // A well-formed answer without a key gets its own error, apart from the decoding failures. The
    // key text itself is not examined here; verified_manifest finds out whether it works.
    if (!decoded->pubkey) co_return std::unexpected(GatewayError::pubkey_missing());
    co_return std::move(*decoded->pubkey);
}

boost::asio::awaitable<std::expected<void, GatewayError>> health(GatewayClient client) {
    constexpr std::string_view label = "health";
    const obs::Span span(target, "health");
    RequestTrace trace;
    const auto close = [&] {
        span.close({{"endpoint", label}, {"status", trace.status.value_or(0)},
                    {"latency_ms", trace.latency_ms.value_or(span.elapsed_ms())}});
    };

    net::Request request;
    request.url = endpoint(client.base_url, "/health");
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(std::move(request));
    if (!response) {
        close();
        co_return std::unexpected(GatewayError::transport<GatewayError::Kind::HealthCheck>(response.error()));
    }
    record_outcome(trace, *response, started);
    close();
    // The status alone decides the result.
    auto checked = co_await check_status(std::move(*response), label);
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    co_return std::expected<void, GatewayError>{};
}

boost::asio::awaitable<std::expected<update::ReleaseManifest, GatewayError>> request_latest_release(
    GatewayClient client, std::string bearer, std::string platform, bool refresh) {
    using Kind = GatewayError::Kind;
    constexpr std::string_view label = "ostrel-latest";
    // Direct calls with refresh and calls through fetch_latest_release share this span name, and
    // the closing fields do not tell them apart.
    const obs::Span span(target, "fetch_latest_release");
    RequestTrace trace;
    const auto close = [&] {
        span.close({{"endpoint", label}, {"status", trace.status.value_or(0)},
                    {"latency_ms", trace.latency_ms.value_or(span.elapsed_ms())}});
    };

    net::Request request;
    request.url = endpoint(client.base_url, "/v1/ostrel/latest?platform=" + platform);
    // The query already begins with the platform, hence "&": platform "p" with refresh gives
    // "/v1/ostrel/latest?platform=p&refresh=true".
    if (refresh) request.url += "&refresh=true";
    request.bearer_auth(bearer);
    request.headers.add("Cache-Control", "no-cache");

    const auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(std::move(request));
    if (!response) {
        close();
        co_return std::unexpected(GatewayError::transport<Kind::ReleaseFetch>(response.error()));
    }
    record_outcome(trace, *response, started);
    close();

    std::vector<std::string> secrets{bearer};
    auto checked = co_await check_status(std::move(*response), label, std::move(secrets));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto body = co_await checked->body.read_all(record_body_limit);
    if (!body) co_return std::unexpected(GatewayError::transport<Kind::ReleaseDecode>(body.error()));
    auto release = json::read_text<update::ReleaseManifest>(*body);
    if (!release) co_return std::unexpected(GatewayError::transport<Kind::ReleaseDecode>(decode_error(release.error())));
    co_return std::move(*release);
}

boost::asio::awaitable<std::expected<update::ReleaseManifest, GatewayError>> fetch_latest_release(
    GatewayClient client, std::string bearer, std::string platform) {
    co_return co_await request_latest_release(std::move(client), std::move(bearer), std::move(platform), false);
}

boost::asio::awaitable<std::expected<update::ReleaseCheck, update::UpdateError>> check_latest_release(
    GatewayClient client, std::string bearer) {
    auto release = co_await fetch_latest_release(std::move(client), std::move(bearer), std::string(update::kPlatform));
    // The gateway error is kept whole inside Check, so the caller can still see whether the
    // request, the status or the decoding failed.
    if (!release) co_return std::unexpected(update::UpdateError{update::UpdateError::Check{std::move(release.error())}});
    co_return update::compare_release(brand::current().version, *release);
}

boost::asio::awaitable<std::expected<sync::manifest::SignedManifest, sync::SyncError>> verified_manifest(
    ManifestCheck check, sync::manifest::SignedManifestEnvelope envelope, bool allow_unsigned, bool allow_tofu) {
    namespace trust = config::trust;
    using sync::SyncError;
    using Trust = trust::SigningTrust;
    // Refers into the coroutine's own parameter. It stays valid to the end because check.client is
    // copied, not moved, into fetch_pubkey.
    const std::string& gateway = check.client.base_url;

    // Resolving trust may block, so it runs on the blocking executor. Capturing by reference works
    // because this coroutine waits for the result and its frame outlives the task.
    auto resolved = co_await tasks::run_blocking(
        check.blocking, [&check, &gateway] { return trust::trust_for_gateway(check.config, gateway, check.layout); });
    if (!resolved) co_return std::unexpected(SyncError{SyncError::Trust{std::move(resolved.error())}});

    // Comes before the allow_unsigned branch so that the flag cannot bypass a pin held for another
    // gateway.
    if (const auto* elsewhere = std::get_if<Trust::PinnedElsewhere>(&resolved->state))
        co_return std::unexpected(SyncError{SyncError::PubkeyStale{elsewhere->pin.gateway, elsewhere->configured}});
    // Points into resolved, which must therefore stay unmoved. Null from here on means that no pin
    // for this gateway was found.
    const auto* pinned = std::get_if<Trust::Pinned>(&resolved->state);
    if (allow_unsigned) {
        if (pinned)
            co_return std::unexpected(SyncError{
                SyncError::UnsignedRefusedPinned{gateway, std::string(trust::pin_origin(pinned->from_config))}});
        // No key is fetched and no pin is written on this path. Failures go through from_verify
        // because there is no pin that could be stale.
        auto manifest = sync::manifest::parse_payload(envelope);
        if (!manifest) co_return std::unexpected(SyncError::from_verify(std::move(manifest.error())));
        co_return std::move(*manifest);
    }

    std::string key;
    // A key learned on first use counts as the configuration file's.
    bool from_config = true;
    if (pinned) {
        key = pinned->key;
        from_config = pinned->from_config;
    } else if (!allow_tofu) {
        // Returns before any request is sent: without a pin, a key is asked for only under
        // allow_tofu.
        co_return std::unexpected(SyncError{SyncError::PubkeyNotPinned{}});
    } else {
        auto fetched = co_await fetch_pubkey(check.client);
        if (!fetched)
            co_return std::unexpected(errors::credential_rejection(check.config, std::move(fetched.error()), "pubkey",
                                                                  errors::CredentialSource{"the request", std::nullopt},
                                                                  check.env));
        // The learned key lives only in memory until the envelope has passed under it.
        key = std::move(*fetched);
    }

    // The signature is checked before the payload is parsed, so content that fails under the key
    // is never interpreted.
    if (auto verified = sync::manifest::verify_signature(envelope, key); !verified)
        co_return std::unexpected(trust::stale_pin_remedy(std::move(verified.error()), gateway, from_config));
    auto manifest = sync::manifest::parse_payload(envelope);
    if (!manifest) co_return std::unexpected(trust::stale_pin_remedy(std::move(manifest.error()), gateway, from_config));

    // Only the first-use path gets here without a pin, since the unsigned and not-pinned cases
    // have returned. Pinning last means a failed signature or parse leaves the configuration as it
    // was.
    if (!pinned) {
        // Verification used the key as sent, while the pin is stored trimmed: "abc" followed by a
        // newline is written as "abc".
        auto written = co_await tasks::run_blocking(check.blocking,
                                                    [&gateway, &key] { return trust::pin_in_config(gateway, identifiers::trim_unicode(key)); });
        // A failed write fails the whole call, and the manifest is not returned even though it
        // passed.
        if (!written) co_return std::unexpected(SyncError{SyncError::Trust{std::move(written.error())}});
    }
    co_return std::move(*manifest);
}

}  // namespace ostrel::gateway::fetch
