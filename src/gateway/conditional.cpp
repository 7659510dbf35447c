/*
 * Sends the two gateway GETs for which some statuses outside 2xx are ordinary results, and turns
 * each answer into an outcome variant or a GatewayError. Both coroutines send the request, record
 * status and latency in a RequestTrace and close their span before looking at the status. The
 * statuses with an outcome of their own are taken out next, because check_status makes an error of
 * whatever lies outside 2xx; only then is the body read, up to a limit. Client and strings are
 * taken by value, so the coroutine frame keeps them alive across every co_await.
 */
#include "gateway/conditional.hpp"

#include <algorithm>
#include <utility>

#include "identifiers/text.hpp"
#include "models/gateway_paths.hpp"
#include "obs/span.hpp"

namespace ostrel::gateway::conditional {

namespace {

constexpr auto target = "nimbrel_ostrel::gateway::conditional";
constexpr std::size_t snippet_chars = 120;

// Passes bytes 0x21 to 0x7e. Space, control characters and DEL fail, and so do bytes from 0x80 up,
// whether char is signed (they are negative) or unsigned. An empty text passes.
bool is_visible_ascii(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::string_view freshness_name(Freshness freshness) { return freshness == Freshness::Fresh ? "Fresh" : "Memo"; }

boost::asio::awaitable<std::expected<ManifestFetchOutcome, GatewayError>> fetch_manifest_conditional(
    GatewayClient client, std::string bearer, std::optional<std::string> etag, Freshness freshness,
    std::chrono::milliseconds timeout) {
    constexpr std::string_view label = "manifest";
    const obs::Span span(target, "fetch_manifest_conditional");
    RequestTrace trace;
    // Captures by reference, so it reports what the trace holds when called: after a transport
    // failure that is still nothing, which gives status 0 and the span's own elapsed time. It runs
    // once on either path after the send, before the body is read.
    const auto close = [&] {
        span.close({{"freshness", freshness_name(freshness)}, {"endpoint", label}, {"status", trace.status.value_or(0)},
                    {"latency_ms", trace.latency_ms.value_or(span.elapsed_ms())}});
    };

    net::Request request;
    request.url = endpoint(client.base_url, "/v1/ostrel/manifest");
    request.bearer_auth(bearer);
    request.headers.add("x-ostrel-manifest-schema", std::string(kManifestSchema));
    if (freshness == Freshness::Fresh) request.headers.add("Cache-Control", "no-cache");
    // Independent of the freshness: a Fresh request with an ETag carries both headers and can
    // still end as NotModified.
    if (etag) request.headers.add("If-None-Match", *etag);
    request.timeout = timeout;

    const auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(std::move(request));
    if (!response) {
        close();
        co_return std::unexpected(GatewayError::transport<GatewayError::Kind::ManifestFetch>(response.error()));
    }
    record_outcome(trace, *response, started);
    close();
    // The ETag was not moved into the header, so it still tells here whether the request was
    // conditional.
    if (response->status == 304 && etag) co_return ManifestFetchOutcome{ManifestFetchOutcome::NotModified{}};

    std::vector<std::string> secrets{bearer};
    auto checked = co_await check_status(std::move(*response), label, std::move(secrets));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    std::optional<std::string> answer_etag = checked->headers.get("ETag");
    // The tag is for a later If-None-Match header, so one holding a space, for example, is
    // dropped. The envelope is still delivered, only without a tag.
    if (answer_etag && !is_visible_ascii(*answer_etag)) answer_etag.reset();

    auto body = co_await checked->body.read_all(kManifestBodyLimit);
    if (!body) co_return std::unexpected(GatewayError::transport<GatewayError::Kind::ManifestDecode>(body.error()));
    // Checked before parsing, so that bad encoding is ManifestDecode and not
    // ManifestEnvelopeShape, and the snippet below is cut from valid UTF-8. The Decode kind given
    // here is what credential_rejection looks for to report ManifestShape.
    if (!identifiers::is_valid_utf8(*body))
        co_return std::unexpected(GatewayError::transport<GatewayError::Kind::ManifestDecode>(
            net::HttpError{net::HttpError::Kind::Decode, "response body is not valid UTF-8"}));

    auto envelope = json::read_text<sync::manifest::SignedManifestEnvelope>(*body);
    if (!envelope)
        co_return std::unexpected(GatewayError::manifest_envelope_shape(
            std::string(identifiers::utf8_prefix(*body, snippet_chars)), std::move(envelope.error())));
    co_return ManifestFetchOutcome{ManifestFetchOutcome::Modified{std::move(*envelope), std::move(answer_etag)}};
}

boost::asio::awaitable<std::expected<PluginArchiveOutcome, GatewayError>> fetch_plugin_archive(
    GatewayClient client, identifiers::PluginId plugin_id, std::string version, std::string bearer,
    std::size_t limit, std::chrono::milliseconds timeout) {
    constexpr std::string_view label = "plugin-archive";
    constexpr std::string_view archive = "archive";
    // Comes before the span and the request: a refused path ends the call with no event logged.
    auto path = models::plugin_archive_path(plugin_id.str(), version);
    if (!path) co_return std::unexpected(GatewayError::unsafe_path(std::move(path.error().value)));

    const obs::Span span(target, "fetch_plugin_archive");
    RequestTrace trace;
    const auto close = [&] {
        span.close({{"plugin_id", plugin_id.str()}, {"endpoint", label}, {"status", trace.status.value_or(0)},
                    {"latency_ms", trace.latency_ms.value_or(span.elapsed_ms())}});
    };

    net::Request request;
    request.url = endpoint(client.base_url, *path);
    request.bearer_auth(bearer);
    request.timeout = timeout;
    const auto started = std::chrono::steady_clock::now();
    auto response = co_await client.http.send(std::move(request));
    if (!response) {
        close();
        co_return std::unexpected(GatewayError::plugin_fetch(plugin_id, std::string(archive), response.error()));
    }
    record_outcome(trace, *response, started);
    close();
    // Must stay ahead of check_status, which would log a WARN and turn both statuses into
    // Rejected.
    if (response->status == 404) co_return PluginArchiveOutcome{PluginArchiveOutcome::NotFound{}};
    if (response->status == 409) co_return PluginArchiveOutcome{PluginArchiveOutcome::Conflict{}};

    std::vector<std::string> secrets{bearer};
    auto checked = co_await check_status(std::move(*response), label, std::move(secrets));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto bytes = co_await checked->body.read_all(limit);
    if (!bytes) co_return std::unexpected(GatewayError::plugin_read(plugin_id, std::string(archive), bytes.error()));
    co_return PluginArchiveOutcome{PluginArchiveOutcome::Archive{std::move(*bytes)}};
}

}  // namespace ostrel::gateway::conditional
