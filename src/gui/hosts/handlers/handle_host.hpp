// The host events of the GUI, each taken on the event-loop thread: the page's agent actions
// (restart, re-verify, model filter, on/off for the account, proxy probe), the timers' probes
// and the repairs the program starts by itself. A request does its short part and starts at
// most one job; the job's finished event records the outcome, pushes page events and answers.
#pragma once

#include <chrono>

#include "gui/events.hpp"
#include "sysproc.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

struct HostOptions {
    // Between a restart's quit and the reopen.
    std::chrono::milliseconds reopen_delay{2000};
    // Whether this process has administrator rights: a registry profile installed without them
    // is announced with the approval prompt it may raise.
    bool (*elevated)() = sysproc::is_elevated;
};

void handle_host(GuiApp& app, HostEvent event, HostOptions options);

}  // namespace ostrel::gui::hosts::handlers
