// Console attachment at start-up and the error of starting this executable elevated.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "platform/elevation.hpp"

namespace ostrel::winproc {

// Attaches to the parent console; true when there is none (see platform/console.hpp), and
// the process then stays without one.
bool attach_parent_console();

// Starting this executable elevated, or waiting for it, failed.
struct ElevatedLaunchError {
    struct Launch { std::uint32_t status; };  // "ShellExecuteExW(runas) failed with status {status}"
    struct NullHandle {};                     // "the elevated process handle was null"
    struct Wait { std::uint32_t status; };    // "WaitForSingleObject returned {status}"
    struct ExitCode {};                       // "GetExitCodeProcess failed"
    std::variant<Launch, NullHandle, Wait, ExitCode> kind;

    std::string text() const;

    // The launcher's failure by its stage (0 launch, 1 no process, 2 wait, 3 exit code).
    static ElevatedLaunchError from(const platform::ElevatedLaunchFailed& failed);
};

}  // namespace ostrel::winproc
