// Finding and running the installed `opencode` command-line tool. The executable search (PATH,
// then the folders the usual installers use) also tells whether the tool is installed; the
// Codex command-line probe reuses it for its own program. Runs are blocking: a child with a
// time limit, its standard output captured in a private temporary file that never outlives
// the call.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "integration/host_app.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "semver.hpp"

namespace ostrel::integration::opencode {

// The folders searched after PATH, in order: /opt/homebrew/bin, /usr/local/bin; with a home
// folder ~/.opencode/bin, ~/.bun/bin, ~/.npm-global/bin, ~/scoop/shims; $APPDATA/npm when set.
std::vector<std::filesystem::path> locate_candidates(const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode

namespace ostrel::integration::opencode::version {

// In the folders of PATH, then `extra`: "<folder>/<name>", then the same with ".exe"; the first
// regular file wins.
std::optional<std::filesystem::path> find_executable(std::string_view name,
                                                     std::span<const std::filesystem::path> extra,
                                                     const platform::Environment& env = {});

// Unknown when PATH is not set at all; Installed when find_executable finds `name`; else
// NotInstalled.
InstalledState path_probe(std::string_view name, std::span<const std::filesystem::path> extra,
                          const platform::Environment& env = {});

// Why a run gave no usable output.
struct RunFailure {
    struct CaptureFile {
        io::Error error;
    };
    struct Spawn {
        io::Error error;
    };
    struct Wait {
        io::Error error;
    };
    struct Read {
        io::Error error;
    };
    struct TimedOut {};
    // A program ended by a signal reports 128 + the signal, as a shell would.
    struct Exit {
        std::int32_t code = 0;
    };
    struct UnrecognisedOutput {
        std::string text;
    };
    struct NotJson {
        json::Error error;
    };
    std::variant<CaptureFile, Spawn, Wait, Read, TimedOut, Exit, UnrecognisedOutput, NotJson> value;

    // "capture file: {error}", "spawn: {error}", "wait: {error}", "read: {error}", "timed out",
    // "exit {code}", "unrecognised output {text as a quoted literal}", "`opencode debug config`
    // is not JSON: {error}".
    std::string text() const;
};

struct NotFound {};
struct Failed {
    RunFailure failure;
};
struct Output {
    std::string text;
};
using RunResult = std::variant<NotFound, Failed, Output>;

// Runs the `opencode` the search finds in `env` with `arguments` (an argv, no shell; the child
// inherits this process's environment), standard input
// and standard error on /dev/null, polled every 50 ms. Past `limit` the child is killed and
// reaped (WARN "opencode did not stop" / "opencode was not reaped" {error} when that fails)
// and the result is TimedOut. A non-zero exit is Exit, whatever the program printed.
RunResult run_opencode(const std::vector<std::string>& arguments, std::chrono::seconds limit,
                       const platform::Environment& env = {});

struct NotInstalled {};
struct Version {
    semver::Version version;
};
using VersionOutcome = std::variant<NotInstalled, Failed, Version>;

// The oldest OpenCode that reads the config format the program writes.
inline constexpr std::string_view kMinimumVersion = "2.0.30";

// "major.minor.patch", then "-pre.release" and "+build" when present.
std::string version_text(const semver::Version& version);
// Not older than kMinimumVersion.
bool supported(const semver::Version& version);
// "{version} is older than 2.0.30; upgrade OpenCode to read the ostrel's config"
std::string too_old_text(const semver::Version& version);

// `opencode --version` (5 seconds): the first word that, without leading "v"s, is a semantic
// version; none gives UnrecognisedOutput with the trimmed output.
VersionOutcome probe_version(const platform::Environment& env = {});

}  // namespace ostrel::integration::opencode::version
