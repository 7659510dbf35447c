// Forwarding of authenticated host-app requests: to the gateway, to a managed MCP server of
// the registry, or to the gateway on behalf of a plugin's hook route. The bearer is the gateway
// token (or the plugin's hook token), the body is read whole before anything goes upstream, a
// gateway 401 for an old token is answered by one resend with a renewed token, and the
// response streams back chunk by chunk through usage accounting.
//
// Log target "nimbrel_ostrel::proxy::forward".
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/plugin_oauth/token.hpp"
#include "feedback/enrol.hpp"
#include "mcp_registry.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "proxy/drive_signal.hpp"
#include "proxy/forward/body.hpp"
#include "proxy/handle.hpp"
#include "proxy/state.hpp"
#include "proxy/token_cache.hpp"

namespace ostrel::proxy::forward {

inline constexpr std::string_view kTarget = "nimbrel_ostrel::proxy::forward";

// Records a hook's native session in the device enrolment's outbox for later binding.
using HookSessionRecorder =
    std::function<std::expected<void, std::string>(const feedback::enrol::Enrollment&, const NativeSession&)>;

// What forwarding uses of the serving proxy, shared by every request.
struct ForwardDeps {
    net::HttpClient upstream;
    std::shared_ptr<handle::RuntimeConfigCell> runtime;
    std::shared_ptr<TokenCache> tokens;
    std::shared_ptr<mcp_registry::McpRegistry> registry;
    std::shared_ptr<auth::plugin_oauth::token::PluginOAuthState> plugin_oauth;
    std::optional<drive_signal::Sender> drive;
    // None until the outbox exists: a track request then binds no session.
    HookSessionRecorder record_hook_session;
    // Where hook sessions are recorded, apart from the request that named them, one at a time.
    boost::asio::any_io_executor blocking;
    std::shared_ptr<HookSessionQueue> hook_sessions = std::make_shared<HookSessionQueue>();
    // Where the MCP registry cache and the feedback folder are read.
    platform::Environment env;
    // Whether the heartbeat drains native sessions into the feedback outbox; without that
    // consumer they are not collected, so the pending set never fills for nothing.
    bool collect_native_sessions = false;
};

// The production forwarding call over `deps`.
Forward make_forward(std::shared_ptr<const ForwardDeps> deps);

// Where a request goes.
struct Upstream {
    struct Gateway {
        std::string url;
    };
    struct McpServer {
        std::string url;
        std::map<std::string, std::string> headers;
    };
    struct UnknownMcpServer {
        std::string id;  // empty when the path names none
    };
    struct PluginHook {
        std::string url;
        std::string plugin_id;
    };
    struct Unavailable {
        std::string error;
    };
    std::variant<Gateway, McpServer, UnknownMcpServer, PluginHook, Unavailable> value;
};

// The server id of an MCP path: the first segment after "/mcp/", none when empty or absent.
std::optional<std::string> mcp_server_id(std::string_view path);

// The upstream of a request by its route class. An MCP id the registry lacks reloads the
// registry from its cache file once and looks again.
Upstream choose_upstream(const dispatch::RouteClass& route, std::string_view path, std::string_view uri,
                         std::string_view gateway, mcp_registry::McpRegistry& registry,
                         const platform::Environment& env);

// The gateway URL without trailing "/", then the URI's path and query ("/" without a path);
// "/otel" and below gain a "/v1" prefix.
std::string upstream_url(std::string_view gateway, std::string_view uri);

// Forwards one request; see the file comment.
boost::asio::awaitable<ForwardResult> forward_with_retry(std::shared_ptr<const ForwardDeps> deps, ForwardCall call);

}  // namespace ostrel::proxy::forward
