// Updates the program installs by itself: one single-flight guard per process, shared by the
// GUI timer and the proxy's heartbeat, with a minimum interval per trigger; an attempt runs
// only while the last sync recorded the gateway's mode "staged". An attempt checks, downloads,
// verifies and swaps; the new build runs from the next start.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "platform/environment.hpp"
#include "update.hpp"

namespace ostrel::update::automatic {

// Why an attempt is asked for; the names are those of the log field `trigger`.
enum class UpdateTrigger : std::uint8_t {
    Schedule = 0,     // the GUI timer: at most every 6 hours
    Wake = 1,         // the GUI timer after a resume from sleep: no minimum
    Unsupported = 2,  // the heartbeat, when the gateway no longer supports this build: every 30 minutes
};

std::string_view trigger_name(UpdateTrigger trigger);

// Why an attempt was not granted.
struct AutomaticSkip {
    // "automatic updates are off: {description}", the last sync's own words for its mode.
    struct Off {
        std::string description;
    };
    // "an automatic update was attempted recently"
    struct Recently {};
    // "an automatic update is already running"
    struct Running {};
    std::variant<Off, Recently, Running> value;
    std::string text() const;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// What the guard protects.
struct GuardState {
    std::optional<std::chrono::steady_clock::time_point> last_attempt;  // when the last granted attempt began
    bool running = false;
};

// What an attempt reads of its surroundings; the defaults are the process's own.
struct Surroundings {
    Clock clock = [] { return std::chrono::steady_clock::now(); };
    platform::Environment env;
    // Where the attempt probes, downloads and swaps; none: this process's executable and the
    // brand's updates folder.
    std::optional<Placement> placement;
};

class Guard;
class RunTicket;
std::expected<RunTicket, AutomaticSkip> begin_run(const std::shared_ptr<Guard>& guard, UpdateTrigger trigger);

// One per process (held by the application context). Its mutex is held only while the
// throttle is evaluated and the fields change, never across file or network work.
class Guard {
public:
    explicit Guard(Surroundings surroundings = {}) : surroundings_(std::move(surroundings)) {}

    const Surroundings& surroundings() const { return surroundings_; }

private:
    friend class RunTicket;
    friend std::expected<RunTicket, AutomaticSkip> begin_run(const std::shared_ptr<Guard>& guard, UpdateTrigger trigger);
    Surroundings surroundings_;
    std::mutex mutex_;
    GuardState state_;
};

// Held by a granted attempt; releasing it (explicitly or by destruction) clears `running` and
// keeps the attempt's start.
class RunTicket {
public:
    RunTicket(std::shared_ptr<Guard> guard, UpdateTrigger trigger) : guard_(std::move(guard)), trigger_(trigger) {}
    RunTicket(RunTicket&& other) noexcept : guard_(std::move(other.guard_)), trigger_(other.trigger_) {}
    RunTicket& operator=(RunTicket&&) = delete;
    RunTicket(const RunTicket&) = delete;
    ~RunTicket() { release(); }

    UpdateTrigger trigger() const { return trigger_; }
    const Guard& guard() const { return *guard_; }
    void release();

private:
    std::shared_ptr<Guard> guard_;
    UpdateTrigger trigger_;
};

// The throttle: Running while an attempt runs (every trigger); Wake and a first attempt are
// due; otherwise Recently when less than the trigger's minimum has passed since the last one.
std::optional<AutomaticSkip> due(const GuardState& state, UpdateTrigger trigger,
                                 std::chrono::steady_clock::time_point now);

// begin_run (declared above): the throttle, then (without the lock) the mode the last sync
// recorded (anything but "staged" is Off), then the throttle again; a grant marks the guard
// running with the attempt's start.

// The writability probe, then the latest release without the cache bypass: the release when
// newer, else none (for Unsupported after WARN "the gateway reports this ostrel as unsupported
// but offers no newer release").
boost::asio::awaitable<std::expected<std::optional<ReleaseManifest>, UpdateError>> check(
    const RunTicket& ticket, gateway::GatewayClient gateway, std::string bearer);

// The download road without progress; INFO "automatic update staged; the next launch runs it"
// on success. The ticket is released at the end either way.
boost::asio::awaitable<std::expected<std::filesystem::path, UpdateError>> stage(
    RunTicket ticket, ReleaseManifest release, gateway::GatewayClient gateway, std::string bearer);

// The heartbeat's whole attempt when the gateway reports this build unsupported. Never fails:
// every outcome is logged once (or not at all when the throttle skips it).
boost::asio::awaitable<void> stage_required(std::shared_ptr<Guard> guard, gateway::GatewayClient gateway,
                                            std::string bearer);

}  // namespace ostrel::update::automatic
