// The automatic update the event loop starts on its own (at most every 6 hours, at once after a
// resume; the loop's gate grants the ticket): it checks quietly and stages a newer release for
// the next start. It never relaunches and never announces "up to date"; its outcomes go through
// the update handlers' finished events, without a reply target and marked automatic.
#pragma once

#include <memory>

#include <boost/asio/awaitable.hpp>

#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "update/automatic.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::auto_update {

// Starts the supervised job holding `ticket` until it ends.
void start_auto_update(GuiApp& app, ostrel::update::automatic::RunTicket ticket);

// The update authentication, then the automatic check (writability probe, release check). Not
// newer or a failure: UpdateCheckFinished {current or the error, automatic}. Newer:
// UpdateCheckFinished {available, automatic} posted, the release staged where the ticket's guard
// places it, and UpdateInstallFinished {InstalledUpdate or the error} without a reply target.
boost::asio::awaitable<UiEvent> auto_update_task(JobClones clones,
                                                 std::shared_ptr<ostrel::update::automatic::RunTicket> ticket);

}  // namespace ostrel::gui::handlers::auto_update
