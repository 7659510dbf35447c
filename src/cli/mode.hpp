// The choice between the GUI and the command line, made once per process by the argument
// entry and nowhere else.
#pragma once

#include <cstdint>

#include "cli/grammar.hpp"

namespace ostrel::cli {

enum class Mode : std::uint8_t { Gui, Command };

struct ModeChoice {
    Mode mode;
    // False only for the processes that may own the local proxy: GUI mode and the `gui` and
    // `proxy` commands. Every other command, `run` included, attaches to a running proxy.
    bool attach_only;

    friend bool operator==(const ModeChoice&, const ModeChoice&) = default;
};

// GUI mode needs all three: no argument besides the program, no console and a display (started
// from the desktop). Without arguments but with a terminal, or with neither a terminal nor a
// display (cron, CI, `docker exec` without `-t`), the process runs the default command.
ModeChoice choose_mode(Args args, bool no_console, bool has_display);

}  // namespace ostrel::cli
