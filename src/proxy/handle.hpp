// The proxy as the rest of the process sees it. Every process that builds the application
// context holds one ProxyHandle: an owner process (the GUI, the "gui" and "proxy" commands)
// gets it from `serve`, which probes each candidate port with the whoami probe before binding
// so that an install never takes a port another install serves and never runs two proxies;
// every other process gets it from `attach_recorded`, which only looks up the port its
// install recorded. The role never changes for the life of the process.
//
// Start-up faults go to the list the caller passes: "config", "loopback secret", "proxy port
// file", "proxy port".
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <fmt/format.h>

#include "config/file_error.hpp"
#include "context/startup_fault.hpp"
#include "feedback/activity_log.hpp"
#include "io/error.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "auth/plugin_oauth/token.hpp"
#include "mcp_registry.hpp"
#include "proxy/background.hpp"
#include "proxy/bind.hpp"
#include "proxy/drive_signal.hpp"
#include "proxy/server.hpp"
#include "proxy/token_cache.hpp"

namespace ostrel::proxy::handle {

// What the context hands the proxy; kept unchanged by the handle.
struct ProxyInputs {
    std::string install_id;
    feedback::ActivityLog activity;
    boost::asio::any_io_executor executor;
    boost::asio::any_io_executor blocking;
    // The shared gateway client, for the token source; none: the server's upstream client.
    std::optional<net::HttpClient> http;
    // Resolver, proxies and CA of the server's two clients.
    net::ClientOptions client_base;
    platform::Environment env;
    // Replaces the forwarding of authenticated requests (tests); none: forwarding to the
    // gateway and the managed MCP servers over the server's upstream client.
    server::ForwardFactory make_forward;
    // What that forwarding shares with the rest of the process; each made here when absent.
    std::shared_ptr<mcp_registry::McpRegistry> mcp_registry;
    std::shared_ptr<auth::plugin_oauth::token::PluginOAuthState> plugin_oauth;
    // Where hook forwarding tells the drive loop of files agents wrote; none: nowhere.
    std::optional<drive_signal::Sender> drive_signals;
    bind::PortRange ports;
    server::DrainOptions drain;
    // What the heartbeat hands to the self-update and the feedback outbox, and the timings
    // of the heartbeat and the event stream.
    background::Neighbours neighbours;
    background::Timings timings;
};

// The gateway in force, read lock-free by forwarding, the heartbeat and the event stream.
struct RuntimeConfig {
    std::shared_ptr<const std::string> gateway;
};

// One swappable RuntimeConfig shared by every holder.
class RuntimeConfigCell {
public:
    explicit RuntimeConfigCell(RuntimeConfig initial)
        : value_(std::make_shared<const RuntimeConfig>(std::move(initial))) {}
    std::shared_ptr<const RuntimeConfig> load() const { return value_.load(); }
    void store(RuntimeConfig next) { value_.store(std::make_shared<const RuntimeConfig>(std::move(next))); }

private:
    std::atomic<std::shared_ptr<const RuntimeConfig>> value_;
};

struct ProxyServeError {
    // "config unreadable; refusing to serve against defaults: {error}"
    struct Config {
        std::string error;
    };
    // "loopback secret: {error}"
    struct LoopbackSecret {
        std::string error;
    };
    // "no candidate port could be bound (tried [p1, p2]): {last_error}"
    struct Bind {
        std::vector<std::uint16_t> tried;
        std::string last_error;
    };
    // "proxy server start: {error}"
    struct Server {
        std::string error;
    };
    std::variant<Config, LoopbackSecret, Bind, Server> value;

    std::string text() const;
};

// Where host apps reach the proxy. The port is confirmed when this process bound it or the
// whoami probe found this install's own proxy there; only then may the secret be sent to it.
struct LoopbackEndpoint {
    std::uint16_t port = 48217;
    std::optional<std::string> secret;
    bool confirmed = false;

    // "http://127.0.0.1:{port}"
    std::string base_url() const;
    // The held secret, else the one on file (never minted).
    std::expected<std::string, io::Error> load_secret(const platform::Environment& env = {}) const;
};

struct Failed {
    ProxyServeError error;
};
struct Serving {
    server::ServedProxy proxy;
};
struct Attached {};
struct AlreadyRunning {
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string config_dir;
};
using ProxyRole = std::variant<Failed, Serving, Attached, AlreadyRunning>;

// "Failed", "Serving", "Attached", "AlreadyRunning".
std::string_view role_name(const ProxyRole& role);

struct ProxyHandle {
    ProxyRole role;
    LoopbackEndpoint loopback;
    ProxyInputs inputs;
    std::shared_ptr<RuntimeConfigCell> runtime;
    // Present only while serving.
    std::shared_ptr<TokenCache> token_cache;
    std::optional<std::string> session_id;

    bool serving() const { return std::holds_alternative<Serving>(role); }
    const server::ServedProxy* served() const;
};

using Faults = std::vector<context::StartupFault>;

// Becomes the process that serves this install's proxy, or learns why not (the role says).
ProxyHandle serve(ProxyInputs inputs, Faults& faults);

// Looks up the port this install's serving process recorded; never serves.
ProxyHandle attach_recorded(ProxyInputs inputs, Faults& faults);

// Re-reads the gateway in force and swaps it in for every holder; a serving proxy also drops
// its cached token (as a task of its own).
std::expected<void, config::ConfigFileError> swap_runtime_config(const ProxyHandle& handle);

}  // namespace ostrel::proxy::handle

// "LoopbackEndpoint { port: 48217, secret: <redacted>, confirmed: true }" (secret: none
// without one): a secret is never printed.
template <>
struct fmt::formatter<ostrel::proxy::handle::LoopbackEndpoint> : fmt::formatter<std::string_view> {
    auto format(const ostrel::proxy::handle::LoopbackEndpoint& loopback, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "LoopbackEndpoint {{ port: {}, secret: {}, confirmed: {} }}", loopback.port,
                              loopback.secret ? "<redacted>" : "none", loopback.confirmed);
    }
};

// "ProxyHandle { role: Serving, loopback: LoopbackEndpoint { .. } }"
template <>
struct fmt::formatter<ostrel::proxy::handle::ProxyHandle> : fmt::formatter<std::string_view> {
    auto format(const ostrel::proxy::handle::ProxyHandle& handle, fmt::format_context& ctx) const {
        return fmt::format_to(ctx.out(), "ProxyHandle {{ role: {}, loopback: {} }}",
                              ostrel::proxy::handle::role_name(handle.role), handle.loopback);
    }
};
