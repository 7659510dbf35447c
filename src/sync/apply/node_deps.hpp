// A managed plugin's Node packages, installed into its own "node_modules" from its lock file
// with the matching package manager (lifecycle scripts never run). A marker in "node_modules"
// records the "package.json" and lock file the packages came from, so unchanged plugins are
// not reinstalled and an update with the same dependencies keeps the previous packages.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>


namespace ostrel::sync::apply::node_deps {

namespace fs = std::filesystem;

inline constexpr std::string_view kMarker = ".nimbrel-install.sha256";
inline constexpr std::chrono::milliseconds kInstallDeadline = std::chrono::seconds(60);

using Variables = std::map<std::string, std::string, std::less<>>;

struct Options {
    // Where PATH and HOME are read and the tool's environment is drawn from: exactly these
    // variables when set, this process's environment otherwise.
    std::optional<Variables> environment = std::nullopt;
    std::chrono::milliseconds deadline = kInstallDeadline;
};

struct NodeInstallOutcome {
    enum class Kind { NothingToDo, AlreadyInstalled, Installed, NotInstalled };
    Kind kind = Kind::NothingToDo;
    std::string tool;     // Installed: "bun" or "npm"
    std::string warning;  // NotInstalled
};

// The first of "bun.lock", "bun.lockb", "npm-shrinkwrap.json", "package-lock.json" that is a
// file in `folder`.
std::optional<std::string> find_lock_file(const fs::path& folder);

// SHA-256 (lower-case hex) of "package.json" NUL content NUL lock-name NUL lock-content NUL;
// none when either file cannot be read.
std::optional<std::string> dependency_digest(const fs::path& folder, std::string_view lock_file);

// Blocking. Installs with "bun install --frozen-lockfile --ignore-scripts" or "npm ci
// --ignore-scripts --no-audit --no-fund --userconfig=/dev/null --registry={the user's}" in the
// folder, under the deadline, and writes the marker on success. The tool never sees a secret
// or the plugin's own configuration: a ".npmrc" or "bunfig.toml" in the folder is removed
// first, and the tool's environment is the options' one without this program's variables,
// without any whose name says token, key, secret, password or auth, and with proxy URLs
// stripped of their credentials. Warnings: "{tool} is not on PATH, so {lock} was not
// installed", "{tool} exceeded the {s}s install deadline and was stopped", "{tool} exited with
// {status}: {the last whole lines of the trimmed standard error within 400 characters}", and
// the others of NodeInstallError.
NodeInstallOutcome install(const fs::path& folder, const Options& options = {});

// Blocking. Moves the displaced folder's "node_modules" into the new folder when its marker
// equals the new folder's digest (DEBUG "node_modules could not be carried over; it will be
// reinstalled" when the move fails).
void carry_node_modules(const fs::path& displaced, const fs::path& new_folder);

}  // namespace ostrel::sync::apply::node_deps
