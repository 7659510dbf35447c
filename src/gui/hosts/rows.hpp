// The Agents tab's rows: one `HostEntryPayload` per host app, built from a snapshot of the GUI
// state (probe snapshot, probe-in-flight mark, marker, last generated profile, model filter,
// inference catalog, proxy health, last sync), with the row's health record and its verdict;
// the proxy's health view; and whether the last sync needs the user's attention.
//
// Rows never fail: what cannot be read is left empty or null (a malformed "inferenceModels"
// value is carried as the row's inference_models_error).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "gui/command/agents.hpp"
#include "gui/payload.hpp"
#include "gui/state.hpp"
#include "integration/enrol/claude_code.hpp"
#include "integration/host_app.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts {

using models::HostKind;

// What rows read besides the state snapshot: the adapter catalogue, Claude Desktop's Cowork
// sessions (under `env`), and whether Claude Code's settings files route it through this
// installation's proxy at `proxy_base_url`.
struct RowSources {
    std::vector<const integration::HostApp*> adapters;
    platform::Environment env;
    integration::enrol::claude_code::Surroundings claude;
    std::optional<std::string> proxy_base_url;
};

// The app's catalogue and environment, Claude Code's settings of this user and the machine,
// and the app's loopback proxy.
RowSources row_sources(const GuiApp& app);

// The models part of a row: the host's protocols (its model filter, else the default), the
// catalog providers that speak one of them, and what those offer.
struct RowModels {
    std::vector<std::string> compatible_models;       // of configured providers, each once, catalog order
    std::vector<std::string> unconfigured_providers;  // provider names
    // Unconfigured providers that take a personal key: one per credential, named by display
    // name, else by credential. For the verdict only.
    std::vector<std::string> personal_key_providers;
    std::vector<std::string> model_protocols;
    bool model_protocols_overridden = false;
    bool models_checked = false;               // the catalog holds a provider
    bool compatible_models_available = false;  // a configured matching provider lists a model
};
RowModels row_models(const state::AppState& state, HostKind kind);

// The health record of one probe snapshot. "inferenceModels" in the profile keys is read as a
// JSON array of strings; anything else gives no models and "inferenceModels is not a JSON
// array: {reader's error}".
payload::HostHealthPayload health_payload(const integration::HostAppSnapshot& snapshot);

// The proxy health, its verdict (tone by state: unknown "unknown", unconfigured "warn",
// listening "ok", refused, timeout and http-error "err") and whether it is listening.
payload::ProxyHealthPayload proxy_health_view(const proxy_probe::http::ProxyHealth& health);

// A last sync summary that lists malformed plugins, or holds a failure no adapter accepts
// (matches_pending: only Claude Desktop's, for its own failures that need elevation).
bool last_sync_needs_attention(const state::AppState& state, const std::vector<const integration::HostApp*>& adapters);

// The verdict of an adapter host and of a sync-only host.
command::agents::AgentVerdict adapter_verdict(const state::AppState& state, const integration::HostApp& adapter,
                                              const RowSources& sources);
command::agents::AgentVerdict governed_verdict(const state::AppState& state, HostKind kind, const RowSources& sources);

payload::HostEntryPayload adapter_row(const state::AppState& state, const integration::HostApp& adapter,
                                      const RowSources& sources);
// None when `kind` has no sync-only descriptor.
std::optional<payload::HostEntryPayload> governed_row(const state::AppState& state, HostKind kind,
                                                      const RowSources& sources);
// The adapter row of a catalogue adapter, else the sync-only row, else none.
std::optional<payload::HostEntryPayload> host_row(const state::AppState& state, HostKind kind,
                                                  const RowSources& sources);
// host_row over a fresh snapshot of the app's state: the row of "host.changed".
std::optional<payload::HostEntryPayload> app_host_row(GuiApp& app, HostKind kind);

// Every catalogue adapter in catalogue order, then every offered sync-only descriptor.
std::vector<std::pair<HostKind, command::agents::AgentVerdict>> all_host_verdicts(const state::AppState& state,
                                                                                  const RowSources& sources);

}  // namespace ostrel::gui::hosts
