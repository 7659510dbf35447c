/*
 * Decides whether an unattended update may run, runs it and logs how it ended. begin_run turns a
 * trigger into a RunTicket if the throttle in due and the mode recorded by the last sync allow it;
 * the ticket then goes through check and stage, and its end clears the running flag. GuardState is
 * shared between callers and is read and changed under the guard's mutex. The start time outlives
 * the run, so a failed attempt delays the next one too.
 */
#include "update/automatic.hpp"

#include <fmt/format.h>

#include "brand.hpp"
#include "gateway/fetch.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "sync/manifest_cache.hpp"
#include "sync/summary.hpp"
#include "update/install.hpp"

namespace ostrel::update::automatic {

namespace {

constexpr auto target = "nimbrel_ostrel::update::automatic";
// The heartbeat path logs as the heartbeat does.
constexpr auto heartbeat_target = "nimbrel_ostrel::proxy::heartbeat";

// Both intervals count from the start of the last granted attempt: 21,600 s is 6 hours, 1,800 s is
// 30 minutes.
constexpr std::chrono::seconds schedule_interval{21'600};
constexpr std::chrono::seconds unsupported_interval{1'800};

// Makes the same choice of placement as stage, so the file probed is the one the download
// replaces.
std::expected<std::filesystem::path, UpdateError> probe(const Surroundings& surroundings) {
    if (surroundings.placement) return install::probe_writable(surroundings.placement->executable);
    return install::probe_writable();
}

}  // namespace

std::string_view trigger_name(UpdateTrigger trigger) {
    switch (trigger) {
        case UpdateTrigger::Schedule: return "Schedule";
        case UpdateTrigger::Wake: return "Wake";
        case UpdateTrigger::Unsupported: return "Unsupported";
    }
    // Reached only by a value outside the enumerators; without a default case, compilers can warn
    // when a new trigger is missing above.
    return "Schedule";
}

std::string AutomaticSkip::text() const {
    return std::visit(Overloaded{
                          [](const Off& off) { return fmt::format("automatic updates are off: {}", off.description); },
                          [](const Recently&) { return std::string("an automatic update was attempted recently"); },
                          [](const Running&) { return std::string("an automatic update is already running"); },
                      },
                      value);
}

void RunTicket::release() {
    // An empty guard_ means already released or moved from, so the destructor may follow an
    // explicit release.
    if (!guard_) return;
    const std::lock_guard lock(guard_->mutex_);
    guard_->state_.running = false;
    guard_.reset();
}

std::optional<AutomaticSkip> due(const GuardState& state, UpdateTrigger trigger, std::chrono::steady_clock::time_point now) {
    if (state.running) return AutomaticSkip{AutomaticSkip::Running{}};
    // Wake passes over the interval but not the running check above.
    if (trigger == UpdateTrigger::Wake || !state.last_attempt) return std::nullopt;
    const auto minimum = trigger == UpdateTrigger::Schedule ? schedule_interval : unsupported_interval;
    // The comparison is strict: for Unsupported, 1,799 s after the last start is Recently and
    // 1,800 s is due.
    if (now - *state.last_attempt < minimum) return AutomaticSkip{AutomaticSkip::Recently{}};
    return std::nullopt;
}

std::expected<RunTicket, AutomaticSkip> begin_run(const std::shared_ptr<Guard>& guard, UpdateTrigger trigger) {
    const auto& surroundings = guard->surroundings_;
    {
        const std::lock_guard lock(guard->mutex_);
        // A first look that spares reading the sync record when the throttle refuses anyway; it
        // claims nothing.
        if (auto skip = due(guard->state_, trigger, surroundings.clock())) return std::unexpected(std::move(*skip));
    }
    const auto outcome = sync::summary::last_sync_outcome(surroundings.env);
    if (!outcome || *outcome != sync::manifest::AutoUpdate::Staged)
        return std::unexpected(AutomaticSkip{AutomaticSkip::Off{sync::manifest_cache::describe_auto_update(outcome)}});
    const std::lock_guard lock(guard->mutex_);
    const auto now = surroundings.clock();
    // The lock was free during that read, so another caller may have been granted; without this
    // second look both would run.
    if (auto skip = due(guard->state_, trigger, now)) return std::unexpected(std::move(*skip));
    guard->state_.running = true;
    guard->state_.last_attempt = now;
    // The temporary ticket is moved from while the lock is held; its guard_ is then null, so its
    // destructor neither locks the mutex again nor clears the flag just set.
    return RunTicket(guard, trigger);
}

// The ticket is only borrowed and must outlive the coroutine. The probe comes before the request,
// so an executable that cannot be replaced costs no network call.
boost::asio::awaitable<std::expected<std::optional<ReleaseManifest>, UpdateError>> check(
    const RunTicket& ticket, gateway::GatewayClient gateway, std::string bearer) {
    if (auto probed = probe(ticket.guard().surroundings()); !probed) co_return std::unexpected(std::move(probed.error()));
    auto checked = co_await gateway::fetch::check_latest_release(std::move(gateway), std::move(bearer));
    if (!checked) co_return std::unexpected(std::move(checked.error()));
    if (auto* available = std::get_if<ReleaseCheck::Available>(&checked->value))
        co_return std::optional<ReleaseManifest>(std::move(available->release));
    if (ticket.trigger() == UpdateTrigger::Unsupported)
        LOG_WARN(target, "the gateway reports this ostrel as unsupported but offers no newer release",
                 {"local", std::string(brand::current().version)});
    co_return std::optional<ReleaseManifest>();
}

boost::asio::awaitable<std::expected<std::filesystem::path, UpdateError>> stage(RunTicket ticket,
                                                                                ReleaseManifest release,
                                                                                gateway::GatewayClient gateway,
                                                                                std::string bearer) {
    const auto& placement = ticket.guard().surroundings().placement;
    const DownloadProgress ignore = [](std::uint64_t, std::uint64_t) {};
    auto operation = placement ? download_and_stage(std::move(gateway), std::move(bearer), release, ignore, *placement)
                               : download_and_stage(std::move(gateway), std::move(bearer), release, ignore);
    auto staged = co_await std::move(operation);
    if (staged)
        LOG_INFO(target, "automatic update staged; the next launch runs it", {"version", release.version},
                 {"path", staged->string()}, {"trigger", std::string(trigger_name(ticket.trigger()))});
    // Clears the flag before the caller resumes; if the await throws, the ticket's destructor does
    // it.
    ticket.release();
    co_return staged;
}

boost::asio::awaitable<void> stage_required(std::shared_ptr<Guard> guard, gateway::GatewayClient gateway,
                                            std::string bearer) {
    auto ticket = begin_run(guard, UpdateTrigger::Unsupported);
    if (!ticket) {
        // Recently and Running are left unlogged: they are ordinary answers to a repeating
        // trigger.
        if (std::holds_alternative<AutomaticSkip::Off>(ticket.error().value))
            LOG_WARN(heartbeat_target, "a newer ostrel is required; update manually", {"reason", ticket.error().text()});
        co_return;
    }
    auto release = co_await check(*ticket, gateway, bearer);
    if (!release) {
        LOG_ERROR(heartbeat_target, "a newer ostrel is required but staging it failed", {"error", release.error().text()});
        co_return;
    }
    if (!*release) co_return;
    // Copied before the next line moves the release away, since the log below needs it.
    const auto version = (*release)->version;
    auto staged = co_await stage(std::move(*ticket), std::move(**release), std::move(gateway), std::move(bearer));
    if (staged)
        LOG_INFO(heartbeat_target, "required ostrel release staged for the next launch", {"version", version});
    else
        LOG_ERROR(heartbeat_target, "a newer ostrel is required but staging it failed", {"error", staged.error().text()});
}

}  // namespace ostrel::update::automatic
