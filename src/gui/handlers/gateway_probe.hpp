// The gateway probe: whether the configured gateway answers and how fast, who the current
// bearer token names, and the profile's inference catalog, in one job that the "gateway probe"
// in-flight slot admits once at a time. The finished half stores the outcome, settles the
// "cannot reach the gateway" (key 0) and "session expires soon" (key 2) notifications and
// answers the page. No token ever leaves the job: only the claims decoded from it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include <boost/asio/awaitable.hpp>

#include "context.hpp"
#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/state.hpp"
#include "json/strict.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers {

// Swaps the gateway in force into the proxy. On failure: the activity error, the request
// answered (or, without a target, the page event "error") with {internal, internal, text},
// and false; callers then stop their success path.
bool apply_runtime_config(GuiApp& app, ReplyTo reply_to);

}  // namespace ostrel::gui::handlers

namespace ostrel::gui::handlers::gateway_probe {

inline constexpr std::uint8_t kUnreachableNotice = 0;
inline constexpr std::uint8_t kSessionExpiringNotice = 2;
// A session with this many seconds left or fewer asks for a new sign-in.
inline constexpr std::int64_t kExpiryWarningSeconds = 86'400;

// The clock the health request is timed on.
using MonotonicNow = std::function<std::chrono::steady_clock::time_point()>;

// Span "on_gateway_probe_requested" {reply_to}. A running probe answers {"inFlight": true};
// otherwise the status shows Probing (the previous one kept aside) and the probe starts.
void on_gateway_probe_requested(GuiApp& app, ui_event::GatewayProbeRequested request);

// Starts the job unless a probe runs already (then nothing at all). The direct starts after a
// sign-in or a gateway change use it without marking the status Probing.
void start_probe(GuiApp& app, ReplyTo reply_to, MonotonicNow clock = std::chrono::steady_clock::now);

// Races the slot's cancellation against probe_gateway's completion, in a random order; a
// cancelled probe's outcome is dropped. GatewayProbeFinished without an outcome when cancelled.
boost::asio::awaitable<UiEvent> probe_task(JobClones clones, bool latched, MonotonicNow clock);

// Health, credential and catalog against the gateway in force. With `latched` the token is
// minted past the credential cache.
boost::asio::awaitable<state::GatewayProbeOutcome> probe_gateway(std::shared_ptr<context::OstrelContext> context,
                                                                 bool latched, MonotonicNow clock);

// Whole seconds × 1000 plus the nanoseconds' whole milliseconds, saturating.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed);

// Stores the outcome (or restores the status when cancelled or superseded), settles the
// notifications, publishes and answers.
void on_gateway_probe_finished(GuiApp& app, ui_event::GatewayProbeFinished finished);

// {"email", "user_id", "tenant_id", "exp_unix"}, null for each absent field.
json::Value identity_object(const state::VerifiedIdentity& identity);

}  // namespace ostrel::gui::handlers::gateway_probe
