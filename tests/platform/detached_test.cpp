// Programs started for real; each leaves a marker file saying what it was given.
#include "platform/detached.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Waits for a file the started program writes; the program runs on its own.
std::string wait_for(const fs::path& marker) {
    // Waits in two stages, up to 10 seconds for the file to exist and up to 1 second more for it
    // to have content, since a file can be seen before anything is written to it. On a timeout the
    // caller gets whatever can be read then.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (int i = 0; i < 50 && testing::read_file(marker).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return testing::read_file(marker);
}

TEST(StartDetached, RunsTheArgumentListWithoutAShellInASessionOfItsOwn) {
    testing::TempDir dir;
    const auto script = dir / "app.sh";
    const auto marker = dir / "marker";
    // Field 6 of /proc/PID/stat is the session id. It is written first, and the arguments go to a
    // .tmp file that is renamed last, so once the marker exists both files are complete.
    write_file(script, "#!/bin/sh\ncut -d' ' -f6 /proc/$$/stat > \"$1.sid\"\nprintf '%s|' \"$@\" > \"$1.tmp\"\nmv \"$1.tmp\" \"$1\"\n");
    ::chmod(script.c_str(), 0755);
    // A shell would run the $(...) word and expand the star; the marker must show both unchanged.
    const auto started = start_detached({script.string(), marker.string(), "two words", "$(touch pwned)", "*"});
    ASSERT_TRUE(started) << started.error().text();
    EXPECT_EQ(wait_for(marker), marker.string() + "|two words|$(touch pwned)|*|");
    EXPECT_FALSE(fs::exists(fs::current_path() / "pwned"));
    const auto sid = std::stol(testing::read_file(fs::path(marker.string() + ".sid")));
    EXPECT_NE(sid, ::getsid(0));
}

TEST(StartDetached, ReportsAProgramThatCannotStart) {
    testing::TempDir dir;
    const auto missing = start_detached({(dir / "absent").string()});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().kind, io::ErrorKind::NotFound);
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // system's wording open.
    EXPECT_EQ(missing.error().text().rfind("start " + (dir / "absent").string() + ": ", 0), 0u) << missing.error().text();

    write_file(dir / "plain", "not a program");
    // The file exists but was never made executable, so the error is PermissionDenied and not
    // NotFound.
    const auto not_executable = start_detached({(dir / "plain").string()});
    ASSERT_FALSE(not_executable);
    EXPECT_EQ(not_executable.error().kind, io::ErrorKind::PermissionDenied);

    // A bare name is looked up in the PATH of the given environment, here a folder that does not
    // contain it.
    const auto off_path = start_detached({"no-such-program-here"}, Environment({{"PATH", dir.path().string()}}));
    ASSERT_FALSE(off_path);
    EXPECT_EQ(off_path.error().text(), "no-such-program-here not found on PATH");
}

}  // namespace
}  // namespace ostrel::platform
