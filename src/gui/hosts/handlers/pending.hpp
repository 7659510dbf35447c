// Restart of a host app from the window: quit now (on the event-loop thread), answer
// {"restarted": true}, then a job waits `reopen_delay`, reopens the app on the blocking pool
// and posts a Manual probe. A reopen that fails is a log event only ("relaunch failed", or
// "relaunch task failed" when the blocking task broke off): its request was already answered.
#pragma once

#include <chrono>

#include "gui/events.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

void on_restart_requested(GuiApp& app, host_event::RestartRequested request, std::chrono::milliseconds reopen_delay);

}  // namespace ostrel::gui::hosts::handlers
