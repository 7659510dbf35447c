// A host app's profile repaired from the window: generated into a file the user can inspect,
// then that very file installed. The first-use run takes the same two steps by itself.
//
// Generate: the row refreshed ("repair"), "Generating profile for {name}…", then a job that
// refreshes the managed MCP registry first for a host reading it, builds the re-apply context
// and calls the adapter. The outcome is logged ("[{id}] profile written: {path} ({bytes} bytes)"
// or "[{id}] profile generation failed: {error}"), a success becomes the host's last generated
// profile and is answered {"path", "bytes"}.
//
// Install: the path must be the last generated one, byte for byte; the adapter installs it on
// the blocking pool. A declined or failed approval, or a permission denial, answers
// elevation_required; a host reading the managed MCP registry is probed again in the job, and a
// managed server list that still differs is the failure `describe_mcp_mismatch` names. Every
// install outcome ends in a Manual probe.
//
// The generated file carries the host's token: only its path and size are ever logged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "gui/events.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

void on_profile_generate_requested(GuiApp& app, host_event::ProfileGenerateRequested request);
void on_profile_generate_finished(GuiApp& app, host_event::ProfileGenerateFinished finished);
// `elevated`: whether this process has administrator rights.
void on_profile_install_requested(GuiApp& app, host_event::ProfileInstallRequested request, bool elevated);
void on_profile_install_finished(GuiApp& app, host_event::ProfileInstallFinished finished);

// "[{id}] the profile was written, but the installed managed MCP server list still differs from
// the {granted} server(s) the gateway grants; the write did not reach the policy {name} reads"
std::string describe_mcp_mismatch(std::string_view host_id, std::string_view display_name, std::uint64_t granted);

}  // namespace ostrel::gui::hosts::handlers
