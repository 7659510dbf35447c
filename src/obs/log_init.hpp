// The once-only logging set-up of the process and its crash reports.
//
// Set-up: a daily log file in the log folder (see obs/log_file.hpp), opened with the first
// line, behind a queue with its own thread, standard error for WARN and ERROR (and for everything without a log file), the
// level filter from the OSTREL_LOG variable (default "info,nimbrel_ostrel::proxy=debug";
// grammar in obs/filter.hpp), and text or JSON lines. Only an unparsable filter and a second
// process-wide subscriber are fatal; a log folder or file that cannot be used leaves logging
// on standard error and is kept as the set-up error. Lines still queued when the process
// exits normally are written first (waiting at most a second).
//
// Crash reports: every panic (obs/panic.hpp) writes "ostrel-crash-%Y%m%dT%H%M%SZ.log" (UTC)
// in the log folder, logs ERROR "ostrel panicked", copies the report to standard error and
// lets the queued log lines reach the file. std::terminate and the fatal signals SIGSEGV,
// SIGABRT, SIGBUS, SIGFPE and SIGILL are panics too; the signal path only does what is safe
// inside a signal handler, with texts prepared at set-up, and then lets the signal end the
// process.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

#include "obs/filter.hpp"
#include "obs/panic.hpp"

namespace ostrel::obs::log_init {

// The environment variable holding the level filter.
inline constexpr std::string_view kFilterVariable = "OSTREL_LOG";
// The target of the set-up's own events.
inline constexpr std::string_view kTarget = "nimbrel_ostrel::obs::log_init";

// Writes a crash report as a private file; the error is its display text.
using CrashReportWriter =
    std::function<std::expected<void, std::string>(const std::filesystem::path& path, std::string_view body)>;

// Creates `path` readable by its owner only, refusing an existing file or link, and writes
// `body`.
std::expected<void, std::string> write_owner_only(const std::filesystem::path& path, std::string_view body);

struct Settings {
    std::string app_slug;                          // in square brackets on every text line
    std::optional<std::string> log_format;         // the brand's LOG_FORMAT variable; "json" in any case selects JSON
    std::optional<std::string> filter;             // the OSTREL_LOG variable; unset or blank: the default filter
    std::optional<std::filesystem::path> log_dir;  // none: logging to standard error only
    CrashReportWriter write_crash_report = write_owner_only;
};

// Why the log file is not used (not fatal).
struct LogInitError {
    struct NoLogDir {};
    struct CreateDir {
        std::filesystem::path path;
        std::error_code source;
    };
    struct OpenDir {
        std::filesystem::path path;
        std::error_code source;
    };
    std::variant<NoLogDir, CreateDir, OpenDir> kind;

    // "cannot resolve ostrel log directory", "create log directory {}: {}", "open log directory {}: {}"
    std::string text() const;
};

// Why logging could not be set up at all (the process ends).
struct StartupError {
    struct BadFilter {
        FilterError error;
    };
    struct SubscriberInstalled {};
    std::variant<BadFilter, SubscriberInstalled> kind;

    // "invalid OSTREL_LOG filter: {}", "a process-wide log subscriber is already installed"
    std::string text() const;
};

using InitResult = std::expected<std::optional<LogInitError>, StartupError>;

// Runs the set-up once per process; later calls return the first result and ignore their
// settings.
const InitResult& init(Settings settings);

// Runs the set-up if it has not run; its fatal error, if any.
std::optional<StartupError> startup_error(Settings settings);

// The kept non-fatal error; none also before the set-up has run. Opens the log file when no
// line has yet, so a command that will log to it learns now that it cannot.
std::optional<LogInitError> setup_error();

// Makes every later panic, std::terminate and fatal signal write a crash report. Call it
// before the set-up; the set-up tells it the log folder and the line format.
void install_panic_hook();

// Writes the crash report of `panic` (see above); the process goes on afterwards.
void crash_hook(const PanicInfo& panic);

}  // namespace ostrel::obs::log_init

namespace ostrel::obs {

// The log folder joined with today's daily file name; none without a log folder.
std::optional<std::filesystem::path> current_log_file(const std::optional<std::filesystem::path>& log_dir);

}  // namespace ostrel::obs
