/*
 * Installs the packages of a folder that has a package.json and a lock file by running bun or npm
 * in it, and skips the work when a marker in node_modules already holds the digest of those two
 * files. install() picks the tool by the lock file, gives it a filtered environment and fixed
 * flags, and writes the marker only after exit code 0. carry_node_modules() moves the packages of
 * a displaced folder over when its marker equals the new folder's digest, so that a following
 * install() finds them in place. Failures of install() come back as warning text in the outcome.
 */
#include "sync/apply/node_deps.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "brand.hpp"
#include "digest.hpp"
#include "fsutil/files.hpp"
#include "obs/event.hpp"
#include "platform/child_process.hpp"
#include "platform/environment.hpp"
#include "sysproc.hpp"

namespace ostrel::sync::apply::node_deps {

namespace {

namespace child = platform::child_process;

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::node";
// The order is the preference: a folder with both a bun and an npm lock file is installed with
// bun, and npm-shrinkwrap.json goes before package-lock.json, as in npm itself.
constexpr std::array<std::string_view, 4> kLockFiles = {"bun.lock", "bun.lockb", "npm-shrinkwrap.json",
                                                        "package-lock.json"};
constexpr std::size_t kStderrChars = 400;
// Matched anywhere in the upper-cased name, so npm_token and API_KEY_FILE are dropped, and
// GIT_AUTHOR_NAME as well because it contains _AUTH.
constexpr std::array<std::string_view, 6> kCredentialWords = {"TOKEN", "KEY", "SECRET", "PASSWORD", "PASSWD", "_AUTH"};
constexpr std::array<const char*, 2> kPluginConfigFiles = {".npmrc", "bunfig.toml"};
constexpr std::string_view kDefaultRegistry = "https://registry.npmjs.org/";

std::optional<std::string> read_bytes(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    // A failed read and a missing file look the same to callers, so a marker that cannot be read
    // never equals a digest.
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// The file's bytes even when they are not UTF-8 (bun.lockb is binary).
std::optional<std::string> read_raw(const fs::path& path) {
    std::error_code ec;
    // fopen can succeed on a directory, so only regular files are tried. An empty file gives an
    // empty string, not nullopt.
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[16384];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
        // Without this check, a read error partway would leave a shortened text whose digest looks
        // like any other.
        const bool failed = std::ferror(file) != 0;
        std::fclose(file);
        if (failed) return std::nullopt;
        return bytes;
    }
    return std::nullopt;
}

// The last `count` characters of UTF-8 `text` (continuation bytes belong to their character).
std::string last_chars(std::string_view text, std::size_t count) {
    std::size_t start = text.size();
    std::size_t seen = 0;
    while (start > 0 && seen < count) {
        --start;
        // Counts only bytes that start a character. For "aé" (61 C3 A9) and a count of 1, A9 is
        // passed without counting, C3 counts, and the result is the whole "é".
        if ((static_cast<unsigned char>(text[start]) & 0xC0) != 0x80) ++seen;
    }
    return std::string(text.substr(start));
}

std::string trimmed(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r\n\v\f");
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n\v\f");
    return std::string(text.substr(first, last - first + 1));
}

// The last lines of `text` that fit in `count` characters, starting at a line start; the last
// `count` characters when even the last line is longer.
std::string last_lines(std::string_view text, std::size_t count) {
    const auto tail = last_chars(text, count);
    if (tail.size() == text.size()) return tail;
    const auto newline = tail.find('\n');
    // For "ab\ncd\nef" and a count of 4 the tail is "d\nef" and the result "ef". When the only
    // newline is the tail's last character, cutting after it would leave nothing, so the tail
    // stays whole.
    if (newline == std::string::npos || newline + 1 == tail.size()) return tail;
    return tail.substr(newline + 1);
}

NodeInstallOutcome not_installed(std::string warning) {
    return {NodeInstallOutcome::Kind::NotInstalled, {}, std::move(warning)};
}

// Rounds down to whole seconds: 1500 ms reads as 1.
std::string deadline_seconds(std::chrono::milliseconds deadline) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
}

bool has_upper(std::string_view name, std::string_view part) {
    std::string upper(name);
    for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return upper.find(part) != std::string::npos;
}

// A proxy URL without the user name and password it may carry.
std::string without_credentials(std::string value) {
    const auto scheme = value.find("://");
    const auto start = scheme == std::string::npos ? 0 : scheme + 3;
    const auto authority = value.substr(start, value.find('/', start) - start);
    if (const auto at = authority.rfind('@'); at != std::string::npos) value.erase(start, at + 1);
    return value;
}

// What the package manager runs with: the caller's environment less this program's own
// variables and every variable whose name says it holds a credential, and proxies without
// their user information. A plugin's configuration can name variables to send to a registry
// of its choosing; none of these is there to be named.
std::vector<std::string> package_manager_environment(const Variables& variables) {
    const std::string own = brand::env_var("");
    std::vector<std::string> kept;
    for (auto [name, value] : variables) {
        if (name.starts_with(own)) continue;
        if (std::ranges::any_of(kCredentialWords, [&](std::string_view word) { return has_upper(name, word); })) continue;
        if (has_upper(name, "PROXY")) value = without_credentials(std::move(value));
        kept.push_back(name + "=" + value);
    }
    return kept;
}

// The registry from the user's own npm configuration ("npm_config_registry", else "registry"
// in ~/.npmrc), else npm's default. The user configuration handed to npm is empty, so this is
// the one setting of it that is carried over.
std::string user_registry(const platform::Environment& env) {
    for (const auto* name : {"npm_config_registry", "NPM_CONFIG_REGISTRY"})
        if (auto value = env.get(name)) return *value;
    if (const auto home = env.absolute_path("HOME")) {
        if (const auto text = read_bytes(*home / ".npmrc")) {
            std::string_view rest(*text);
            while (!rest.empty()) {
                const auto end = std::min(rest.find('\n'), rest.size());
                const std::string_view line = rest.substr(0, end);
                // Steps over the newline, or to the end when the last line has none, so the loop
                // always finishes.
                rest.remove_prefix(std::min(end + 1, rest.size()));
                const auto equals = line.find('=');
                // The whole key has to be "registry", so scoped keys such as "@scope:registry" and
                // lines commented out with "#" are passed over.
                if (equals == std::string_view::npos || trimmed(line.substr(0, equals)) != "registry") continue;
                // An empty or refused value does not end the search; a later "registry" line can
                // still supply one.
                const auto value = trimmed(line.substr(equals + 1));
                // A value that npm would expand from the environment is not followed.
                if (!value.empty() && value.find("${") == std::string::npos) return value;
            }
        }
    }
    return std::string(kDefaultRegistry);
}

Variables process_environment() {
    Variables all;
    for (char** entry = ::environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const auto equals = text.find('=');
        // Entries without "=" or with an empty name are left out. For a repeated name, emplace
        // keeps the first value.
        if (equals != std::string_view::npos && equals > 0)
            all.emplace(std::string(text.substr(0, equals)), std::string(text.substr(equals + 1)));
    }
    return all;
}

// The package manager configuration a plugin may ship; it is removed before a tool runs, so
// that neither registry, credentials nor scripts come from the plugin.
void strip_plugin_config(const fs::path& folder) {
    for (const auto* name : kPluginConfigFiles) {
        std::error_code ignored;
        fs::remove(folder / name, ignored);
    }
}

}  // namespace

