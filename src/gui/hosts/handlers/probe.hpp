// The host and proxy probes of the GUI. A host probe runs the adapter's probe on the blocking
// pool under a per-host sequence number: only the result of the last probe begun is stored, an
// older one is discarded and answered {"superseded": true}. A Tick probe (the timers) is refused
// while one of the host runs; a Manual one never is. A stored result updates the row and may
// post a sync (a Cowork session appeared), start the host's one unattended repair of this run
// (stale profile, signed in, outside first use) or move the first-use flow on. The proxy probe
// is one at a time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "gui/events.hpp"
#include "gui/state.hpp"
#include "integration/host_app.hpp"
#include "proxy/handle.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

void on_probe_requested(GuiApp& app, host_event::ProbeRequested request);
void on_probe_failed(GuiApp& app, host_event::ProbeFailed failed);
void on_probe_finished(GuiApp& app, host_event::ProbeFinished finished);
void on_proxy_probe_requested(GuiApp& app, host_event::ProxyProbeRequested request);
void on_proxy_probe_finished(GuiApp& app, host_event::ProxyProbeFinished finished);

// The app's adapter of `kind`; none for a host without one.
const integration::HostApp* adapter_of(const GuiApp& app, HostKind kind);

// "{profile part}, {process part}"; a proxy-port staleness names `proxy_port`, where the proxy
// is now.
std::string probe_summary(const integration::HostAppSnapshot& snapshot, std::uint16_t proxy_port);

// What the state's marker rule reads of a snapshot: process 1 running, 2 unknown, 0 not
// running; the profile present unless absent.
state::ProbeFacts marker_facts(const integration::HostAppSnapshot& snapshot);

// The proxy this installation serves or found on its recorded port, else the first snapshot
// (host order) with a non-empty "inferenceGatewayBaseUrl"; none: unconfigured.
std::optional<std::string> proxy_probe_url(const proxy::handle::ProxyHandle& proxy, const state::AppState& state);

}  // namespace ostrel::gui::hosts::handlers
