/*
 * Checks program lookup on PATH, filtering of process lists by name and path, and user identity by
 * effective uid. The lookup tests build a small tree with make_entries and point a private PATH at
 * it through path_env, so the machine's own PATH plays no part. The two filter tests feed in
 * literal records and need no real processes, while one test starts a real child and looks it up
 * in the live list.
 */
#include "sysproc.hpp"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::sysproc {
namespace {

namespace fs = std::filesystem;

// Makes the entries of a find_on_path case under `t`: "f" an executable file (0755), "f!" a
// file without execute bits, "f~" one only its owner (root in CI) may execute, "f/" a folder,
// "f@target" a link to target.
void make_entries(const fs::path& t, const std::vector<std::string>& entries) {
    // Taken by copy, because the mode mark is popped off the end before the rest serves as a path.
    for (auto entry : entries) {
        // For "a/tool@c/real" this is 6, giving the name "a/tool" and the target "c/real". Without
        // an "@" it is npos, and substr then takes the whole entry.
        auto at = entry.find('@');
        mode_t mode = 0755;
        if (entry.ends_with('!') || entry.ends_with('~')) {
            mode = entry.ends_with('!') ? 0644 : 0744;
            entry.pop_back();
        }
        auto path = t / entry.substr(0, at);
        // The chmod below overrides the umask, so that other users can pass through the folder.
        // For "tool" the parent is t itself. For "a/tool/" the trailing slash makes the parent
        // a/tool, so the folder already exists when create_directory is reached.
        fs::create_directories(path.parent_path());
        ::chmod(path.parent_path().c_str(), 0755);
        // The target need not exist, which is how "a/tool@c/missing" becomes a dangling link.
        if (at != std::string::npos) fs::create_symlink(t / entry.substr(at + 1), path);
        else if (entry.ends_with('/')) fs::create_directory(path);
        else {
            // The temporary stream closes at the end of this statement. A file created this way
            // has no execute bits, so the mode must be set afterwards.
            std::ofstream(path) << "#!/bin/sh\n";
            ::chmod(path.c_str(), mode);
        }
    }
}

// Builds an environment holding PATH alone, or no variable at all when path is empty, which is how
// the "no PATH" case is made.
platform::Environment path_env(const fs::path& t, std::string path) {
    std::map<std::string, std::string, std::less<>> vars;
    if (path.empty()) return platform::Environment(vars);
    // Each search starts again from the front, so the loop ends only if the folder's own path has
    // no "{t}" in it. With t as /tmp/x, "{t}/a:{t}/b" becomes "/tmp/x/a:/tmp/x/b".
    for (auto p = path.find("{t}"); p != std::string::npos; p = path.find("{t}")) path.replace(p, 3, t.string());
    vars["PATH"] = path;
    return platform::Environment(vars);
}

// Folders form the outer order and suffixes the inner one: with a/tool.cmd and b/tool, the first
// folder answers with its .cmd before b is looked at.
TEST(FindOnPath, FoldersInOrderThenSuffixesWithinEach) {
    struct Case {
        std::string name;
        std::vector<std::string> entries;  // see make_entries
        std::string path;                  // PATH, with {t} for the test folder
        std::string want;                  // relative to the test folder; empty: none
    };
    const Case cases[] = {
        {"the bare name wins over .exe", {"a/tool", "a/tool.exe"}, "{t}/a", "a/tool"},
        {".exe wins over .cmd", {"a/tool.cmd", "a/tool.exe"}, "{t}/a", "a/tool.exe"},
        {"an earlier folder wins whatever the suffix", {"a/tool.cmd", "b/tool"}, "{t}/a:{t}/b", "a/tool.cmd"},
        {"folders never match", {"a/tool/", "a/tool.exe/", "b/tool.cmd"}, "{t}/a:{t}/b", "b/tool.cmd"},
        {"a link to a file counts", {"c/real", "a/tool@c/real"}, "{t}/a", "a/tool"},
        {"a dangling link does not", {"a/tool@c/missing", "b/tool.exe"}, "{t}/a:{t}/b", "b/tool.exe"},
        {"a file without execute bits does not", {"a/tool!", "a/tool.exe!", "b/tool"}, "{t}/a:{t}/b", "b/tool"},
        {"nor a link to one", {"c/real!", "a/tool@c/real", "b/tool"}, "{t}/a:{t}/b", "b/tool"},
        {"a missing folder is passed over", {"b/tool"}, "{t}/nowhere:{t}/b", "b/tool"},
        {"empty entries are not the current folder", {"tool", "b/tool"}, "::{t}/b:", "b/tool"},
        {"only empty entries find nothing", {"tool"}, ":", ""},
        {"nothing found", {"a/other"}, "{t}/a", ""},
        {"no PATH", {"a/tool"}, "", ""},
    };
    // The current folder belongs to the whole process, so it is put back right after each lookup,
    // before the checks.
    const auto previous = fs::current_path();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        testing::TempDir dir;
        const auto& t = dir.path();
        make_entries(t, c.entries);
        // The current folder holds a "tool" in some cases; it must never be found.
        fs::current_path(t);
        auto found = find_on_path("tool", path_env(t, c.path));
        fs::current_path(previous);
        // The message is evaluated only when the check fails, so found is dereferenced only when
        // it holds a value.
        if (c.want.empty()) EXPECT_FALSE(found) << *found;
        else EXPECT_EQ(found, t / c.want);
    }
}

