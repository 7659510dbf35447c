// The account page's profile: who is signed in, the gateway's profile for them and their usage,
// gathered by one job per request and answered to the asking page only; nothing is stored in
// the UI state. The job never signs in or mints a token: without a cached gateway token of more
// than 30 seconds' life it answers "not authenticated", quietly (no "error" event, no activity
// line), since the page asks before anyone has signed in.
#pragma once

#include <chrono>
#include <functional>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "gateway/identity/records.hpp"
#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/payload.hpp"
#include "gui/state.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::profile {

// The wall clock the cached token's remaining life is judged on.
using WallNow = std::function<std::chrono::system_clock::time_point()>;

// Span "on_profile_fetch_requested" {reply_to}; starts the job over a snapshot taken now. Each
// request runs its own job.
void on_profile_fetch_requested(GuiApp& app, ui_event::ProfileFetchRequested request);
void start_fetch(GuiApp& app, ReplyTo reply_to, WallNow now = std::chrono::system_clock::now);

// Configuration (ConfigRead), the cached token (a cache failure: Profile "credential cache";
// none: NotAuthenticated), whoami with it (a failure only degrades the identity: WARN), the
// profile (ProfileFetch), the usage (Gateway); ProfileFetchFinished with the ProfileView's JSON.
boost::asio::awaitable<UiEvent> fetch_task(state::AppState snapshot, JobClones clones, WallNow now);

// Each field from whoami where it has one, else from the snapshot's verified identity and
// cached token; null (empty for roles and extra) where neither has it.
payload::ProfileIdentity profile_identity(const state::AppState& snapshot,
                                          const std::optional<gateway::identity::WhoamiResponse>& whoami);

// Success: the view to the page. NotAuthenticated: DEBUG and, with a reply target, the quiet
// {identity, internal, "not authenticated"}. Anything else: ERROR "profile fetch failed", the
// activity error "profile fetch failed: {message}", the "error" event and the reply.
void on_profile_fetch_finished(GuiApp& app, ui_event::ProfileFetchFinished finished);

}  // namespace ostrel::gui::handlers::profile
