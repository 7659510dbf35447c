/*
 * Builds the sign-in and OAuth requests, sends them and turns the JSON answers into typed results.
 * Directly or through redeem_code, each request ends in exchange, which sends it, records status
 * and latency, turns a non-2xx answer into a rejection and decodes the body with the json_read
 * overload of the result type. The credential travels beside the request so that exchange can
 * redact it from errors. The coroutines hold references to the client across suspension, so the
 * caller must keep it alive until the call finishes.
 */
#include "gateway/auth.hpp"

#include <algorithm>
#include <chrono>
#include <utility>

#include "auth/plugin_oauth/store.hpp"
#include "obs/span.hpp"
#include "tasks/blocking.hpp"
#include "web_url.hpp"

namespace ostrel::gateway {

namespace {

namespace asio = boost::asio;
using Kind = GatewayError::Kind;

constexpr auto kTarget = "nimbrel_ostrel::gateway::auth";
// Cap of 1,048,576 passed to read_all for a 2xx body; rejected answers are read by
// errors::read_rejection instead.
constexpr std::size_t kBodyLimit = 1u << 20;

// RFC 9110 token characters.
bool is_header_name(std::string_view name) {
    // all_of is true for an empty range, so an empty name has to be refused first.
    if (name.empty()) return false;
    return std::ranges::all_of(name, [](char c) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= '0' && u <= '9') return true;
        // Setting bit 0x20 folds upper case onto lower: 'A' (0x41) becomes 0x61. The neighbours
        // stay outside the range, as '@' gives 0x60 and '[' gives 0x7b, and bytes from 0x80 up
        // stay above 'z'.
        if ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') return true;
        return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    });
}

bool is_header_value(std::string_view value) {
    return std::ranges::none_of(value, [](char c) {
        // The cast matters where char is signed: byte 0xe9 would be negative and fall below 0x20,
        // so non-ASCII text would be refused. An empty value passes.
        const auto u = static_cast<unsigned char>(c);
        return (u < 0x20 && u != '\t') || u == 0x7f;
    });
}

