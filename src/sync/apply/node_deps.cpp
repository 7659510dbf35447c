#include "sync/apply/node_deps.hpp"

#include <array>
#include <cctype>
#include <cstdio>
#include <variant>

#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "obs/event.hpp"
#include "platform/child_process.hpp"
#include "sysproc.hpp"

namespace ostrel::sync::apply::node_deps {

namespace {

namespace child = platform::child_process;

constexpr std::string_view kTarget = "nimbrel_ostrel::sync::node";
constexpr std::array<std::string_view, 4> kLockFiles = {"bun.lock", "bun.lockb", "npm-shrinkwrap.json",
                                                        "package-lock.json"};
constexpr std::size_t kStderrChars = 400;

std::optional<std::string> read_bytes(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text || !*text) return std::nullopt;
    return std::move(**text);
}

// The file's bytes even when they are not UTF-8 (bun.lockb is binary).
std::optional<std::string> read_raw(const fs::path& path) {
    std::error_code ec;
    if (!fs::is_regular_file(path, ec)) return std::nullopt;
    std::string bytes;
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
        char buffer[16384];
        std::size_t got = 0;
        while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.append(buffer, got);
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

NodeInstallOutcome not_installed(std::string warning) {
    return {NodeInstallOutcome::Kind::NotInstalled, {}, std::move(warning)};
}

std::string deadline_seconds(std::chrono::milliseconds deadline) {
    return fmt::format("{}", std::chrono::duration_cast<std::chrono::seconds>(deadline).count());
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
    input.reserve(package->size() + lock->size() + lock_file.size() + 16);
    input.append("package.json").push_back('\0');
    input.append(*package).push_back('\0');
    input.append(lock_file).push_back('\0');
    input.append(*lock).push_back('\0');
    return sha256_hex(input);
}

NodeInstallOutcome install(const fs::path& folder, const Options& options) {
    std::error_code ec;
    if (!fs::is_regular_file(folder / "package.json", ec)) return {};
    const auto lock = find_lock_file(folder);
    if (!lock) return {};
    const auto digest = dependency_digest(folder, *lock);
    if (!digest) return not_installed("package.json or its lockfile could not be read");
    const auto modules = folder / "node_modules";
    const auto marker = modules / kMarker;
    if (fs::is_directory(modules, ec) && read_bytes(marker) == *digest)
        return {NodeInstallOutcome::Kind::AlreadyInstalled, {}, {}};

    const std::string tool = lock->starts_with("bun.") ? "bun" : "npm";
    const auto found = sysproc::find_on_path(tool, options.env);
    if (!found) return not_installed(fmt::format("{} is not on PATH, so {} was not installed", tool, *lock));

    child::Command command{.program = *found, .arguments = {}, .working_dir = folder, .deadline = options.deadline};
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
    if (tool == "bun") command.arguments.insert(command.arguments.end(), {"install", "--frozen-lockfile", "--ignore-scripts"});
    else command.arguments.insert(command.arguments.end(), {"ci", "--ignore-scripts", "--no-audit", "--no-fund"});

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
    const auto& exited = std::get<child::Exited>(*ended);
    if (exited.code == 0) {
        if (auto written = fsutil::write_file_atomic(marker, *digest); !written) {
            return not_installed(fmt::format("{} finished but {} could not be written: {}", tool, marker.string(),
                                             written.error().text()));
        }
        return {NodeInstallOutcome::Kind::Installed, tool, {}};
    }
    std::string stderr_text = exited.stderr_text;
    if (exited.stderr_error) stderr_text = fmt::format("{}\n(stderr truncated: {})", stderr_text, exited.stderr_error->text());
    return not_installed(
        fmt::format("{} exited with {}: {}", tool, exited.status_text(), last_chars(trimmed(stderr_text), kStderrChars)));
}

void carry_node_modules(const fs::path& displaced, const fs::path& new_folder) {
    const auto lock = find_lock_file(new_folder);
    if (!lock) return;
    const auto digest = dependency_digest(new_folder, *lock);
    if (!digest) return;
    const auto old_modules = displaced / "node_modules";
    if (read_bytes(old_modules / kMarker) != *digest) return;
    std::error_code ec;
    fs::rename(old_modules, new_folder / "node_modules", ec);
    if (ec) {
        LOG_DEBUG(kTarget, "node_modules could not be carried over; it will be reinstalled",
                  {"error", io::os_error(ec.value()).text()});
    }
}

}  // namespace ostrel::sync::apply::node_deps
