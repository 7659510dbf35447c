// The dispatcher: every UI event is handled to completion here, on the loop's thread, through
// a fixed chain: the inline cases (settings window, device action, configuration folder,
// application reveal, window focus), the request handlers, the finished-work handlers, then the
// second set of inline cases (state refresh, sync progress, quit, agent actions, personal keys,
// host events, statistics tick, cancel, page events and IPC requests). An event nobody takes is
// dropped with WARN "ui event without a dispatcher" {event}.
//
// The handlers of the GUI commands plug into one table, `Handlers`. An empty entry behaves as
// the chain does when nobody takes an event: request/finished give the event back; the IPC
// entry answers "unknown command: {cmd}" (internal, not_found); no view means no publication;
// no row builder sends "host.changed" with null; without host resolution an agent action
// answers {host, internal, "{command}: not available in this build"}; no watcher or update
// job starts; no drive feed means the drive status never changes; no tray, no window. The
// timer pass posts no gateway probe or automatic sync without request handlers that carry them
// out (`takes_request`), and no host or proxy probe without host handlers: nobody would take
// them, and the pass that follows every batch would post them again at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gui/error.hpp"
#include "gui/events.hpp"
#include "gui/ipc_runtime.hpp"
#include "gui/payload.hpp"
#include "gui/state.hpp"
#include "integration/host_app.hpp"
#include "proxy/token_cache.hpp"
#include "update/automatic.hpp"

namespace ostrel::gui {
class GuiApp;
class Tray;
class DriveFeed;
}  // namespace ostrel::gui

namespace ostrel::gui::dispatch {

struct Handlers {
    using Chain = std::function<std::optional<UiEvent>(GuiApp&, UiEvent)>;
    // gui::handlers::handle_request and handle_finished: the event back when it is not theirs.
    Chain handle_request;
    Chain handle_finished;
    // Whether handle_request carries out a request's work rather than answering that it is not
    // in this build; the timer pass posts only such requests. None: every request is.
    std::function<bool(const UiEvent&)> takes_request;
    // The IPC command table: answers now, with an error, or defers.
    std::function<ipc_runtime::DispatchResult(GuiApp&, std::uint64_t mount, std::uint64_t id, const std::string& cmd,
                                              const json::Value& args)>
        dispatch_ipc;
    // The page's state view of a snapshot, for "state.changed".
    std::function<payload::StatePayload(GuiApp&, const state::AppState&)> state_view;
    // A host's row for "host.changed"; none when the kind has none.
    std::function<std::optional<payload::HostEntryPayload>(GuiApp&, HostKind)> host_row;
    // Resolves the host of an agent action ("remove", "show config file", "open"): its adapter,
    // or null once it has answered the request itself.
    std::function<const integration::HostApp*(GuiApp&, HostKind, std::string_view verb, const ReplyTo&)> refresh_host;
    // Whether Claude Code's settings files already hold the gateway values.
    std::function<bool(GuiApp&)> claude_code_reapplied;
    // The host handlers.
    std::function<void(GuiApp&, HostEvent)> handle_host;
    // The supervised sign-in watcher over the serving proxy's token cache (its latch).
    std::function<void(GuiApp&, std::shared_ptr<proxy::TokenCache>)> start_sign_in_watcher;
    // The supervised automatic-update job with the gate's grant.
    std::function<void(GuiApp&, update::automatic::RunTicket)> start_auto_update;
    // Opens or shows the settings window.
    std::function<void(GuiApp&)> open_settings;
    // The onboarding steps of "setup.complete" and of the first-use run's start.
    std::function<void(GuiApp&)> setup_complete;
    std::function<void(GuiApp&)> first_run_start;
    // Ends the first-use run; none: the run is ended as failed.
    std::function<void(GuiApp&, bool success)> finish_first_use;
    // The tray from a snapshot.
    std::function<std::expected<std::unique_ptr<Tray>, GuiError>(GuiApp&, const state::AppState&)> build_tray;
    // The drive status feed.
    std::function<std::unique_ptr<DriveFeed>(GuiApp&)> drive_feed;
};

// The table of this build: the handler entries its modules provide.
Handlers program_handlers();

// Handles one event (INFO span "gui_dispatch", TRACE "ui dispatch" {event}).
void gui_dispatch(GuiApp& app, UiEvent event);

// Writes Claude Code's gateway routing into its settings file; on success the line
// "[claude-code] {detail}", else the host's name and the error's text for the caller to report.
struct EnrolFailure {
    std::string host;
    std::string error;
};
std::expected<void, EnrolFailure> enrol_claude_code(GuiApp& app);

}  // namespace ostrel::gui::dispatch
