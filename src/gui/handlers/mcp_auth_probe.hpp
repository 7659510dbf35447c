// The MCP auth probe: for every managed MCP server (or one), whether a host app going through the
// local proxy would be authenticated and which tools it offers. One probe at a time (the state's
// in-flight flag); nothing cancels it. The finished half merges the listed tools into the tool
// catalog, stores the results (an inconclusive result never replaces a conclusive one of the same
// server: the state's merge rule), refreshes the desktop-unlisted servers and settles the
// "cannot authenticate to MCP" notification (key 1).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "install/mdm/sync_tool_catalog.hpp"
#include "mcp_registry.hpp"
#include "proxy/handle.hpp"
#include "proxy/mcp_probe/probe.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::mcp_auth_probe {

inline constexpr std::uint8_t kMcpAuthNotice = 1;
// Each probe request's time limit, from sending to the end of its answer.
inline constexpr std::chrono::milliseconds kProbeTimeout = std::chrono::seconds(6);

// Span "on_mcp_auth_probe_requested" {server_id, reply_to}. A running probe answers
// {"inFlight": true}; otherwise the flag is set, "mcp.changed" reports probing and the job starts
// with the registry as it is now and the proxy's endpoint.
void on_mcp_auth_probe_requested(GuiApp& app, ui_event::McpAuthProbeRequested request,
                                 std::chrono::milliseconds timeout = kProbeTimeout);

// No server id: every server at once (one "no-servers" result for an empty registry). A server
// id: that server's result, or NotFound when the registry does not hold it.
boost::asio::awaitable<UiEvent> probe_task(JobClones clones, std::optional<std::string> server_id,
                                           std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
                                           proxy::handle::LoopbackEndpoint endpoint,
                                           proxy::mcp_probe::ProbeInputs inputs);

// Merges the results' tools into the tool catalog. On failure: WARN, the file removed and an
// activity warning, or an activity error when it cannot be removed either.
void refresh_tool_catalog(const GuiApp& app, std::span<const proxy::mcp_probe::McpServerAuth> results);

// The ids, sorted, of the servers with a tool policy that admits none of the tools the catalog
// lists for them (none listed included).
std::vector<std::string> desktop_unlisted_servers(const mcp_registry::McpRegistryTable& registry,
                                                  const ostrel::install::mdm::sync::ToolCatalog& catalog);

// Stores the outcome, settles the notification, publishes and answers.
void on_mcp_auth_probe_finished(GuiApp& app, ui_event::McpAuthProbeFinished finished);

}  // namespace ostrel::gui::handlers::mcp_auth_probe
