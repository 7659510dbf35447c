/*
 * Forwards the platform's answer about the console, and turns a failed elevated launch from a
 * stage number and code into a typed error that text() renders as a message.
 */
#include "winproc.hpp"

#include <fmt/format.h>

#include "platform/console.hpp"

namespace ostrel::winproc {

bool attach_parent_console() { return platform::no_console(); }

std::string ElevatedLaunchError::text() const {
    struct Visitor {
        std::string operator()(const Launch& e) const {
            return fmt::format("ShellExecuteExW(runas) failed with status {}", e.status);
        }
        std::string operator()(const NullHandle&) const { return "the elevated process handle was null"; }
        std::string operator()(const Wait& e) const { return fmt::format("WaitForSingleObject returned {}", e.status); }
        std::string operator()(const ExitCode&) const { return "GetExitCodeProcess failed"; }
    };
    return std::visit(Visitor{}, kind);
}

ElevatedLaunchError ElevatedLaunchError::from(const platform::ElevatedLaunchFailed& failed) {
    switch (failed.stage) {
        case 0: return {Launch{failed.code}};
        case 1: return {NullHandle{}};
        case 2: return {Wait{failed.code}};
        // Stage 3 and any unlisted number end here; like stage 1, this case drops the code, since
        // its message shows none.
        default: return {ExitCode{}};
    }
}

}  // namespace ostrel::winproc
