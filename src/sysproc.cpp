/*
 * Answers questions about this process's effective user, the programs on PATH and the running
 * processes. The platform layer supplies the process records, and the two filters work only on
 * records passed in, so they run without touching the machine. Both filters lower-case a copy of
 * each name and path and turn backslashes into slashes before comparing, which lets one set of
 * patterns serve Windows and Linux paths. Enumeration failures travel up as ProcessListError.
 */
#include "sysproc.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "platform/path_search.hpp"
#include "platform/user.hpp"

namespace ostrel::sysproc {

namespace {

using identifiers::ascii_lower;

// Windows paths and fragments use "\", Linux ones "/": compare with one separator.
std::string with_slashes(std::string text) {
    std::ranges::replace(text, '\\', '/');
    return text;
}

// `lower` is the program `name` itself or its Windows form with ".exe".
bool names_program(std::string_view lower, std::string_view name) {
    // For "claude" (6 characters) the second form must be exactly 10 long, which "claude.exe" is;
    // without the length test "claude-code.exe" would pass too, having the same start and end.
    // Both arguments must already be lower case.
    return lower == name || (lower.size() == name.size() + 4 && lower.starts_with(name) && lower.ends_with(".exe"));
}

}  // namespace

std::string ProcessListError::text() const { return fmt::format("process enumeration failed: {}", source.message()); }

std::string current_user_sid() { return platform::user_sid(platform::effective_uid()); }

bool is_elevated() { return platform::effective_uid() == 0; }

std::optional<std::filesystem::path> find_on_path(std::string_view name, const platform::Environment& env) {
    for (const auto& folder : platform::search_path(env)) {
        for (std::string_view suffix : {"", ".exe", ".cmd"}) {
            auto candidate = folder / fmt::format("{}{}", name, suffix);
            std::error_code ec;
            // The error_code overload makes a missing or unreadable candidate count as no match
            // instead of throwing. AT_EACCESS tests the effective ids, where plain access() would
            // use the real ones.
            if (std::filesystem::is_regular_file(candidate, ec) &&
                ::faccessat(AT_FDCWD, candidate.c_str(), X_OK, AT_EACCESS) == 0)
                return candidate;
        }
    }
    return std::nullopt;
}

std::expected<std::vector<ProcessRecord>, ProcessListError> list_processes() {
    auto processes = platform::list_processes();
    if (!processes) return std::unexpected(ProcessListError{processes.error()});
    return std::move(*processes);
}

std::expected<std::vector<AgentProcess>, ProcessListError> find_processes(
    std::string_view name, const std::vector<std::string_view>& fragments) {
    auto processes = list_processes();
    if (!processes) return std::unexpected(processes.error());
    return agent_process_filter(*processes, name, fragments);
}

std::vector<AgentProcess> agent_process_filter(std::span<const ProcessRecord> processes, std::string_view name,
                                               const std::vector<std::string_view>& fragments) {
    std::vector<AgentProcess> matches;
    for (const auto& process : processes) {
        auto lower = ascii_lower(process.exe);
        if (!names_program(lower, name)) continue;
        // With no recorded path there is nothing to search, so a non-empty fragment cannot match
        // and the process comes out as outside, labelled by its name.
        auto image = process.path ? process.path->string() : std::string();
        auto searched = with_slashes(ascii_lower(image));
        // For `name` "claude", "/Applications/Claude.app/Contents/MacOS/Claude" is searched in
        // lower case and holds "/claude.app/", so it is inside whatever the fragments are.
        bool inside = searched.find(fmt::format("/{}.app/", name)) != std::string::npos ||
                      std::ranges::any_of(fragments, [&](std::string_view fragment) {
                          return searched.find(with_slashes(ascii_lower(fragment))) != std::string::npos;
                      });
        // The label keeps the letter case of the path; only the searched copy was changed. Two
        // processes with the same image give two entries.
        matches.push_back({image.empty() ? lower : image, !inside});
    }
    std::ranges::sort(matches);
    return matches;
}

std::vector<std::string> desktop_app_process_filter(std::span<const ProcessRecord> processes) {
    constexpr std::array<std::string_view, 3> cli_folders{"/.local/bin/", "/npm/", "/node_modules/"};
    std::vector<std::string> names;
    for (const auto& process : processes) {
        auto lower = ascii_lower(process.exe);
        if (!names_program(lower, "claude") && !lower.starts_with("claude helper")) continue;
        if (lower.find("claude code") != std::string::npos || names_program(lower, "claude-code")) continue;
        if (process.path) {
            // An image "C:\Tools\npm\claude.exe" becomes "c:/tools/npm/claude.exe" and is dropped
            // for its "/npm/" folder. A record without a path skips this test and is kept on its
            // name alone.
            auto path = with_slashes(ascii_lower(process.path->string()));
            if (std::ranges::any_of(cli_folders, [&](std::string_view f) { return path.find(f) != std::string::npos; }))
                continue;
        }
        names.push_back(process.exe);
    }
    return names;
}

}  // namespace ostrel::sysproc
