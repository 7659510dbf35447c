// The process's shared HTTP client, built once while the application context is built and
// handed to every gateway caller (copies of the handle share it).
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include "net/client.hpp"
#include "platform/environment.hpp"

namespace ostrel::context {

// Connect 10 s, total 30 s per request, at most 8 idle connections kept, names resolved by
// gateway::Ipv4FirstResolver on `blocking`; proxies and SSL_CERT_FILE from `environment`.
net::ClientOptions http_client_options(boost::asio::any_io_executor blocking, platform::Environment environment);

// The client with those settings on `runtime`. When it cannot be built, logs WARN "http
// client set-up failed" with the error and builds one with libcurl's defaults (its own
// resolver and CA store, the proxy variables still honoured) but the same time-outs, since a
// client without them can wait forever; when even that fails, every request fails with the
// error.
net::HttpClient build_http_client(boost::asio::any_io_executor runtime, boost::asio::any_io_executor blocking,
                                  const platform::Environment& environment = {});

}  // namespace ostrel::context