std::string lower(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::expected<std::string, GatewayError> serialize(const json::Value& value) {
    try {
        // dump signals failure by throwing; the catch turns that into an error value, which is how
        // the calling coroutine reports it.
        return value.dump();
    } catch (const json::Value::exception& e) {
        return std::unexpected(GatewayError::serialize(json::Error{e.what()}));
    }
}

std::string field_text(const std::optional<std::uint64_t>& value) {
    // Empty text stands for a request that got no answer, since record_outcome has then not run.
    return value ? std::to_string(*value) : std::string();
}

// Sends `request` and reads the answer as T: a send failure is the call's `Send` variant, a
// body that cannot be read or decoded its `Decode` variant. `secret`, the credential the
// request carries, is redacted from a rejection and from a decoding error: a gateway may echo
// what it was sent, and the reader quotes values it refuses.
template <class T, Kind Send, Kind Decode>
asio::awaitable<std::expected<T, GatewayError>> exchange(const net::HttpClient& http, net::Request request,
                                                         std::string_view label, RequestTrace& trace,
                                                         std::string_view secret) {
    // Must come before the send, which moves the request away. A redeemed code or a hook token
    // request has no Authorization header, so bearer_token gives an empty string and only the
    // second entry holds the credential.
    std::vector<std::string> secrets{bearer_token(request), std::string(secret)};
    const auto started = std::chrono::steady_clock::now();
    auto sent = co_await http.send(std::move(request));
    if (!sent) co_return std::unexpected(GatewayError::transport<Send>(std::move(sent.error())));
    // Runs before the status check, so the span of a rejected call still shows its status and
    // latency.
    record_outcome(trace, *sent, started);
    auto checked = co_await check_status(std::move(*sent), label, std::move(secrets));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    auto body = co_await checked->body.read_all(kBodyLimit);
    if (!body) co_return std::unexpected(GatewayError::transport<Decode>(std::move(body.error())));
    auto decoded = json::read_text<T>(*body);
    if (!decoded) {
        auto detail = decoded.error().text();
        errors::redact(detail, secret);
        co_return std::unexpected(
            GatewayError::transport<Decode>(net::HttpError{net::HttpError::Kind::Decode, std::move(detail)}));
    }
    co_return std::move(*decoded);
}

net::Request post(const GatewayClient& client, std::string_view path, std::string body) {
    net::Request request;
    request.method = "POST";
    request.url = endpoint(client.base_url, path);
    request.json_body(std::move(body));
    return request;
}

// A one-time code redeemed at `path`: no Authorization, the code is the credential.
template <class T>
asio::awaitable<std::expected<T, GatewayError>> redeem_code(const GatewayClient& client, std::string_view path,
                                                            std::string_view code, json::Value body,
                                                            std::string session_id, std::string_view label) {
    auto text = serialize(body);
    if (!text) co_return std::unexpected(std::move(text.error()));
    auto request = post(client, path, std::move(*text));
    request.headers.set("x-session-id", session_id);
    // exchange needs a trace to fill; the code exchanges open no span, so this one is dropped.
    RequestTrace trace;
    co_return co_await exchange<T, Kind::PostRequest, Kind::AuthDecode>(client.http, std::move(request), label, trace,
                                                                        code);
}

// application/x-www-form-urlencoded: letters, digits and "*-._" as they are, a space as "+",
// every other byte as %XX.
std::string form_encode(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    const auto append = [&out](std::string_view text) {
        for (const char c : text) {
            // Unsigned, so the shift and mask below index kHex with 0 to 15; shifting a negative
            // char would index before the table.
            const auto u = static_cast<unsigned char>(c);
            if ((u >= '0' && u <= '9') || ((u | 0x20) >= 'a' && (u | 0x20) <= 'z') || c == '*' || c == '-' ||
                c == '.' || c == '_') {
                out += c;
            } else if (c == ' ') {
                out += '+';
            } else {
                out += '%';
                // High half first: ':' is 0x3a and becomes "%3A", so "hook:govern hook:track"
                // turns into "hook%3Agovern+hook%3Atrack".
                out += kHex[u >> 4];
                out += kHex[u & 0xf];
            }
        }
    };
    for (const auto& [name, value] : pairs) {
        if (!out.empty()) out += '&';
        append(name);
        out += '=';
        append(value);
    }
    return out;
}

// Why the client secret may not go to `endpoint`; none when it may (https, or plain http on
// a loopback host).
std::optional<net::HttpError> refuse_secret_to(std::string_view endpoint) {
    const auto url = web_url::parse(endpoint);
    if (!url) return net::HttpError{net::HttpError::Kind::Request, "invalid token endpoint: " + url.error()};
    // The loopback exception is for http alone; a scheme other than these two is refused even on a
    // loopback host.
    if (url->scheme() == "https" || (url->scheme() == "http" && web_url::is_loopback_host(*url))) return std::nullopt;
    return net::HttpError{net::HttpError::Kind::Request,
                          "refused to send the OAuth client secret to " + std::string(endpoint) +
                              ": the token endpoint must use https, or http on a loopback host"};
}

}  // namespace

std::expected<HookTokenResponse, json::Error> json_read(const json::Value& v, json::Tag<HookTokenResponse>) {
    const auto fields = TRY(json::Fields::open(v, "HookTokenResponse"));
    auto access_token = TRY(fields.required<std::string>("access_token"));
    const auto expires_in = TRY(fields.required<std::int64_t>("expires_in"));
    for (const auto* ignored : {"token_type", "scope"}) {
        if (auto checked = fields.optional<std::string>(ignored); !checked) return std::unexpected(checked.error());
    }
    return HookTokenResponse{std::move(access_token), expires_in};
}

