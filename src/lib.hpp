// The program's start: everything between the executable's `main` and the command line.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>

#include "brand.hpp"
#include "platform/environment.hpp"

namespace ostrel::lib {

// Starts the program with `brand` (static, never freed) and returns the process exit code. In
// order: makes console output best-effort (platform::settle_standard_streams); registers the
// brand; TLS set-up; attaches to the parent console; installs the crash-report hook; sets up
// logging (an unparsable log filter or a second log subscriber: "ostrel startup failed: {}" on
// standard error, 1); checks the brand version; checks the brand's default gateway (a failure:
// WARN "config: brand default_gateway_url failed validation", 70); waits out a restart
// hand-off; removes an executable a self-update left behind; runs the command line.
std::uint8_t run(const brand::Brand& brand);

// Runs the command line with this process's arguments and returns its exit code unchanged.
std::uint8_t run_with_args(bool no_console);

// How long a restarted process waits for its predecessor to let go of the singleton.
struct HandoffPolling {
    std::chrono::milliseconds interval{100};
    std::chrono::milliseconds limit{20'000};
};

// The restart hand-off at `marker`: a missing marker is nothing to do. Otherwise the marker is
// deleted ("clear restart handoff {marker}: {error}" reported when that fails) and, when it was
// at most 60 s old (a modification time in the future is not), the singleton is tried every
// `interval` until this process could take it (and let it go at once) or `limit` has passed
// ("restart: the previous instance still holds the singleton lock; starting anyway").
void restart_handoff(const std::filesystem::path& marker, const HandoffPolling& polling = {},
                     const platform::Environment& env = {});

}  // namespace ostrel::lib
