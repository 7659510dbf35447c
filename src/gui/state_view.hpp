// The page's one flat picture of the GUI state, `StatePayload`, and the drive card's
// `DriveStatusPayload`: most keys copied from a state snapshot, the tones and verdict codes the
// page words its status by derived here. Everything is pure over private copies: no lock, no
// input or output, no failure.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

#include "brand.hpp"
#include "drive/status.hpp"
#include "gui/command/agents.hpp"
#include "gui/hosts/rows.hpp"
#include "gui/payload.hpp"
#include "gui/state.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::command::general {

// What the view reads besides the snapshot.
struct ViewSources {
    hosts::RowSources rows;
    payload::ProxyStatsPayload proxy_stats;
    const brand::Brand* brand = nullptr;  // null: the record in force
};

// The serving proxy's traffic counters; zeros when this process serves none.
payload::ProxyStatsPayload proxy_stats(const context::OstrelContext& context);

// Reachable: signed-in when the verified identity names the user, else token-rejected with a
// credential error or a PAT, else signed-out. Unreachable: gateway-unreachable. Unknown or
// probing: verifying with a PAT, else signed-out.
payload::Verdict<payload::IdentityCode> identity_verdict(const state::AppState& state);

// The first rule that applies: syncing, offline, needs-sign-in, needs-approval (a verdict's
// first action asks for approval), degraded (the last sync needs attention), synced / ready.
payload::Verdict<payload::OverallCode> overall_verdict(const state::AppState& state,
                                                       const std::vector<agents::AgentVerdict>& verdicts,
                                                       bool last_sync_needs_attention);

// The worst tone of the signals present (validation, catalog, faults, malformed plugins, last
// sync, agent verdicts, sync warnings); none: (unknown, "not-checked").
payload::Verdict<payload::HealthCode> health_verdict(const state::AppState& state,
                                                     const std::vector<agents::AgentVerdict>& verdicts,
                                                     bool last_sync_needs_attention);

// (code, worst line tone) of a validation report's lines; ok without lines.
std::pair<payload::ValidationCode, payload::Tone> severity_tone(const std::vector<payload::CheckLinePayload>& lines);

// The catalog as the page lists it: providers naming a client, each model under its first row
// only; total over configured rows; the desktop models of configured "claude" rows.
payload::InferenceCatalogPayload inference_catalog_payload(const state::GatewayProbeRecord& record);

payload::StatePayload state_view(const state::AppState& state, const ViewSources& sources);
// The app's adapters, environment, proxy counters and the registered brand record.
payload::StatePayload state_view(GuiApp& app, const state::AppState& state);

// off (not enabled), error, conflicts, pending (uploads or no completed pass), synced; counts
// that do not fit 32 bits are 4294967295.
payload::DriveStatusPayload drive_status_payload(const drive::status::DriveStatus& status);

}  // namespace ostrel::gui::command::general
