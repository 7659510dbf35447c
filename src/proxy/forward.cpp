/*
 * Forwards one accepted request upstream and relays the answer as a stream. The central coroutine
 * gets a gateway token, picks the upstream from the route, reads the whole body, builds the
 * headers and sends; a 401 from the gateway's own origin may lead to one resend with a renewed
 * token. The order matters: tokens and routing are settled before the body is read, and the body
 * must be complete before anything is sent so that it can be sent again. Failures travel back as a
 * ProxyError, sometimes with a ready replacement response.
 */
#include "proxy/forward.hpp"

#include <chrono>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "proxy/dispatch.hpp"
#include "proxy/dispatch/forwarding.hpp"
#include "proxy/forward/headers.hpp"
#include "proxy/forward/hook.hpp"
#include "proxy/forward/replay.hpp"
#include "proxy/forward/usage.hpp"
#include "proxy/keepalive.hpp"

namespace ostrel::proxy::forward {

namespace {

namespace asio = boost::asio;

// Passed to both token refreshes, so the first and the renewed token meet the same margin.
constexpr std::uint64_t kMinRemaining = 300;
constexpr auto kEventStreamKeepAlive = std::chrono::seconds(15);

// For errors that carry no replacement response.
ForwardResult failure(ProxyError error) { return std::unexpected(ForwardFailure{std::move(error), std::nullopt}); }

// Without a "?" find gives npos, and substr then keeps the whole target.
std::string_view path_of(std::string_view uri) { return uri.substr(0, uri.find('?')); }

// Only MCP requests may be replayed. A "tools/call" can have effects on the server, so it gets the
// narrower policy that covers connecting only; other MCP methods may also be repeated after the
// request stage.
ReplayPolicy replay_policy(const dispatch::RouteClass& route, const RequestBody& body) {
    if (!std::holds_alternative<dispatch::RouteClass::Mcp>(route.value)) return ReplayPolicy::Never;
    return jsonrpc_method(body) == "tools/call" ? ReplayPolicy::ConnectOnly : ReplayPolicy::ConnectOrRequest;
}

// The whole body within its limit; nothing goes upstream before it is complete.
asio::awaitable<std::expected<RequestBody, ProxyError>> read_body(const BodyStream& stream, std::uint64_t limit) {
    RequestBody body;
    // A request without a body stream is an empty body, not an error.
    if (!stream) co_return body;
    for (;;) {
        auto chunk = co_await stream();
        if (!chunk) {
            auto& error = chunk.error();
            co_return std::unexpected(ProxyError{ProxyError::BodyRead{std::move(error.text), error.client_gone}});
        }
        // An empty optional marks the end of the stream.
        if (!*chunk) co_return body;
        // The body never exceeds the limit, so the subtraction cannot wrap, whereas adding the
        // sizes first might. With a limit of 10 and 8 bytes held, a chunk of 2 fits and a chunk of
        // 3 is refused before it is appended.
        if ((*chunk)->size() > limit - body.size()) co_return std::unexpected(ProxyError{ProxyError::BodyTooLarge{limit}});
        body.append(**chunk);
    }
}

std::uint64_t unix_ms() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
}

bool ends_with_messages(std::string_view path) { return path.ends_with("/messages"); }

// Called when the client left while the answer's body was on its way.
using ClientLeft = std::function<void()>;

// The upstream body passed on chunk by chunk through the usage inspector; dropping the stream
// aborts the upstream transfer and still counts what was seen. A stream dropped after it was
// first pulled and before it ended means the client left mid-answer.
ChunkStream relay_body(net::ResponseBody body, std::unique_ptr<UsageInspector> inspector, ClientLeft client_left) {
    struct Relay {
        // Not copyable, so the destructor reports a departed client at most once.
        Relay(net::ResponseBody b, std::unique_ptr<UsageInspector> i, ClientLeft left)
            : body(std::move(b)), inspector(std::move(i)), client_left(std::move(left)) {}
        Relay(const Relay&) = delete;
        Relay& operator=(const Relay&) = delete;
        ~Relay() {
            // A stream that was never pulled says nothing about the client, and one that ended,
            // even with an upstream error, was not cut short by it.
            if (pulled && !ended && client_left) client_left();
        }
        net::ResponseBody body;
        std::unique_ptr<UsageInspector> inspector;
        ClientLeft client_left;
        bool pulled = false;
        bool ended = false;
    };
    auto relay = std::make_shared<Relay>(std::move(body), std::move(inspector), std::move(client_left));
    return [relay]() -> asio::awaitable<Chunk> {
        // Set before the wait, so that a client leaving during the very first chunk is noticed
        // too.
        relay->pulled = true;
        auto next = co_await relay->body.next();
        if (!next) {
            // Marked as ended before the error is passed on, so that an upstream failure is not
            // reported as the client leaving.
            relay->ended = true;
            relay->inspector->finish();
            co_return std::unexpected(next.error().text());
        }
        if (!*next) {
            relay->ended = true;
            relay->inspector->finish();
            co_return std::optional<std::string>();
        }
        // The inspector sees the chunk before it is moved out to the caller.
        relay->inspector->on_chunk(**next);
        co_return std::move(*next);
    };
}

Response build_response(net::Response upstream, std::string_view path, const ServerState& state,
                        ClientLeft client_left) {
    Response answer;
    // Beast refuses status codes above 999 with an exception, so a code outside three digits is
    // answered as 502.
    if (upstream.status < 100 || upstream.status > 999) {
        answer.head.result(502);
    } else {
        answer.head.result(upstream.status);
    }
    copy_response_headers(upstream.headers, answer.head);
    const auto content_type = upstream.headers.get("Content-Type").value_or("");
    // Usage is counted only for successful answers on message paths: 200 / 100 is 2, while 404 /
    // 100 is 4.
    const bool count = upstream.status / 100 == 2 && ends_with_messages(path);
    auto inspector = std::make_unique<UsageInspector>(content_type, count, state.stats, state.activity);
    auto stream = relay_body(std::move(upstream.body), std::move(inspector), std::move(client_left));
    // The keep-alive wraps the relay from outside, so what it adds does not pass through the usage
    // inspector. The match is a substring, which lets parameters such as a charset follow the
    // type.
    if (content_type.find("text/event-stream") != std::string_view::npos)
        stream = keepalive::KeepAlive(std::move(stream), kEventStreamKeepAlive);
    answer.body = std::move(stream);
    return answer;
}

ForwardResult answer_failure(ProxyError error, std::string_view path, std::string_view gateway) {
    // The challenge is derived while the error is still intact; the next line moves it away.
    auto replacement = dispatch::forwarding::mcp_auth_challenge(error, path, gateway);
    return std::unexpected(ForwardFailure{std::move(error), std::move(replacement)});
}

}  // namespace