std::expected<AuthResponse, json::Error> json_read(const json::Value& v, json::Tag<AuthResponse>) {
    const auto fields = TRY(json::Fields::open(v, "AuthResponse"));
    auto token = TRY(fields.required<std::string>("token"));
    const auto ttl = TRY(fields.required<std::uint64_t>("ttl"));
    const auto raw = TRY(fields.or_default<std::map<std::string, std::string>>("headers", {}));
    std::map<std::string, std::string> headers;
    for (const auto& [name, value] : raw) {
        if (!is_header_name(name)) return std::unexpected(json::Error{"invalid header name: " + name});
        // The message gives the name alone, so the refused value does not reach the error.
        if (!is_header_value(value)) return std::unexpected(json::Error{"invalid header value: " + name});
        // Names that differ only in case merge, and the last in byte order wins: "X-Id" sorts
        // before "x-id", so the value of "x-id" is kept.
        headers[lower(name)] = value;
    }
    return AuthResponse{std::move(token), ttl, std::move(headers)};
}

std::expected<DevicePatResponse, json::Error> json_read(const json::Value& v, json::Tag<DevicePatResponse>) {
    const auto fields = TRY(json::Fields::open(v, "DevicePatResponse"));
    auto pat = TRY(fields.required<std::string>("pat"));
    return DevicePatResponse{std::move(pat)};
}

std::expected<OstrelOAuthClientResponse, json::Error> json_read(const json::Value& v,
                                                                json::Tag<OstrelOAuthClientResponse>) {
    const auto fields = TRY(json::Fields::open(v, "OstrelOAuthClientResponse"));
    auto client_id = TRY(fields.required<std::string>("client_id"));
    auto client_secret = TRY(fields.required<std::string>("client_secret"));
    auto scopes = TRY(fields.or_default<std::vector<std::string>>("scopes", {}));
    auto token_endpoint = TRY(fields.required<std::string>("token_endpoint"));
    return OstrelOAuthClientResponse{std::move(client_id), std::move(client_secret), std::move(scopes),
                                     std::move(token_endpoint)};
}

// Reached through the json::Value(body) conversion in exchange_session, not called by name.
void to_json(json::Value& out, const SessionExchangeRequest& request) {
    out = json::Value::object();
    out["code"] = request.code;
}

void to_json(json::Value& out, const SessionPatRequest& request) {
    out = json::Value::object();
    out["code"] = request.code;
    // Without a name the key is omitted rather than written as null; a name that is present but
    // empty is still sent.
    if (request.device_name) out["device_name"] = *request.device_name;
}

asio::awaitable<std::expected<AuthResponse, GatewayError>> pat_exchange(const GatewayClient& client, std::string pat,
                                                                        std::string session_id) {
    const obs::Span span(kTarget, "pat_exchange");
    auto request = post(client, "/v1/auth/ostrel/pat", "{}");
    request.bearer_auth(pat);
    request.headers.set("x-session-id", session_id);
    RequestTrace trace;
    // `pat` is passed on as a view; being a by-value parameter, it lives in this coroutine's frame
    // until the exchange ends. It is given as `secret` although it is already the bearer token,
    // because the redaction of decoding errors uses only `secret`.
    auto result = co_await exchange<AuthResponse, Kind::PatRequest, Kind::AuthDecode>(client.http, std::move(request),
                                                                                      "pat", trace, pat);
    // Reached after success and failure alike, because the result is held rather than returned at
    // once. Status and latency are empty when the send failed.
    span.close({{"session_id", session_id},
                {"endpoint", "pat"},
                {"status", field_text(trace.status)},
                {"latency_ms", field_text(trace.latency_ms)}});
    co_return result;
}

asio::awaitable<std::expected<AuthResponse, GatewayError>> exchange_session(const GatewayClient& client,
                                                                            SessionExchangeRequest body,
                                                                            std::string session_id) {
    // body.code goes along as a view, so `body` must stay unmoved in this frame until the call
    // ends; json::Value(body) makes its own copy of the text.
    co_return co_await redeem_code<AuthResponse>(client, "/v1/auth/ostrel/session", body.code, json::Value(body),
                                                 std::move(session_id), "session");
}

asio::awaitable<std::expected<DevicePatResponse, GatewayError>> exchange_session_pat(const GatewayClient& client,
                                                                                     SessionPatRequest body,
                                                                                     std::string session_id) {
    co_return co_await redeem_code<DevicePatResponse>(client, "/v1/auth/ostrel/session-pat", body.code,
                                                      json::Value(body),
                                                      std::move(session_id), "session-pat");
}

