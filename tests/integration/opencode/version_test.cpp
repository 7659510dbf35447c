/*
 * Drives the OpenCode executable search, the version probe and run_opencode with small files and
 * shell scripts in temp folders. Each environment is built by hand, so the PATH of the machine
 * plays no part. The fixture tests install a script as `opencode`, run it through the code under
 * test and, in several of them, look into the private runtime folder afterwards to see that the
 * capture file is gone.
 */
#include "integration/opencode/version.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::opencode::version {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::names_in;
using testing::read_file;
using testing::write_file_in;

void write_program(const fs::path& path, std::string_view script) {
    write_file_in(path, "#!/bin/sh\n" + std::string(script));
    fs::permissions(path, fs::perms::owner_all);
}


// A PATH of one folder holding the fake `opencode`, and a private runtime folder to watch.
class FakeOpenCode : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path bin = temp / "bin";
    fs::path run = temp / "run";
    // The fake's own tools come from the system folders; no `opencode` is there.
    platform::Environment env{{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", run.string()}}};

    void SetUp() override {
        fs::create_directories(bin);
        fs::create_directories(run);
        // The capture file needs a runtime folder that only its owner can open; the last test
        // loosens this mode and gets a failure.
        fs::permissions(run, fs::perms::owner_all);
    }

    std::string failure_text(const VersionOutcome& outcome) {
        const auto* failed = std::get_if<Failed>(&outcome);
        // A fixed text for the other outcomes lets a wrong result show up as a plain string
        // mismatch.
        return failed ? failed->failure.text() : "not a failure";
    }
};

TEST(OpenCodeSearch, PathComesFirstThenTheExtraFoldersInOrder) {
    testing::TempDir temp;
    for (const auto* folder : {"a", "b", "c"}) fs::create_directories(temp / folder);
    fs::create_directories(temp / "a" / "opencode");  // a folder never counts
    write_file_in(temp / "b" / "opencode.exe", "");
    write_file_in(temp / "c" / "opencode", "");
    const std::vector<fs::path> extra = {temp / "c"};

    // Folder a holds only a directory of that name, so the search moves on to b and accepts the
    // `.exe` spelling before it reaches the extra folder c.
    const platform::Environment path_ab{{{"PATH", (temp / "a").string() + ":" + (temp / "b").string()}}};
    EXPECT_EQ(find_executable("opencode", extra, path_ab), temp / "b" / "opencode.exe");
    const platform::Environment path_a{{{"PATH", (temp / "a").string()}}};
    EXPECT_EQ(find_executable("opencode", extra, path_a), temp / "c" / "opencode");
    EXPECT_EQ(path_probe("opencode", extra, path_a), InstalledState::Installed);
    EXPECT_EQ(path_probe("opencode", {}, path_a), InstalledState::NotInstalled);
    // Without a PATH the answer is Unknown, even though the extra folder does hold an `opencode`.
    EXPECT_EQ(path_probe("opencode", extra, platform::Environment{{{"HOME", temp.path().string()}}}),
              InstalledState::Unknown);
}

TEST(OpenCodeSearch, ExtraFoldersNeedAHomeAndAppData) {
    const platform::Environment bare{{}};
    // Two folders are fixed; HOME adds four and APPDATA one. The order is part of the contract,
    // since the search takes the first match.
    EXPECT_EQ(locate_candidates(bare), (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin"}));
    const platform::Environment full{{{"HOME", "/h"}, {"APPDATA", "/roaming"}}};
    EXPECT_EQ(locate_candidates(full),
              (std::vector<fs::path>{"/opt/homebrew/bin", "/usr/local/bin", "/h/.opencode/bin", "/h/.bun/bin",
                                     "/h/.npm-global/bin", "/h/scoop/shims", "/roaming/npm"}));
}

TEST_F(FakeOpenCode, VersionOutputsAreParsedOrReported) {
    struct Case {
        std::string_view script;
        std::string expected;
    };
    // A leading `opencode` word and repeated v's are dropped, and blanks are trimmed. Two numbers
    // are not a version, a non-zero exit outweighs good output, and text on standard error is not
    // seen, which leaves "".
    const std::vector<Case> cases = {
        {"echo 'opencode v1.2.3'", "1.2.3"},
        {"echo vv2.0.30-beta.1", "2.0.30-beta.1"},
        {"echo '  1.2 '", R"(unrecognised output "1.2")"},
        {"echo 1.2.3; exit 1", "exit 1"},
        {"echo 1.2.3 >&2", R"(unrecognised output "")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        write_program(bin / "opencode", c.script);
        const auto outcome = probe_version(env);
        if (const auto* version = std::get_if<Version>(&outcome)) {
            // The version is put back together from its parts, so that `expected` can hold either
            // a version or a failure text.
            auto text = fmt::format("{}.{}.{}", version->version.major, version->version.minor, version->version.patch);
            if (!version->version.pre_release.empty()) text += "-" + fmt::format("{}", fmt::join(version->version.pre_release, "."));
            EXPECT_EQ(text, c.expected);
        } else {
            EXPECT_EQ(failure_text(outcome), c.expected);
        }
        EXPECT_TRUE(names_in(run).empty()) << "the capture file outlived the call";
    }
    fs::remove(bin / "opencode");
    EXPECT_TRUE(std::holds_alternative<NotInstalled>(probe_version(env)));
}

TEST_F(FakeOpenCode, ArgumentsAreWordsAndOnlyStandardOutputIsCaptured) {
    // The bar after each argument shows where words end: "a b" stays one word and `$HOME` is not
    // expanded. The final `cat` ends only if standard input is at its end; otherwise the call
    // would run into its limit.
    write_program(bin / "opencode", "printf '%s|' \"$@\"; echo noise >&2; cat");
    const auto result = run_opencode({"a b", "$HOME", "`x`"}, 10s, env);
    const auto* output = std::get_if<Output>(&result);
    ASSERT_NE(output, nullptr);
    EXPECT_EQ(output->text, "a b|$HOME|`x`|");
}

TEST_F(FakeOpenCode, AProgramPastItsLimitIsKilledAndReaped) {
    const auto pid_file = temp / "pid";
    // `exec` lets sleep take over the shell's process id, so the id in the file is that of the
    // process that must be gone. The partial output must not turn the timeout into a success.
    write_program(bin / "opencode", "echo $$ > '" + pid_file.string() + "'; echo partial; exec sleep 300");
    const auto started = std::chrono::steady_clock::now();
    const auto result = run_opencode({"debug", "config"}, 1s, env);
    // A wide margin for a slow machine, yet far below the 300 seconds of the sleep.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    const auto* failed = std::get_if<Failed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.text(), "timed out");
    EXPECT_FALSE(testing::process_alive(std::stoi(read_file(pid_file))));
    EXPECT_TRUE(names_in(run).empty());
}

TEST_F(FakeOpenCode, WithoutAPrivateRuntimeFolderTheCaptureFileFails) {
    write_program(bin / "opencode", "echo 1.0.0");
    // The runtime folder becomes readable by others and TMPDIR names a folder that does not exist,
    // so neither can take the capture file.
    fs::permissions(run, fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    const platform::Environment shared{{{"PATH", bin.string() + ":/usr/bin:/bin"}, {"XDG_RUNTIME_DIR", run.string()},
                                        {"TMPDIR", (temp / "missing" / "tmp").string()}}};
    const auto result = run_opencode({"--version"}, 5s, shared);
    const auto* failed = std::get_if<Failed>(&result);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(failed->failure.text().rfind("capture file: ", 0), 0u) << failed->failure.text();
}

}  // namespace
}  // namespace ostrel::integration::opencode::version