// Takes the segment after "/mcp/", which is five characters long: "/mcp/files/sse" gives "files".
// "/mcp", "/mcp/" and "/mcp//x" name no server, and "/mcpx" is not an MCP path at all.
std::optional<std::string> mcp_server_id(std::string_view path) {
    if (path != "/mcp" && !path.starts_with("/mcp/")) return std::nullopt;
    if (path.size() <= 5) return std::nullopt;
    auto rest = path.substr(5);
    auto id = rest.substr(0, rest.find('/'));
    if (id.empty()) return std::nullopt;
    return std::string(id);
}

// Joins gateway and target with exactly one slash between them, whether or not the gateway ends in
// slashes. An empty target becomes "/".
std::string upstream_url(std::string_view gateway, std::string_view uri) {
    std::string_view target = uri.empty() ? std::string_view("/") : uri;
    const std::string_view separator = target.starts_with('/') ? "" : "/";
    const auto question = target.find('?');
    const auto path = target.substr(0, question);
    std::string rewritten;
    // Telemetry paths move below "/v1" with their query kept: "/otel/v1/traces?a=1" becomes
    // "/v1/otel/v1/traces?a=1". "/otelx" is left alone because the comparison stops at a segment
    // border.
    if (path == "/otel" || path.starts_with("/otel/")) {
        rewritten = "/v1" + std::string(path);
        if (question != std::string_view::npos) rewritten += target.substr(question);
    } else {
        rewritten = std::string(target);
    }
    while (gateway.ends_with('/')) gateway.remove_suffix(1);
    return std::string(gateway) + std::string(separator) + rewritten;
}

