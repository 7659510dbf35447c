// The `sync` command: one sync pass from a terminal, or one every interval with `--watch`.
//
// `--interval` is a whole number of seconds (default 1800, anything below 60 counts as 60),
// checked even without `--watch`: a value that does not parse is "--interval: {value} is not a
// number of seconds ({parse error})" on standard error and 64, before any pass. The flags that
// weaken the checks are warned about once, before the first pass. A watch loop runs the first
// pass at once and, after every pass, waits a full interval; a pass that did not exit 0 is
// followed by WARN "sync: non-zero exit; retrying" (`retry_in_secs`) first.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "cli/grammar.hpp"
#include "context.hpp"
#include "sync/error.hpp"
#include "sync/options.hpp"

namespace ostrel::cli::sync {

inline constexpr std::chrono::seconds kDefaultInterval{1800};
inline constexpr std::chrono::seconds kShortestInterval{60};

// The interval `--interval` asks for (none: the default), raised to the shortest; the standard
// error line to print when the value is not a number of seconds.
std::expected<std::chrono::seconds, std::string> parse_interval(const std::optional<std::string>& value);

// The options of the command line: a cancellation handle nothing triggers, `--fresh`,
// `--allow-unsigned`, `--force-replay`, `--allow-tofu`.
ostrel::sync::SyncOptions options_from(Args args);

// The status a failed pass exits with: the one the error carries.
std::uint8_t exit_code(const ostrel::sync::SyncError& error);

// One pass with its stale retry on the context's runtime: the summary line on standard output
// and 0; ERROR "sync failed" (`error`) and exit_code of the error otherwise.
std::uint8_t run_once(context::OstrelContext& app, ostrel::sync::SyncOptions options);

// `args` is the whole argument vector: the program, "sync", then the command's arguments.
std::uint8_t run(context::OstrelContext& app, Args args);

// What `run` is made of. `sleep` waits between watch passes; returning false ends the loop,
// which the command's own sleeper never does.
using Pass = std::function<std::uint8_t(const ostrel::sync::SyncOptions&)>;
using Sleeper = std::function<bool(std::chrono::seconds)>;
std::uint8_t run(Args args, const Pass& pass, const Sleeper& sleep);

}  // namespace ostrel::cli::sync
