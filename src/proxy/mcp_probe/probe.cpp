/*
 * Runs the probes, for one route key or for a whole registry at once. An endpoint first passes
 * through confirmed, and only then does probe_confirmed load the secret and send
 * "server/discover". That answer picks the way on: directly to the tools list, through the classic
 * handshake, or to an error result. probe_all does the confirmation and builds the HTTP client
 * once, starts one coroutine per key, and gathers their results through a channel into slots that
 * follow the sorted keys.
 */
#include "proxy/mcp_probe/probe.hpp"

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "feedback/activity_log.hpp"
#include "proxy/mcp_probe/handshake.hpp"
#include "proxy/peer.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::proxy::mcp_probe {

namespace asio = boost::asio;

namespace {

// For probes that end before any HTTP answer: status and latency stay unset.
McpServerAuth failed(std::string key, std::string url, McpAuthState state, std::string error, std::uint64_t at) {
    McpServerAuth result;
    result.id = std::move(key);
    result.url = std::move(url);
    result.state = state;
    result.error = std::move(error);
    result.probed_at_unix = at;
    return result;
}

struct Refusal {
    McpAuthState state;
    std::string error;
};

// The endpoint, confirmed as this install's proxy; the secret is never sent elsewhere.
asio::awaitable<std::expected<handle::LoopbackEndpoint, Refusal>> confirmed(handle::LoopbackEndpoint endpoint,
                                                                            const ProbeInputs& inputs) {
    if (endpoint.confirmed) co_return endpoint;
    const auto port = endpoint.port;
    // The callable owns its copy of the install id, because it runs on the blocking executor,
    // apart from this coroutine. probe_whoami blocks on socket calls and would stall the other
    // coroutines if it ran here.
    auto ask = [port, id = inputs.install_id] { return peer::probe_whoami(port, id); };
    const auto probe = co_await tasks::run_blocking(inputs.blocking, std::move(ask));
    using K = peer::PeerProbe::Kind;
    if (probe.kind == K::Ours) {
        // The mark travels with the returned copy, so whoever passes that copy on does not cause a
        // second whoami exchange.
        endpoint.confirmed = true;
        co_return endpoint;
    }
    if (probe.kind == K::NothingListening)
        co_return std::unexpected(
            Refusal{McpAuthState::ProxyUnreachable, fmt::format("nothing listens on 127.0.0.1:{}", port)});
    // Reached both when the listener could not be identified and when it belongs to another
    // install or user.
    co_return std::unexpected(Refusal{
        McpAuthState::LocalError,
        fmt::format("loopback secret withheld: 127.0.0.1:{} is not served by this install's proxy", port)});
}

// The endpoint must already be confirmed, since the secret is loaded and sent without a further
// check. The parameters are values because probe_all spawns this coroutine, which must not depend
// on the loop that started it.
asio::awaitable<McpServerAuth> probe_confirmed(handle::LoopbackEndpoint endpoint, std::string key,
                                               net::HttpClient client, ProbeInputs inputs) {
    auto url = probe_url(endpoint, key);
    const auto secret = endpoint.load_secret(inputs.env);
    if (!secret)
        co_return failed(std::move(key), std::move(url), McpAuthState::LocalError,
                         fmt::format("loopback secret unavailable: {}", secret.error().text()),
                         feedback::unix_now().seconds);

    McpServerAuth base;
    base.id = std::move(key);
    // Copied, not moved: the exchange below takes `url` itself.
    base.url = url;
    base.probed_at_unix = feedback::unix_now().seconds;
    // The latency clock starts here, after the secret was read, so reading the file does not
    // count.
    const handshake::Exchange exchange{client, std::move(url), *secret, std::chrono::steady_clock::now(),
                                       std::move(base)};

    const auto body = [] {
        json::Value request = json::Value::object();
        request["jsonrpc"] = "2.0";
        request["id"] = 1;
        request["method"] = "server/discover";
        request["params"] = handshake::meta_params();
        return request.dump();
    }();
    std::vector<std::pair<std::string, std::string>> headers{
        {"mcp-method", "server/discover"}, {"mcp-protocol-version", std::string(kStatelessRevision)}};
    auto discover = exchange.request(body, std::move(headers));
    auto sent = co_await exchange.client.send(std::move(discover));
    if (!sent) co_return handshake::transport_failure(exchange, sent.error());
    const auto status = sent->status;
    if (status >= 200 && status <= 299) {
        // Taken before the body is read; it is the latency reported if this answer leads straight
        // to the tools list.
        const auto latency = exchange.elapsed_ms();
        const auto type = sent->headers.get("content-type").value_or("");
        auto text = co_await sent->body.read_all(4 * 1024 * 1024);
        if (!text) {
            auto result = exchange.base;
            result.state = McpAuthState::ProtocolError;
            result.error = fmt::format("server/discover body unreadable: {}", text.error().text());
            result.http_status = status;
            result.latency_ms = latency;
            co_return result;
        }
        // Stays false for a body that is not JSON, has no result object or does not list the
        // revision. None of these is an error: the server is then tried with the classic
        // handshake.
        bool stateless = false;
        if (auto parsed = json::parse(handshake::event_stream_json(type, *text)); parsed && parsed->is_object()) {
            const auto result = parsed->find("result");
            if (result != parsed->end() && result->is_object()) {
                const auto versions = result->find("supportedVersions");
                if (versions != result->end() && versions->is_array())
                    stateless = std::ranges::any_of(*versions, [](const json::Value& v) {
                        return v.is_string() && v.get_ref<const std::string&>() == kStatelessRevision;
                    });
            }
        }
        // No session exists on this path, so none is passed, and `status` and `latency` of the
        // discover answer become those of the final result.
        if (stateless) co_return co_await handshake::list_tools(exchange, std::nullopt, false, status, latency);
        co_return co_await handshake::initialize(exchange);
    }
    // A server that does not know "server/discover" may refuse it with a client error, so 400 or
    // 405 leads to the classic handshake. 401, 403 and 404 have states of their own, and they go
    // to error_response along with 3xx and 5xx: a 503 ends as UpstreamError.
    if (status >= 400 && status <= 499 && status != 401 && status != 403 && status != 404)
        co_return co_await handshake::initialize(exchange);
    co_return co_await handshake::error_response(exchange, std::move(*sent));
}

}  // namespace