// Decides where a request goes without sending anything. An MCP route looks in the registry, a
// hook route with a plugin id becomes a plugin hook, and the rest, including a hook route without
// an id, goes to the gateway.
Upstream choose_upstream(const dispatch::RouteClass& route, std::string_view path, std::string_view uri,
                         std::string_view gateway, mcp_registry::McpRegistry& registry,
                         const platform::Environment& env) {
    if (std::holds_alternative<dispatch::RouteClass::Mcp>(route.value)) {
        const auto id = mcp_server_id(path);
        if (!id) return {Upstream::UnknownMcpServer{}};
        const auto lookup = [&]() -> std::optional<Upstream> {
            const auto table = registry.snapshot();
            const auto found = table->find(*id);
            if (found == table->end()) return std::nullopt;
            return Upstream{Upstream::McpServer{found->second.url, found->second.headers}};
        };
        // A miss may only mean that the table in memory is stale, so the cache is loaded once and
        // the lookup repeated. A failed load is reported as unavailable (503) rather than unknown
        // (404), since the server may well exist.
        if (auto hit = lookup()) return std::move(*hit);
        if (auto reloaded = mcp_registry::load_cache(registry, gateway, env); !reloaded)
            return {Upstream::Unavailable{reloaded.error().text()}};
        if (auto hit = lookup()) return std::move(*hit);
        return {Upstream::UnknownMcpServer{*id}};
    }
    if (const auto* hook = std::get_if<dispatch::RouteClass::Hook>(&route.value); hook && hook->plugin_id)
        return {Upstream::PluginHook{upstream_url(gateway, uri), *hook->plugin_id}};
    return {Upstream::Gateway{upstream_url(gateway, uri)}};
}

