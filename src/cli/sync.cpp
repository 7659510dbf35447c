/*
 * Runs a sync pass once or in an endless loop, with options and interval read from the command
 * line. The core loop takes the pass and the sleeper as functions, so it can be driven without a
 * network or real waiting; the command itself plugs in a real pass and a thread sleep. Failures
 * are logged where they happen, and only the exit code travels back to the loop.
 */
#include "cli/sync.hpp"

#include <thread>
#include <utility>

#include <fmt/format.h>

#include "cli/exit_code.hpp"
#include "obs/event.hpp"
#include "parse_unsigned.hpp"
#include "stdio.hpp"
#include "sync/stale_retry.hpp"
#include "sync/unsafe_flags.hpp"

namespace ostrel::cli::sync {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::cli";

// Returning true each time is what keeps the watch loop going.
bool sleep_for(std::chrono::seconds interval) {
    std::this_thread::sleep_for(interval);
    return true;
}

}  // namespace

std::expected<std::chrono::seconds, std::string> parse_interval(const std::optional<std::string>& value) {
    if (!value) return kDefaultInterval;
    // The upper bound is the largest count std::chrono::seconds holds, so the cast to its signed
    // type cannot overflow.
    const auto seconds = parse_unsigned(*value, static_cast<std::uint64_t>(std::chrono::seconds::max().count()));
    if (!seconds) return std::unexpected(fmt::format("--interval: {} is not a number of seconds ({})", *value, seconds.error()));
    // "45" becomes 60 seconds and "90" stays 90.
    return std::max(std::chrono::seconds(static_cast<std::chrono::seconds::rep>(*seconds)), kShortestInterval);
}

ostrel::sync::SyncOptions options_from(Args args) {
    ostrel::sync::SyncOptions options;
    options.allow_unsigned = has_flag(args, "--allow-unsigned");
    options.force_replay = has_flag(args, "--force-replay");
    options.allow_tofu = has_flag(args, "--allow-tofu");
    if (has_flag(args, "--fresh")) options.freshness = gateway::conditional::Freshness::Fresh;
    return options;
}

// Shares its name with the exit code constants. Before :: a function name is ignored in lookup, so
// both uses resolve.
std::uint8_t exit_code(const ostrel::sync::SyncError& error) { return static_cast<std::uint8_t>(error.exit_status()); }

std::uint8_t run_once(context::OstrelContext& app, ostrel::sync::SyncOptions options) {
    auto pass = ostrel::sync::stale_retry::run_with_stale_retry(app, std::move(options));
    auto result = app.block_on(std::move(pass));
    // The outer result covers running the task, the inner one the sync itself; only the inner
    // error carries its own exit status.
    if (!result) {
        LOG_ERROR(kTarget, "sync failed", {"error", result.error().text()});
        return exit_code::failure;
    }
    if (!*result) {
        LOG_ERROR(kTarget, "sync failed", {"error", result->error().text()});
        return exit_code(result->error());
    }
    stdio::out_line((*result)->summary_line());
    return exit_code::success;
}

std::uint8_t run(context::OstrelContext& app, Args args) {
    // run_once takes its options by value, so each pass works on a fresh copy.
    return run(args, [&app](const ostrel::sync::SyncOptions& options) { return run_once(app, options); }, sleep_for);
}

std::uint8_t run(Args args, const Pass& pass, const Sleeper& sleep) {
    const auto interval = parse_interval(option_value(args, "--interval"));
    if (!interval) {
        stdio::err_line(interval.error());
        return exit_code::usage;
    }
    const auto options = options_from(args);
    ostrel::sync::unsafe_flags::warn_unsafe_flags(options.allow_unsigned, options.force_replay, options.allow_tofu);
    if (!has_flag(args, "--watch")) return pass(options);
    for (;;) {
        if (pass(options) != exit_code::success)
            LOG_WARN(kTarget, "sync: non-zero exit; retrying", {"retry_in_secs", interval->count()});
        // The only way out of the loop, and it gives success even after failed passes.
        if (!sleep(*interval)) return exit_code::success;
    }
}

}  // namespace ostrel::cli::sync