std::string probe_url(const handle::LoopbackEndpoint& endpoint, std::string_view key) {
    return fmt::format("{}/mcp/{}", endpoint.base_url(), key);
}

std::expected<net::HttpClient, net::HttpError> probe_client(asio::any_io_executor executor, const ProbeInputs& inputs) {
    net::ClientOptions options;
    // The limit applies to each request, so a classic probe with its four requests can take up to
    // four times as long.
    options.total_timeout = inputs.timeout;
    options.environment = inputs.env;
    return net::HttpClient::build(std::move(executor), std::move(options));
}

asio::awaitable<McpServerAuth> probe_server(handle::LoopbackEndpoint endpoint, std::string key, net::HttpClient client,
                                            ProbeInputs inputs) {
    // `endpoint` is passed as a copy, because the refusal below still needs it for the URL.
    auto checked = co_await confirmed(endpoint, inputs);
    if (!checked) {
        auto url = probe_url(endpoint, key);
        co_return failed(std::move(key), std::move(url), checked.error().state, checked.error().error,
                         feedback::unix_now().seconds);
    }
    co_return co_await probe_confirmed(std::move(*checked), std::move(key), std::move(client), std::move(inputs));
}

asio::awaitable<std::vector<McpServerAuth>> probe_all(handle::LoopbackEndpoint endpoint,
                                                      std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
                                                      ProbeInputs inputs) {
    // Stamps the results made here without probing; a probe that runs takes its own time.
    const auto now = feedback::unix_now().seconds;
    if (!registry || registry->empty()) {
        McpServerAuth none;
        none.state = McpAuthState::NoServers;
        none.probed_at_unix = now;
        co_return std::vector<McpServerAuth>{std::move(none)};
    }
    std::vector<std::string> keys;
    for (const auto& [key, entry] : *registry) keys.push_back(key);
    // Makes the order of the results independent of how the registry iterates.
    std::ranges::sort(keys);

    std::vector<McpServerAuth> results(keys.size());
    const auto executor = co_await asio::this_coro::executor;
    auto client = probe_client(executor, inputs);
    if (!client) {
        // A client that cannot be built fails each key alike, so the caller still gets one result
        // per key.
        for (std::size_t i = 0; i < keys.size(); ++i)
            results[i] = failed(keys[i], probe_url(endpoint, keys[i]), McpAuthState::LocalError,
                                fmt::format("probe client build failed: {}", client.error().text()), now);
        co_return results;
    }

    // One whoami check for all keys.
    auto checked = co_await confirmed(endpoint, inputs);
    if (!checked) {
        for (std::size_t i = 0; i < keys.size(); ++i)
            results[i] = failed(keys[i], probe_url(endpoint, keys[i]), checked.error().state, checked.error().error, now);
        co_return results;
    }

    using Done = asio::experimental::concurrent_channel<void(boost::system::error_code, std::size_t, McpServerAuth)>;
    // Has room for one result per key. try_send does not wait, so with a smaller buffer a result
    // could be dropped, and the receiving loop would then wait for a message that never comes.
    auto done = std::make_shared<Done>(executor, keys.size());
    for (std::size_t i = 0; i < keys.size(); ++i) {
        auto probe = probe_confirmed(*checked, keys[i], *client, inputs);
        asio::co_spawn(executor, std::move(probe), [done, i](std::exception_ptr, McpServerAuth result) {
            done->try_send(boost::system::error_code{}, i, std::move(result));
        });
    }
    for (std::size_t n = 0; n < keys.size(); ++n) {
        // Results arrive in the order the probes finish, and the index puts each in its key's
        // slot: if the second of two keys finishes first, it still lands in results[1].
        auto [i, result] = co_await done->async_receive(asio::use_awaitable);
        results[i] = std::move(result);
    }
    co_return results;
}

}  // namespace ostrel::proxy::mcp_probe
