/*
 * Picks GUI or command mode from the argument count, console and display, and whether the proxy
 * may be served.
 */
#include "cli/mode.hpp"

namespace ostrel::cli {

ModeChoice choose_mode(Args args, bool no_console, bool has_display) {
    if (no_console && has_display && args.size() == 1) return {Mode::Gui, false};
    bool serves_proxy = args.size() > 1 && (args[1] == "proxy" || args[1] == "gui");
    return {Mode::Command, !serves_proxy};
}

}  // namespace ostrel::cli