asio::awaitable<std::expected<OstrelOAuthClientResponse, GatewayError>> provision_oauth_client(
    const GatewayClient& client, std::string gateway_token) {
    const obs::Span span(kTarget, "provision_oauth_client");
    auto request = post(client, "/v1/auth/ostrel/oauth-client", "{}");
    request.bearer_auth(gateway_token);
    RequestTrace trace;
    auto result = co_await exchange<OstrelOAuthClientResponse, Kind::OAuthClientRequest, Kind::OAuthClientDecode>(
        client.http, std::move(request), "oauth-client", trace, gateway_token);
    span.close({{"endpoint", "oauth-client"},
                {"status", field_text(trace.status)},
                {"latency_ms", field_text(trace.latency_ms)}});
    co_return result;
}

asio::awaitable<std::expected<OstrelOAuthClientResponse, auth::plugin_oauth::PluginOAuthError>>
provision_and_store_oauth_client(const GatewayClient& client, std::string gateway_token,
                                 auth::plugin_oauth::SecretStore& store, asio::any_io_executor blocking,
                                 platform::Environment env) {
    using auth::plugin_oauth::PluginOAuthError;
    auto provisioned = co_await provision_oauth_client(client, std::move(gateway_token));
    if (!provisioned) co_return std::unexpected(PluginOAuthError{PluginOAuthError::Gateway{std::move(provisioned.error())}});
    // Running on `blocking` keeps slow storage from holding up this coroutine's executor. The
    // lambda captures by reference: `provisioned` and `env` live in this suspended frame, while
    // `store` and `client` belong to the caller and must outlast the call.
    auto saved = co_await tasks::run_blocking(std::move(blocking), [&store, &provisioned, &client, &env] {
        return auth::plugin_oauth::save_client(store, *provisioned, client.base_url, env);
    });
    // After a failed save the caller gets the error and not the credentials; calling again sends a
    // new provisioning request.
    if (!saved) co_return std::unexpected(std::move(saved.error()));
    co_return std::move(*provisioned);
}

asio::awaitable<std::expected<HookTokenResponse, GatewayError>> mint_plugin_hook_token(
    const GatewayClient& client, const auth::plugin_oauth::LoadedClient& oauth_client, std::string token_endpoint,
    std::string plugin_id) {
    const obs::Span span(kTarget, "mint_plugin_hook_token");
    RequestTrace trace;
    std::expected<HookTokenResponse, GatewayError> result;
    // A refusal is kept in `result` so that it passes the same span.close as a sent request; the
    // untouched trace leaves status and latency empty.
    if (auto refused = refuse_secret_to(token_endpoint)) {
        result = std::unexpected(GatewayError::transport<Kind::HookTokenRequest>(std::move(*refused)));
    } else {
        net::Request request;
        request.method = "POST";
        // Copied, not moved: span.close still needs token_endpoint.
        request.url = token_endpoint;
        request.headers.set("content-type", "application/x-www-form-urlencoded");
        // form_encode escapes each value, so an '&' or '=' inside the secret becomes "%26" or
        // "%3D" and cannot start another field.
        request.body = form_encode({{"grant_type", "client_credentials"},
                                    {"client_id", oauth_client.creds.client_id},
                                    {"client_secret", oauth_client.client_secret},
                                    {"scope", "hook:govern hook:track"},
                                    {"audience", "hook"},
                                    {"plugin_id", plugin_id}});
        // The secret sits in the form body, where bearer_token does not look, so it has to be
        // passed as the last argument to be redacted.
        result = co_await exchange<HookTokenResponse, Kind::HookTokenRequest, Kind::HookTokenDecode>(
            client.http, std::move(request), "hook-token", trace, oauth_client.client_secret);
    }
    span.close({{"token_endpoint", token_endpoint},
                {"plugin_id", plugin_id},
                {"status", field_text(trace.status)},
                {"latency_ms", field_text(trace.latency_ms)}});
    co_return result;
}

}  // namespace ostrel::gateway