// Both lookups share one environment and one tree, so only the user differs between them.
TEST(FindOnPath, ExecuteBitsCountForThisProcessUser) {
    OSTREL_REQUIRE_ROOT();
    testing::TempDir dir;
    const auto& t = dir.path();
    ::chmod(t.c_str(), 0755);
    // a/tool gets mode 0744, which leaves other users read access only. The folders are all 0755,
    // so the file's own mode decides the outcome and not a folder nobody can't enter.
    make_entries(t, {"a/tool~", "b/tool"});
    const auto env = path_env(t, "{t}/a:{t}/b");
    // Root owns it and may execute it; nobody may not.
    EXPECT_EQ(find_on_path("tool", env), t / "a" / "tool");
    testing::run_as_nobody([&] { EXPECT_EQ(find_on_path("tool", env), t / "b" / "tool"); });
}

// The name must match as a whole, apart from case and one trailing ".exe"; longer names such as
// "codexx.exe" or "codex.exe.bak" drop out. The flag is true when the path matches no known
// install place, or when there is no path.
TEST(AgentProcesses, NamesWithOrWithoutExeAndTheOutsideFlag) {
    const std::vector<ProcessRecord> processes{
        {"codex", fs::path("/usr/local/bin/codex")},
        {"CODEX.EXE", fs::path("/home/u/.local/programs/codex/CODEX.EXE")},
        {"codex", std::nullopt},
        {"Codex", fs::path("/opt/codex.app/bin/Codex")},
        {"Codex.exe", fs::path("C:\\Users\\U\\AppData\\Local\\Programs\\Codex\\Codex.exe")},
        {"Codex", fs::path("/Applications/Codex.app/Contents/MacOS/Codex")},
        {"codex-cli.exe", fs::path("/x/codex-cli.exe")},
        {"codexx.exe", std::nullopt},
        {"codex.exe.bak", std::nullopt},
        {"xcodex.exe", std::nullopt},
    };
    // Sorted by text in byte order, not in input order: "/" comes before "C", and "C" before "c".
    const std::vector<AgentProcess> want{
        {"/Applications/Codex.app/Contents/MacOS/Codex", false},  // the bundle segment in any case
        {"/home/u/.local/programs/codex/CODEX.EXE", false},  // the fragment, "\" matching "/"
        {"/opt/codex.app/bin/Codex", false},                 // the bundle segment
        {"/usr/local/bin/codex", true},
        {"C:\\Users\\U\\AppData\\Local\\Programs\\Codex\\Codex.exe", false},  // the path's case aside
        {"codex", true},                                     // no image path: the lower-cased name
    };
    // Only one fragment is passed, so the two .app paths get false from the filter's own bundle
    // rule.
    EXPECT_EQ(agent_process_filter(processes, "codex", {"\\Programs\\Codex\\"}), want);
}

