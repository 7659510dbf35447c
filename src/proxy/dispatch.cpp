/*
 * Takes one request through a fixed series of gates and turns the outcome into a response. The
 * Host check comes first, then the endpoints answered here, then the path's canonical form,
 * authentication and the forward call; each gate can end the request with its own reply.
 * request_info copies what logging needs before the request is moved into the forward call, so the
 * log lines afterwards still have it. Only requests that reach the forward call are counted in the
 * shared statistics, whether they succeed or fail.
 */
#include "proxy/dispatch.hpp"

#include <array>
#include <chrono>

#include <boost/asio/ip/address.hpp>
#include <boost/url/parse.hpp>
#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium.h>

#include "digest.hpp"
#include "feedback/activity_log.hpp"
#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "proxy/dispatch/auth.hpp"
#include "proxy/dispatch/forwarding.hpp"
#include "proxy/dispatch/route.hpp"
#include "proxy/identity.hpp"

namespace ostrel::proxy::dispatch {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy";

std::string_view view(boost::beast::string_view text) { return {text.data(), text.size()}; }

// The header's value when present and visible ASCII, else empty.
std::string visible_header(const http::request_header<>& head, http::field field) {
    const auto found = head.find(field);
    if (found == head.end() || !is_visible_ascii(view(found->value()))) return {};
    return std::string(view(found->value()));
}

// Zero stands for a missing, empty, malformed or too large length alike, so a caller cannot tell
// these from a real 0.
std::uint64_t parse_content_length(const http::request_header<>& head) {
    const auto found = head.find(http::field::content_length);
    if (found == head.end()) return 0;
    const auto text = view(found->value());
    if (text.empty()) return 0;
    std::uint64_t value = 0;
    for (const char c : text) {
        // The bound is checked before multiplying, so that value * 10 + 9 still fits whatever
        // digit follows. The greatest length accepted is therefore 18446744073709551609; the few
        // larger values that would fit in 64 bits also give 0.
        if (c < '0' || c > '9' || value > (UINT64_MAX - 9) / 10) return 0;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    return value;
}

// Compares the whole name without regard to case: "Token" matches, "token_type" does not.
bool is_credential_parameter(std::string_view name) {
    constexpr std::array<std::string_view, 6> names = {"key", "api_key", "token", "access_token", "client_secret",
                                                       "code"};
    for (const auto candidate : names)
        if (identifiers::ascii_iequals(name, candidate)) return true;
    return false;
}

// The same request id goes to the log and the activity log, so the two entries can be matched.
Response reject_non_loopback(const ServerState& state, const RequestInfo& info) {
    LOG_WARN(kTarget, "reject: non-loopback host", {"req_id", info.req_id}, {"host", info.host},
             {"peer", peer_text(info.peer)});
    state.activity.warn(fmt::format("proxy: {} {} → 403 (non-loopback host: {}) [{}]", info.method_text, info.path,
                                    info.host, info.req_id));
    return plain_text_response(403, "forbidden: non-loopback host\n");
}

// A path that has no one meaning is not guessed at: the gateway might route it elsewhere.
Response reject_path(const ServerState& state, const RequestInfo& info) {
    LOG_WARN(kTarget, "reject: ambiguous request path", {"req_id", info.req_id}, {"method", info.method_text},
             {"path", info.path});
    state.activity.warn(fmt::format("proxy: {} {} → 400 (ambiguous request path) [{}]", info.method_text, info.path,
                                    info.req_id));
    return plain_text_response(
        400, "bad request: ambiguous request path\n\nThe path holds an encoded \"/\" or backslash, a backslash, a "
             "\"#\" or a\nmalformed percent-escape; the proxy forwards only paths with one meaning.\n");
}

}  // namespace

// The steady clock does not jump when the system time is set, so the difference cannot turn
// negative.
std::uint64_t elapsed_ms(std::chrono::steady_clock::time_point since) {
    return static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - since).count());
}

// Bytes from 0x80 up are refused whether char is signed or not: signed they are negative and fall
// below 0x20, unsigned they exceed 0x7e. Tab is the one control character let through, and empty
// text passes.
bool is_visible_ascii(std::string_view text) {
    for (const char c : text)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return true;
}