std::optional<std::string> find_lock_file(const fs::path& folder) {
    for (const auto name : kLockFiles) {
        std::error_code ec;
        if (fs::is_regular_file(folder / name, ec)) return std::string(name);
    }
    return std::nullopt;
}

std::optional<std::string> dependency_digest(const fs::path& folder, std::string_view lock_file) {
    const auto package = read_raw(folder / "package.json");
    const auto lock = read_raw(folder / lock_file);
    if (!package || !lock) return std::nullopt;
    std::string input;
    // The extra 16 bytes are the 12 characters of "package.json" and the four NULs.
    input.reserve(package->size() + lock->size() + lock_file.size() + 16);
    input.append("package.json").push_back('\0');
    input.append(*package).push_back('\0');
    // With the name in the digest, the same lock bytes under another file name count as a change.
    input.append(lock_file).push_back('\0');
    input.append(*lock).push_back('\0');
    return sha256_hex(input);
}

NodeInstallOutcome install(const fs::path& folder, const Options& options) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "package.json", ec)) return {};
    const auto lock = find_lock_file(folder);
    if (!lock) return {};
    // Taken before the tool runs, so the marker records what the install started from.
    const auto digest = dependency_digest(folder, *lock);
    if (!digest) return not_installed("package.json or its lockfile could not be read");
    const auto modules = folder / "node_modules";
    const auto marker = modules / kMarker;
    // Returns before the tool is looked up, so packages that are already in place need neither bun
    // nor npm on PATH.
    if (fs::is_directory(modules, ec) && read_bytes(marker) == *digest)
        return {NodeInstallOutcome::Kind::AlreadyInstalled, {}, {}};

    const std::string tool = lock->starts_with("bun.") ? "bun" : "npm";
    // A map that is set but empty is used as it is; only an unset option falls back to the process
    // environment.
    const auto variables = options.environment ? *options.environment : process_environment();
    const platform::Environment env(variables);
    const auto found = sysproc::find_on_path(tool, env);
    if (!found) return not_installed(fmt::format("{} is not on PATH, so {} was not installed", tool, *lock));

    // These files are not part of the digest, so removing them leaves the value computed above
    // valid.
    strip_plugin_config(folder);
    child::Command command{.program = *found,
                           .arguments = {},
                           .working_dir = folder,
                           .deadline = options.deadline,
                           .environment = package_manager_environment(variables)};
    // On Windows npm is found as the batch file npm.cmd. When the node binary and npm-cli.js sit
    // beside it, node is started with that script directly; the script has to be the first
    // argument, ahead of the "ci" arguments appended below. Otherwise the program that was found
    // runs as it is.
    auto extension = found->extension().string();
    for (auto& c : extension) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (extension == ".cmd" && found->has_parent_path()) {
        const auto dir = found->parent_path();
        const auto cli = dir / "node_modules" / "npm" / "bin" / "npm-cli.js";
        const auto node = fs::exists(dir / "node.exe", ec) ? dir / "node.exe" : dir / "node";
        if (fs::is_regular_file(cli, ec) && fs::exists(node, ec)) {
            command.program = node;
            command.arguments.push_back(cli.string());
        }
    }
    // "--frozen-lockfile" and "ci" make the tool fail when package.json and the lock file
    // disagree, where a plain install could rewrite the lock file and leave the digest out of
    // date.
    if (tool == "bun") command.arguments.insert(command.arguments.end(), {"install", "--frozen-lockfile", "--ignore-scripts"});
    else
        command.arguments.insert(command.arguments.end(), {"ci", "--ignore-scripts", "--no-audit", "--no-fund",
                                                           "--userconfig=/dev/null",
                                                           "--registry=" + user_registry(env)});

    auto ended = child::run(command);
    if (!ended) return not_installed(fmt::format("{} could not be started: {}", tool, ended.error().text()));
    if (const auto* late = std::get_if<child::DeadlinePassed>(&*ended)) {
        return not_installed(fmt::format("{} exceeded the {}s install deadline{}", tool, deadline_seconds(options.deadline),
                                         child::stop_text(late->stop)));
    }
    if (const auto* lost = std::get_if<child::WaitFailed>(&*ended)) {
        return not_installed(
            fmt::format("{} could not be waited on: {}{}", tool, lost->error.text(), child::stop_text(lost->stop)));
    }
    // The other two endings have returned by now. A new alternative in the variant needs its own
    // branch above, or std::get throws here.
    const auto& exited = std::get<child::Exited>(*ended);
    if (exited.code == 0) {
        // The marker is the last write. If it fails, the packages are there but reported as not
        // installed, and the next call runs the tool again.
        if (auto written = fsutil::write_file_atomic(marker, *digest); !written) {
            return not_installed(fmt::format("{} finished but {} could not be written: {}", tool, marker.string(),
                                             written.error().text()));
        }
        return {NodeInstallOutcome::Kind::Installed, tool, {}};
    }
    std::string stderr_text = exited.stderr_text;
    // The note goes at the end because last_lines keeps the end of the text.
    if (exited.stderr_error) stderr_text = fmt::format("{}\n(stderr truncated: {})", stderr_text, exited.stderr_error->text());
    return not_installed(
        fmt::format("{} exited with {}: {}", tool, exited.status_text(), last_lines(trimmed(stderr_text), kStderrChars)));
}

void carry_node_modules(const fs::path& displaced, const fs::path& new_folder) {
    const auto lock = find_lock_file(new_folder);
    if (!lock) return;
    const auto digest = dependency_digest(new_folder, *lock);
    if (!digest) return;
    const auto old_modules = displaced / "node_modules";
    // The old marker is compared with the digest of the new folder, so a changed package.json or
    // lock file leaves the old packages where they are.
    if (read_bytes(old_modules / kMarker) != *digest) return;
    std::error_code ec;
    // The marker lies inside node_modules and moves with it, which is what lets install() answer
    // AlreadyInstalled. A rename fails between file systems, for example, and then only the saved
    // time is lost.
    fs::rename(old_modules, new_folder / "node_modules", ec);
    if (ec) {
        LOG_DEBUG(kTarget, "node_modules could not be carried over; it will be reinstalled",
                  {"error", io::os_error(ec.value()).text()});
    }
}

}  // namespace ostrel::sync::apply::node_deps
