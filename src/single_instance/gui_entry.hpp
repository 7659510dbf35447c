// Where the command line hands over in GUI mode: one GUI instance per session.
//
// The first start claims the singleton and runs the GUI; a second start asks the running
// instance (through its running-instance record) to bring its window to the front and exits.
//
// Exit codes and reports (stdio::warn_to_log):
//   - web runtime missing: 1 (the check informs the user);
//   - the claim failed: "gui: singleton check failed: {claim}; refusing to start a second
//     instance blind", 70;
//   - claimed: the GUI's code, or 1 with "clear ostrel sidecar: {error}" when its record
//     cannot be removed afterwards;
//   - held elsewhere and the focus request answered 204: "gui: another ostrel instance is
//     already running; focused its window", 0;
//   - held elsewhere and no answer: the record read (if any) is removed as stale ("remove stale
//     ostrel sidecar: {error}" when that fails), "gui: another ostrel instance holds the lock
//     but did not answer the focus request; exiting", then the alert "{display_name} is already
//     running" / "It is not responding, so its window could not be opened. Quit it from the
//     menu bar, then try again.", 1.
// An unreadable record logs WARN "running-instance sidecar unreadable" and an invalid one WARN
// "running-instance sidecar malformed" (target "nimbrel_ostrel::single_instance", fields
// `path` and `error`); both count as no record, and an invalid one is left in place.
#pragma once

#include <functional>

#include "brand.hpp"
#include "platform/environment.hpp"
#include "user_alert.hpp"

namespace ostrel::single_instance {

// What the entry takes from the GUI.
struct GuiParts {
    // Whether the embedded web runtime is present; when it is not, the check has told the user.
    std::function<bool()> web_runtime_present;
    // Runs the GUI until it ends; its exit code. Called only while this process holds the claim.
    std::function<int()> run_gui;
    // Where the "already running" alert is shown.
    user_alert::Dialog& dialog;
};

int gui_entry(const GuiParts& gui, const platform::Environment& env = {},
              const brand::Brand& brand = brand::current());

}  // namespace ostrel::single_instance