std::string peer_text(const boost::asio::ip::tcp::endpoint& peer) {
    const auto address = peer.address();
    if (address.is_v6()) return fmt::format("[{}]:{}", address.to_string(), peer.port());
    return fmt::format("{}:{}", address.to_string(), peer.port());
}

std::string new_request_id() {
    // A function-local static is initialised once, even with several threads arriving together, so
    // the library is set up before the first random bytes are drawn. Four bytes give an id of
    // eight hex digits.
    [[maybe_unused]] static const int sodium = sodium_init();
    std::array<std::uint8_t, 4> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex_lower(bytes);
}

// Keeps names, order and separators and masks only values: "token=abc&x=1&key" becomes
// "token=<redacted>&x=1&key". A piece is split at its first "=", so a value that holds another "="
// is masked whole.
std::string redact_query(std::string_view query) {
    std::string out;
    while (true) {
        const auto amp = query.find('&');
        const auto piece = query.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && is_credential_parameter(piece.substr(0, eq)))
            out.append(piece.substr(0, eq + 1)).append("<redacted>");
        else
            out.append(piece);
        if (amp == std::string_view::npos) return out;
        out.push_back('&');
        query.remove_prefix(amp + 1);
    }
}

std::string redact_url(std::string_view url) {
    const auto mark = url.find('?');
    if (mark == std::string_view::npos) return std::string(url);
    return std::string(url.substr(0, mark + 1)) + redact_query(url.substr(mark + 1));
}

RequestInfo request_info(const http::request_header<>& head, const boost::asio::ip::tcp::endpoint& peer) {
    const auto target = view(head.target());
    const auto mark = target.find('?');
    // Without a "?" the mark is npos, and substr then takes the whole target as the path. The path
    // keeps the form the client sent, and dispatch does not update it after canonicalising the
    // target, so log entries show the original.
    return RequestInfo{
        .req_id = new_request_id(),
        .method = head.method(),
        .method_text = std::string(view(head.method_string())),
        .path = std::string(target.substr(0, mark)),
        .query = mark == std::string_view::npos ? std::string() : std::string(target.substr(mark + 1)),
        .peer = peer,
        .host = visible_header(head, http::field::host),
        .ua = visible_header(head, http::field::user_agent),
        .content_length = parse_content_length(head),
    };
}

bool is_loopback_host(std::string_view host) {
    const auto authority = boost::urls::parse_authority(host);
    if (!authority) return false;
    auto name = std::string_view(authority->encoded_host());
    while (!name.empty() && (name.front() == '[' || name.front() == ']')) name.remove_prefix(1);
    while (!name.empty() && (name.back() == '[' || name.back() == ']')) name.remove_suffix(1);
    if (identifiers::ascii_iequals(name, "localhost")) return true;
    boost::system::error_code ec;
    const auto address = boost::asio::ip::make_address(std::string(name), ec);
    if (ec) return false;
    if (address.is_v4()) return address.to_v4().to_bytes()[0] == 127;
    return address.to_v6() == boost::asio::ip::address_v6::loopback();
}

// A known path with another method is not local: HEAD on the whoami path goes on to authentication
// and forwarding like any other request.
bool is_local_endpoint(http::verb method, std::string_view path) {
    if (path == "/healthz") return method == http::verb::get || method == http::verb::head;
    return path == "/__ostrel/whoami" && method == http::verb::get;
}

Response plain_text_response(unsigned status, std::string body) {
    Response response;
    response.head.result(status);
    response.head.set("content-type", "text/plain");
    response.head.set("connection", "close");
    response.body = std::move(body);
    return response;
}

Response healthz_reply(http::verb method) {
    // A reply to HEAD must carry no body.
    return plain_text_response(200, method == http::verb::head ? "" : "ok\n");
}

