// The MCP probe: for each managed MCP server, the handshake a host app would do, sent through
// the local proxy's "/mcp/{route key}" route with the loopback secret. It first asks
// "server/discover" of the stateless revision; a server listing that revision is asked
// "tools/list" directly, any other gets the classic "initialize" session handshake. Every
// failure becomes a result; nothing here fails.
//
// The secret goes only to a port confirmed to be this install's proxy; an unconfirmed port is
// asked the whoami probe first.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "mcp_registry.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "proxy/mcp_probe.hpp"

namespace ostrel::proxy::mcp_probe {

struct ProbeInputs {
    // Whose proxy an unconfirmed port must be.
    std::string install_id;
    // Where the secret file is read; the probe client's environment.
    platform::Environment env;
    // The whoami probe runs here.
    boost::asio::any_io_executor blocking;
    // Each request from sending to the end of its answer.
    std::chrono::milliseconds timeout = std::chrono::seconds(6);
};

// "http://127.0.0.1:{port}/mcp/{key}"
std::string probe_url(const handle::LoopbackEndpoint& endpoint, std::string_view key);

// The probe's HTTP client (request time-out from `inputs`).
std::expected<net::HttpClient, net::HttpError> probe_client(boost::asio::any_io_executor executor,
                                                            const ProbeInputs& inputs);

// One result per route key of `registry`, in byte order of the keys, all probed at once; one
// "no-servers" result when it is empty.
boost::asio::awaitable<std::vector<McpServerAuth>> probe_all(handle::LoopbackEndpoint endpoint,
                                                             std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
                                                             ProbeInputs inputs);

// The probe of one route key.
boost::asio::awaitable<McpServerAuth> probe_server(handle::LoopbackEndpoint endpoint, std::string key,
                                                   net::HttpClient client, ProbeInputs inputs);

}  // namespace ostrel::proxy::mcp_probe
