// One sync of the signed manifest from the GUI: the page's "sync", the tray, the automatic sync
// after start, the sign-in handlers and the queued follow-up all post SyncRequested. Only one
// runs at a time: while it runs, the page is refused at once {marketplace, conflict, "sync
// already in flight"} (no "error" event) and every other source is queued, several collapsing
// into one that starts after the running sync ends (finished.hpp).
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gui/emit/sink.hpp"
#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "sync/options.hpp"
#include "sync/progress.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::sync {

// Span "on_sync_requested" {reply_to}. Starting: the run's sync-started flag, `sync_in_flight`,
// info "Sync started…", tray, "sync.progress" phase "started", a fresh sync-slot token, the
// progress forwarder installed in the context (replacing any earlier one), then sync_task.
void on_sync_requested(GuiApp& app, ui_event::SyncRequested request);

// The attempt's options: never unsigned or replay-forced; first-use trust exactly when no trust
// record exists for the gateway in force; a fresh manifest exactly when the page asked.
ostrel::sync::SyncOptions attempt_options(std::shared_ptr<tasks::CancelToken> token, bool trust_recorded,
                                          bool page_asked);

// Runs the attempt (with its stale retry) and gives SyncFinished: the summary, GuiError::Cancelled
// for the engine's cancellation, else GuiError::Sync. Empties the progress slot before it ends.
boost::asio::awaitable<UiEvent> sync_task(JobClones clones);

// The progress callback: posts SyncStep with a copy of `step`.
void post_sync_step(const emit::UiSink& sink, const ostrel::sync::SyncProgress& step);

}  // namespace ostrel::gui::handlers::sync
