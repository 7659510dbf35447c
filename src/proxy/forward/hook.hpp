// Hook forwarding: plugins report their hook events through "/api/public/hooks/..." with
// their plugin id in the query. Only that plugin's own hook token may drive its route; the
// upstream bearer is the plugin's hook token; the tracking path also signals the drive loop,
// attaches the device's evidence and records the host app's session for binding.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "feedback/error.hpp"
#include "net/headers.hpp"
#include "proxy/dispatch/route.hpp"
#include "proxy/error.hpp"
#include "proxy/forward.hpp"
#include "proxy/message.hpp"

namespace ostrel::proxy::forward::hook {

inline constexpr std::string_view kTrackPath = "/api/public/hooks/track";

// Only the hook token of `plugin_id` passes; anything else is the out-of-scope error.
std::expected<void, ProxyError> check_hook_scope(const dispatch::CallerCredential& credential,
                                                 std::string_view plugin_id);

// The plugin's hook token (cached with more than 300 s left, else minted); a failure is
// "authentication unavailable: hook token mint for {plugin}: {error}".
boost::asio::awaitable<std::expected<std::string, ProxyError>> hook_bearer(const ForwardDeps& deps,
                                                                           std::string gateway,
                                                                           std::string gateway_token,
                                                                           std::string plugin_id);

// The file a "PostToolUse" event wrote: tool_input.file_path, else tool_input.path.
std::optional<std::string> drive_path_of_hook(std::string_view body);

// Removes both evidence headers, then with a known host id and an enrolment for `gateway`
// sets "x-nimbrel-device-credential" and "x-nimbrel-host" (the host's consumer name).
std::expected<void, feedback::FeedbackError> add_device_evidence(std::string_view gateway,
                                                                 std::optional<std::string_view> host_id,
                                                                 net::Headers& upstream,
                                                                 const platform::Environment& env);

// The tracking path's extras: drive signal, device evidence (a missing enrolment is no
// error; any other failure is "authentication unavailable: Device evidence authentication
// unavailable"), and the session binding. The device credential is the gateway's alone: it is
// attached only when `upstream_url` lies on the gateway's origin.
std::expected<void, ProxyError> track_extras(const ForwardDeps& deps, std::string_view gateway,
                                             std::string_view upstream_url, const http::fields& client_headers,
                                             const RequestBody& body, net::Headers& upstream);

}  // namespace ostrel::proxy::forward::hook
