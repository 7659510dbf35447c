// Taking the program off this computer from the window: "remove everything" (purge) undoes
// every host integration, the scheduled sync, the sign-in and every saved setting;
// "disconnect" undoes the host integrations and scheduled work and keeps the sign-in and the
// settings. Both cancel every in-flight job first and hold no slot of their own: a second
// request while one runs starts a second job, and both report.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "gui/events.hpp"
#include "integration/uninstall.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::purge {

// PurgeRequested and DisconnectRequested, and their finished events: each handles `event` and
// gives true when it is one of them.
bool take_request(GuiApp& app, UiEvent& event);
bool take_finished(GuiApp& app, UiEvent& event);
// Whether `event` is one of those requests.
bool takes(const UiEvent& event);

// Every slot cancelled, "purge-running", then integration::uninstall::purge_device on the
// blocking pool; PurgeFinished with its leftovers.
void on_purge_requested(GuiApp& app, ui_event::PurgeRequested request);

// Every slot cancelled, "disconnect-running", then integration::uninstall::run_uninstall
// without purging; DisconnectFinished with its warnings.
void on_disconnect_requested(GuiApp& app, ui_event::DisconnectRequested request);

// What a purge left behind: the uninstall's warnings, then another account's instance found
// answering on the proxy's first port, which is left alone.
std::vector<std::string> purge_leftovers(const integration::uninstall::PurgeReport& report);

// The finished handler of both: the failure ("{failure_id}") or the leftovers
// ("removal-incomplete", joined by "; ") as an error line and {identity, internal}, else the
// success line; then the runtime-config step (on failure it has answered; stop); the state
// re-read, the setup flag cleared, the pending device action cleared on complete success
// only, tray, publication and the answer.
void finish_removal(GuiApp& app, const ReplyTo& reply_to, RemovalOutcome outcome, std::string_view success_id,
                    std::string_view failure_id);

}  // namespace ostrel::gui::handlers::purge