// Both parameters are taken by value, so the coroutine's frame owns them across every wait.
asio::awaitable<ForwardResult> forward_with_retry(std::shared_ptr<const ForwardDeps> deps, ForwardCall call) {
    const auto started = std::chrono::steady_clock::now();
    const auto& state = call.state;
    const auto config = deps->runtime->load();
    // A copy, so that the whole request works with one gateway. The optional is dereferenced
    // unchecked: a gateway must be configured before requests arrive here.
    const std::string gateway = *config->gateway;
    const auto& head = call.request.head;
    const std::string uri(head.target());
    const std::string path(path_of(uri));

    // 1. The gateway bearer, whatever the route.
    auto token = co_await deps->tokens->refresh(kMinRemaining);
    if (!token) co_return answer_failure(std::move(token).error(), path, gateway);

    // 3-4. Upstream and bearer.
    const auto route = dispatch::classify_route(uri);
    auto upstream = choose_upstream(route, path, uri, gateway, *deps->registry, deps->env);
    std::string url;
    // Starts as the gateway token; a hook route replaces it and some MCP servers get none.
    std::string bearer = token->token;
    const std::map<std::string, std::string>* mcp_headers = nullptr;
    std::optional<std::string> plugin_id;
    bool to_gateway = false;
    if (auto* unavailable = std::get_if<Upstream::Unavailable>(&upstream.value))
        co_return answer_failure(ProxyError{ProxyError::RoutingUnavailable{unavailable->error}}, path, gateway);
    // Answered as an ordinary 404 response, not as a failure.
    if (auto* unknown = std::get_if<Upstream::UnknownMcpServer>(&upstream.value)) {
        LOG_WARN(kTarget, "unknown managed MCP server requested", {"server", unknown->id});
        auto response = dispatch::plain_text_response(404, fmt::format("unknown managed MCP server: {}\n", unknown->id));
        response.head.set(http::field::content_type, "text/plain");
        co_return std::move(response);
    }
    if (auto* hook = std::get_if<Upstream::PluginHook>(&upstream.value)) {
        // Checked before minting, so that a caller outside the plugin's scope causes no token
        // request.
        if (auto scoped = hook::check_hook_scope(call.credential, hook->plugin_id); !scoped)
            co_return failure(std::move(scoped).error());
        auto hook_token = co_await hook::hook_bearer(*deps, gateway, token->token, hook->plugin_id);
        if (!hook_token) co_return answer_failure(std::move(hook_token).error(), path, gateway);
        bearer = std::move(*hook_token);
        url = hook->url;
        plugin_id = hook->plugin_id;
    } else if (auto* server = std::get_if<Upstream::McpServer>(&upstream.value)) {
        url = server->url;
        // Points into `upstream`, which must therefore stay unmoved until the headers are built.
        mcp_headers = &server->headers;
        // The gateway token leaves the machine only for the gateway's origin or over https.
        if (!mcp_registry::same_gateway(url, gateway) && !url.starts_with("https://")) {
            // This upstream exists only if the path gave a server id, so the dereference below
            // always has a value.
            LOG_WARN(kTarget, "managed MCP server is neither on the gateway's origin nor https; the gateway token is "
                              "not sent to it",
                     {"server", *mcp_server_id(path)});
            // The empty bearer is the mark that the header step tests.
            bearer.clear();
        }
    } else {
        url = std::get<Upstream::Gateway>(upstream.value).url;
        to_gateway = true;
    }

    // 5. Method.
    const std::string method(head.method_string());
    // HTTP methods and header names follow the same token grammar, so the header check serves for
    // both.
    if (method.empty() || !valid_header_name(method))
        co_return failure(ProxyError{ProxyError::InvalidMethod{method, "invalid HTTP method"}});

    // 6. Body.
    auto read = co_await read_body(call.request.body, body_limit(path));
    if (!read) co_return failure(std::move(read).error());

    // 7. Inspections.
    auto body = tag_request(path, head, std::move(*read));
    const auto conversation = conversation_key(body, state.context_keys);
    if (deps->collect_native_sessions) {
        // Stays empty unless the caller used a host credential. A failure to record is only
        // logged, and the request goes on.
        std::optional<models::HostKind> caller;
        if (const auto* host = std::get_if<dispatch::CallerCredential::HostScoped>(&call.credential.value))
            caller = host->kind;
        if (auto recorded = record_native_session(state.pending_sessions, caller, head, body); !recorded)
            LOG_WARN(kTarget, "Native session could not be recorded for binding", {"error", recorded.error()});
    }

    // 8. Headers.
    UpstreamHeaderInputs inputs{.bearer = bearer,
                                .conversation_key = conversation ? std::optional<std::string_view>(*conversation)
                                                                 : std::nullopt,
                                .mcp_headers = mcp_headers,
                                .credential = to_gateway ? std::optional(call.credential) : std::nullopt,
                                .credential_headers = to_gateway ? &token->headers : nullptr};
    // The caller's credential and the token's extra headers are passed in for the plain gateway
    // branch only; hook and MCP upstreams get neither.
    auto headers = build_upstream_headers(head, inputs);
    if (!headers) co_return failure(std::move(headers).error());
    if (bearer.empty()) {
        // Removed first, then restored from the registry entry if it has one. The loop relies on
        // mcp_headers being set, which holds when the MCP branch cleared the bearer.
        headers->remove("authorization");
        // The entry's own authorization still applies.
        for (const auto& [name, value] : *mcp_headers)
            if (identifiers::ascii_iequals(name, "authorization")) headers->set(name, value);
    }
    // Added before the target takes the headers, so the resend in step 12 reuses them and replaces
    // only the authorization.
    add_ingestion_event_id(path, *headers);

    // 9. Hook extras.
    if (plugin_id && path == hook::kTrackPath) {
        // Needs the body and the headers, both of which are moved into the target below.
        if (auto extras = hook::track_extras(*deps, gateway, url, head, body, *headers); !extras)
            co_return failure(std::move(extras).error());
    }

    // 10. Target.
    const bool gateway_origin = !plugin_id && mcp_registry::same_gateway(url, gateway);
    // Reads the JSON-RPC method, so it has to come before the body is moved out.
    const auto policy = replay_policy(route, body);
    ForwardTarget target{deps->upstream, method, url, std::move(*headers),
                         std::make_shared<const std::string>(std::move(body).take()), policy};

    // 11. First send.
    auto sent = co_await send_with_replay(target);
    if (!sent) co_return failure(ProxyError{ProxyError::UpstreamRequest{std::move(sent).error()}});

    // 12. A gateway 401 for an old token: one resend with a renewed token.
    if (sent->status == 401 && gateway_origin) {
        // The token store decides whether a resend makes sense; if not, the 401 goes back to the
        // caller as it is.
        const bool retry = co_await deps->tokens->invalidate(path);
        if (retry) {
            auto renewed = co_await deps->tokens->refresh(kMinRemaining);
            if (!renewed) co_return answer_failure(std::move(renewed).error(), path, gateway);
            target.headers.set("authorization", "Bearer " + renewed->token);
            sent = co_await send_with_replay(target);
            if (!sent) co_return failure(ProxyError{ProxyError::UpstreamRequest{std::move(sent).error()}});
            // A second 401 drops the renewed token as well, but there is no third send.
            if (sent->status == 401) co_await deps->tokens->invalidate(path);
        }
    }

    // 13. Response.
    const auto status = sent->status;
    // A non-2xx answer is still relayed to the caller; this branch only logs and cleans up.
    if (status < 200 || status > 299) {
        LOG_WARN(kTarget, "upstream non-2xx", {"upstream_status", static_cast<unsigned>(status)},
                 {"url", dispatch::redact_url(url)});
        if (status == 401) {
            if (plugin_id) {
                // Evicted so that the next call for this plugin does not reuse the refused token.
                auth::plugin_oauth::token::evict_hook_token(deps->plugin_oauth->tokens(), gateway, *plugin_id);
            } else if (!gateway_origin) {
                LOG_WARN(kTarget, "401 from a non-gateway upstream; the gateway token is kept",
                         {"upstream", dispatch::redact_url(url)}, {"gateway", dispatch::redact_url(gateway)});
            }
        }
    } else {
        // Recorded when the answer's head arrives, before its body is relayed. Relaxed order is
        // enough for a lone timestamp.
        if (path.ends_with("/v1/messages") || path.ends_with("/messages"))
            state.last_activity_ms.store(unix_ms(), std::memory_order_relaxed);
        LOG_TRACE(kTarget, "upstream forwarded", {"upstream_status", static_cast<unsigned>(status)});
    }
    // Captures copies, because it may run when the stream is dropped, long after this coroutine
    // has finished.
    auto client_left = [info = call.info, activity = state.activity, started] {
        dispatch::forwarding::log_client_disconnected(info, activity, dispatch::elapsed_ms(started));
    };
    co_return build_response(std::move(*sent), path, state, std::move(client_left));
}

// The returned function is no coroutine itself: it passes a copy of the shared pointer on, so a
// running request keeps the dependencies alive even if the function is destroyed.
Forward make_forward(std::shared_ptr<const ForwardDeps> deps) {
    return [deps = std::move(deps)](ForwardCall call) { return forward_with_retry(deps, std::move(call)); };
}

}  // namespace ostrel::proxy::forward
