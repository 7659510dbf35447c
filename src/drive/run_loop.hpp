// The drive loop: the one background task of a serving process that keeps the Drive folder in
// step with the gateway's document store. It waits on three sources at once (a 20-second
// interval, the handle's wake notifier, the drive-signal channel), polled in a fresh random
// order at every wait so none starves, and runs one cycle when a tick, a wake or a signal
// calls for it: the folder watcher started while none runs, the sign-in latch checked, a token with 300 s left, the folder made sure of,
// one sync pass, then this device's local edits announced as presence.
//
// The interval's first tick is immediate; a tick missed during a long cycle fires once on the
// loop's return and the next one comes a full period later, so missed ticks never burst.
// Failures never end the loop: each failed cycle leaves WARN "drive sync cycle failed"
// {error, root} and the text in the status (a disabled store DEBUG "drive disabled on the
// server" {endpoint} and the disabled status instead). Log target "nimbrel_ostrel::drive::run".
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "drive/run.hpp"
#include "drive/status.hpp"
#include "identifiers/ids.hpp"
#include "net/client.hpp"
#include "platform/folder_watcher.hpp"
#include "proxy/drive_signal.hpp"
#include "proxy/handle.hpp"
#include "proxy/token_cache.hpp"
#include "tasks.hpp"
#include "tasks/mutex.hpp"

namespace ostrel::drive::run {

inline constexpr std::chrono::seconds kLoopInterval{20};
// At most one presence beacon per document this often.
inline constexpr std::chrono::seconds kBeaconSpacing{10};
// The token a cycle starts with stays valid at least this long.
inline constexpr std::uint64_t kCycleTokenSeconds = 300;

// The monotonic clock of the interval and the beacon spacing.
struct LoopClock {
    std::function<std::chrono::steady_clock::time_point()> now;
    // Completes once now() has reached the deadline; a cancelled wait throws.
    std::function<boost::asio::awaitable<void>(std::chrono::steady_clock::time_point)> sleep_until;
};

// The process's steady clock, slept on with a timer.
LoopClock steady_loop_clock();

struct LoopOptions {
    std::chrono::steady_clock::duration interval = kLoopInterval;
    LoopClock clock = steady_loop_clock();
    // How long the folder watcher lets a path settle before reporting it.
    std::chrono::milliseconds watch_debounce = platform::kDefaultDebounce;
};

// What the loop runs with; the context builds it once.
struct LoopInputs {
    std::shared_ptr<status::DriveHandle> handle;
    std::filesystem::path folder;
    identifiers::DriveDeviceId device_id;
    std::string device_name;  // names this device in conflict copies
    net::HttpClient http;
    std::shared_ptr<proxy::handle::RuntimeConfigCell> gateway;  // read at every cycle
    boost::asio::any_io_executor blocking;
    std::shared_ptr<proxy::TokenCache> tokens;  // its latch silences cycles
    std::optional<proxy::drive_signal::Receiver> signals;
    std::filesystem::path lock_file;
    std::shared_ptr<tasks::Mutex> lock;
    LoopOptions options;
};

// A watcher of `folder` whose deliveries go to `handle` (drive::watcher::on_events); none
// after WARN "drive watcher could not start; local edits are found by the poll" {error, root}.
std::unique_ptr<platform::FolderWatcher> start_watcher(std::filesystem::path folder,
                                                       std::shared_ptr<status::DriveHandle> handle,
                                                       std::chrono::milliseconds debounce = platform::kDefaultDebounce);

// Runs until the runtime goes (or the job is cancelled); never fails on its own.
tasks::Job run_loop(LoopInputs inputs);

// What one signal does: a LocalChange inside `folder` (by components) joins the pending set
// (true); a RevisionAnnounced logs DEBUG "drive revision announced" {document_id} (true); a
// Presence updates the editors with the document's path from the state file (WARN "drive
// presence shown without a path" {error} when it cannot be read) (false); a Shared notice
// joins the activity (true). True: the signal calls for a cycle.
boost::asio::awaitable<bool> handle_signal(std::filesystem::path folder, std::shared_ptr<status::DriveHandle> handle,
                                           boost::asio::any_io_executor blocking,
                                           proxy::drive_signal::DriveSignal signal);

}  // namespace ostrel::drive::run