Response whoami_reply(const ServerState& state) {
    std::string json;
    // dump throws on a string that is not valid UTF-8; the catch turns that into a 500 instead of
    // letting it leave the request's coroutine.
    try {
        json = nlohmann::ordered_json(identity::whoami_payload(state.port, state.started_at_unix, state.install_id, state.env))
                   .dump();
    } catch (const nlohmann::json::exception& e) {
        LOG_WARN("nimbrel_ostrel::proxy::dispatch", "could not serialise the whoami payload", {"error", e.what()});
        return plain_text_response(500, "whoami unavailable\n");
    }
    auto response = plain_text_response(200, std::move(json));
    response.head.set("content-type", "application/json");
    return response;
}

// Each value is atomic by itself, but the four are not updated as a unit: a reader may see the
// status of one request beside the latency of another.
void record_request(ProxyStats& stats, unsigned status, std::uint64_t latency_ms) {
    stats.forwarded_total.fetch_add(1, std::memory_order_relaxed);
    stats.last_forwarded_at_unix.store(feedback::unix_now().seconds, std::memory_order_relaxed);
    stats.last_status.store(static_cast<std::uint16_t>(status), std::memory_order_relaxed);
    stats.last_latency_ms.store(latency_ms, std::memory_order_relaxed);
}

boost::asio::awaitable<Response> dispatch(Request request, const ServerState& state,
                                          boost::asio::ip::tcp::endpoint peer, const Forward& forward) {
    const auto info = request_info(request.head, peer);
    // The lines every request would write are TRACE: at the default filter a forwarded request
    // writes none (the activity log has its line).
    LOG_TRACE(kTarget, "req in", {"req_id", info.req_id}, {"method", info.method_text}, {"path", info.path},
             {"query", redact_query(info.query)}, {"peer", peer_text(info.peer)}, {"host", info.host},
             {"ua", info.ua}, {"content_length", info.content_length});

    // Stands before the local endpoints so that a request naming another host is refused there as
    // well.
    if (!info.host.empty() && !is_loopback_host(info.host)) co_return reject_non_loopback(state, info);

    // Answered before authentication, so these replies need no credential.
    if (is_local_endpoint(info.method, info.path)) {
        LOG_TRACE(kTarget, "unauthenticated path", {"req_id", info.req_id}, {"method", info.method_text},
                  {"path", info.path});
        co_return info.path == "/healthz" ? healthz_reply(info.method) : whoami_reply(state);
    }

    // Classified and forwarded in one form, so the gateway sees the route that was authorised.
    const auto target = canonical_target(view(request.head.target()));
    if (!target) co_return reject_path(state, info);
    request.head.target(*target);

    auto credential = auth::authenticate(request.head, state, info);
    // The error of authenticate is already a finished response and is passed on unchanged.
    if (!credential) co_return std::move(credential.error());

    // Started after authentication, so the latency covers the forward call alone.
    const auto started = std::chrono::steady_clock::now();
    const obs::Span span("nimbrel_ostrel::proxy::forward", "forward", obs::Level::Trace);
    // Named, not a temporary inside the co_await: g++ 12 mishandles temporaries there.
    ForwardCall call{std::move(request), std::move(*credential), info, state};
    auto forwarded = co_await forward(std::move(call));
    const auto latency_ms = elapsed_ms(started);
    span.close({{"method", info.method_text}, {"path", info.path}});

    if (forwarded) {
        // An error status from the forwarded response still counts as forwarded; the other branch
        // is for a forward that gave no response.
        const unsigned status = forwarded->head.result_int();
        record_request(state.stats, status, latency_ms);
        forwarding::log_forwarded(info, state.activity, status, latency_ms);
        co_return std::move(*forwarded);
    }
    auto& failure = forwarded.error();
    // The statistics record 502 for a failed forward, whichever status the client is sent below.
    record_request(state.stats, 502, latency_ms);
    forwarding::log_forward_failure(info, state.activity, failure.error, latency_ms);
    // A replacement response takes precedence over the plain text made from the error.
    if (failure.replacement) co_return std::move(*failure.replacement);
    co_return plain_text_response(failure.error.status(), failure.error.text() + "\n");
}

}  // namespace ostrel::proxy::dispatch