// A record is dropped for its path, as under node_modules, or for its name, as with the helper
// that sits in the desktop folder but names the command-line tool.
TEST(DesktopAppProcesses, DesktopNamesButNotCommandLineInstalls) {
    const std::vector<ProcessRecord> processes{
        {"Claude.exe", fs::path("/opt/Claude/Claude.exe")},
        {"claude", fs::path("/usr/lib/claude-desktop/claude")},
        {"Claude Helper (Renderer)", fs::path("/opt/Claude/helper")},
        {"CLAUDE.EXE", fs::path("C:\\Users\\u\\AppData\\Roaming\\NPM\\CLAUDE.EXE")},
        {"claude", fs::path("/home/u/.local/bin/claude")},
        {"claude", fs::path("/home/u/lib/node_modules/.bin/claude")},
        {"Claude Helper for Claude Code", fs::path("/opt/Claude/helper")},
        {"claude-code.exe", std::nullopt},
        {"claudex.exe", std::nullopt},
        {"claude", std::nullopt},
    };
    // Names keep their spelling, input order and duplicates. The last entry is the record without
    // a path, kept on its name alone.
    const std::vector<std::string> want{"Claude.exe", "claude", "Claude Helper (Renderer)", "claude"};
    EXPECT_EQ(desktop_app_process_filter(processes), want);
}

TEST(AgentProcesses, FindsARunningChildByItsName) {
    testing::TempDir dir;
    fs::create_directory(dir.path() / "tools");
    // The pid keeps parallel runs apart. For pid 412 the search is for "probe412" while the image
    // is "Probe412.EXE", so case and suffix must both be set aside.
    auto name = fmt::format("probe{}", ::getpid());
    auto image = dir.path() / "tools" / fmt::format("Probe{}.EXE", ::getpid());
    // A running copy of sleep under a name of our own.
    fs::copy_file("/bin/sleep", image);
    fs::permissions(image, fs::perms::owner_all);
    testing::ChildProcess child({image.string(), "600"});
    // The spawn may return before the child has replaced its image; wait until /proc shows it.
    auto exe = fs::path("/proc") / std::to_string(child.pid()) / "exe";
    // Waits at most about 500 times 10 ms, or five seconds. A link that can't be read yet gives an
    // empty path and simply counts as not ready.
    for (int i = 0; i < 500; ++i) {
        std::error_code ec;
        if (fs::read_symlink(exe, ec) == image) break;
        ::usleep(10'000);
    }

    auto inside = find_processes(name, {"/tools/"});
    ASSERT_TRUE(inside) << inside.error().text();
    EXPECT_EQ(*inside, (std::vector<AgentProcess>{{image.string(), false}}));

    // The same process is still reported when no fragment matches; only its flag changes.
    auto outside = find_processes(name, {"/elsewhere/"});
    ASSERT_TRUE(outside) << outside.error().text();
    EXPECT_EQ(*outside, (std::vector<AgentProcess>{{image.string(), true}}));

    auto all = list_processes();
    ASSERT_TRUE(all);
    // The raw list keeps the file name as spelled on disk, suffix and capitals included.
    EXPECT_TRUE(std::ranges::any_of(*all, [&](const ProcessRecord& p) { return p.exe == image.filename() && p.path == image; }));
}

TEST(ProcessList, FailureText) {
    EXPECT_EQ(ProcessListError{std::make_error_code(std::errc::permission_denied)}.text(),
              "process enumeration failed: Permission denied");
}

// The effective uid decides, not the real one; changing uids needs root, which CI has.
TEST(CurrentUser, SidAndElevationFollowTheEffectiveUid) {
    if (::geteuid() != 0) GTEST_SKIP() << "changing uids needs root";
    EXPECT_TRUE(is_elevated());
    // The statement runs in a child process, so the uid changes never reach this one. The saved
    // uid stays 0 in the first step, which is what allows the second step to make root effective
    // again while the real uid becomes 65534.
    EXPECT_EXIT(
        {
            bool ok = ::setresuid(0, 65534, 0) == 0 && !is_elevated() && current_user_sid() == "S-1-22-1-65534" &&
                      ::setresuid(65534, 0, 0) == 0 && is_elevated() && current_user_sid() == "S-1-22-1-0";
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace ostrel::sysproc
