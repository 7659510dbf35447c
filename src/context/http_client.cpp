/*
 * Builds the shared client in up to three steps, each taken only when the one before fails: the
 * full settings, a reduced set, and last a client made from the second build's error. The caller
 * gets a client either way and has no error to handle.
 */
#include "context/http_client.hpp"

#include <chrono>
#include <map>
#include <memory>
#include <string>

#include "gateway/resolver.hpp"
#include "obs/event.hpp"

namespace ostrel::context {

using namespace std::chrono_literals;

net::ClientOptions http_client_options(boost::asio::any_io_executor blocking, platform::Environment environment) {
    net::ClientOptions options;
    options.connect_timeout = 10s;
    options.total_timeout = 30s;
    options.max_idle_connections = 8;
    options.resolver = std::make_shared<gateway::Ipv4FirstResolver>(std::move(blocking));
    options.environment = std::move(environment);
    return options;
}

net::HttpClient build_http_client(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking,
                                  const platform::Environment& environment) {
    // `runtime` is copied because the second attempt may need it; `blocking` can be moved away, as
    // the fallback sets no resolver.
    auto configured = net::HttpClient::build(runtime, http_client_options(std::move(blocking), environment));
    if (configured) return std::move(*configured);
    LOG_WARN("nimbrel_ostrel::context", "http client set-up failed", {"error", configured.error().text()});

    net::ClientOptions fallback;
    fallback.connect_timeout = 10s;
    fallback.total_timeout = 30s;
    // Only the proxy variables: SSL_CERT_FILE is what a build can fail on.
    std::map<std::string, std::string, std::less<>> proxies;
    for (const auto* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
                             "no_proxy", "NO_PROXY"}) {
        // An unset variable is left out rather than stored empty. Both spellings are copied as
        // separate keys, so one never replaces the other.
        if (auto value = environment.get(name)) proxies.emplace(name, std::move(*value));
    }
    fallback.environment = platform::Environment(std::move(proxies));
    auto plain = net::HttpClient::build(std::move(runtime), fallback);
    if (plain) return std::move(*plain);
    return net::HttpClient::unavailable(std::move(plain).error(), std::move(fallback));
}

}  // namespace ostrel::context
