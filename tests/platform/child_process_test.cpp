/*
 * Runs real shell scripts through run() and checks the two layers of its result. The outer layer
 * is an error only when the program cannot be started; otherwise it holds either Exited, with the
 * code and the collected stderr, or DeadlinePassed. The scripts write to stderr because that is
 * the stream whose text comes back in Exited.
 */
#include "platform/child_process.hpp"

#include <fcntl.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/owner_only.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::platform::child_process {
namespace {

using namespace std::chrono_literals;

TEST(ChildProcess, ArgumentsReachTheProgramAsWordsAndStderrIsCollected) {
    // The shell takes the word after the script, "sh", as $0, so "$@" begins at "a b". printf
    // repeats its format for each argument, which gives four words, each closed by a bar. Any
    // further shell pass over them would change $HOME and `x`.
    const Command command{"/bin/sh", {"-c", "printf '%s|' \"$@\" >&2; exit 3", "sh", "a b", "$HOME", "`x`", "'"}, "/", 10s};
    const auto ended = run(command);
    ASSERT_TRUE(ended) << ended.error().text();
    const auto& exited = std::get<Exited>(*ended);
    EXPECT_EQ(exited.code, 3);
    EXPECT_EQ(exited.stderr_text, "a b|$HOME|`x`|'|");
    EXPECT_EQ(exited.status_text(), "exit status: 3");
}

TEST(ChildProcess, RunsInTheWorkingFolderWithStdinClosedOff) {
    testing::TempDir dir;
    // cat copies its input until the end, so "done" is printed promptly only if stdin is already
    // at its end. An inherited open stdin could hold the script until the deadline.
    const auto ended = run({"/bin/sh", {"-c", "pwd >&2; cat; echo done >&2"}, dir.path(), 10s});
    ASSERT_TRUE(ended) << ended.error().text();
    EXPECT_EQ(std::get<Exited>(*ended).stderr_text, dir.path().string() + "\ndone\n");
}

TEST(ChildProcess, ADeadlineStopsTheWholeGroupGrandchildrenIncluded) {
    testing::TempDir dir;
    const auto pid_file = dir / "grandchild.pid";
    // The sleep is a child of the shell and so a grandchild of this test. wait keeps the shell
    // alive past the 1s deadline, and $! hands over the pid to look for afterwards.
    const auto script = "sleep 300 & echo $! > '" + pid_file.string() + "'; wait";
    const auto ended = run({"/bin/sh", {"-c", script}, dir.path(), 1s});
    ASSERT_TRUE(ended) << ended.error().text();
    const auto* late = std::get_if<DeadlinePassed>(&*ended);
    ASSERT_NE(late, nullptr);
    EXPECT_EQ(stop_text(late->stop), " and was stopped");
    const pid_t grandchild = std::stoi(testing::read_file(pid_file));
    // The grandchild was killed; once its new parent reaps it, it is gone.
    for (int i = 0; i < 200 && testing::process_alive(grandchild); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(testing::process_alive(grandchild));
}

TEST(ChildProcess, AProgramThatCannotStartIsAnError) {
    const auto ended = run({"/nonexistent/tool", {}, "/", 10s});
    ASSERT_FALSE(ended);
    EXPECT_NE(ended.error().text().find("No such file"), std::string::npos) << ended.error().text();
}

TEST(ChildProcess, ALongStderrDoesNotBlockTheProgram) {
    // 300000 bytes are more than a Linux pipe holds by default (64 KiB), so the script can finish
    // only if stderr is read while it still runs.
    const auto ended = run({"/bin/sh", {"-c", "head -c 300000 /dev/zero | tr '\\0' x >&2; exit 1"}, "/", 30s});
    ASSERT_TRUE(ended) << ended.error().text();
    const auto& exited = std::get<Exited>(*ended);
    EXPECT_EQ(exited.code, 1);
    EXPECT_EQ(exited.stderr_text.size(), 300000u);
}

TEST(ChildProcess, StandardOutputCanGoToAFileAndStandardErrorNowhere) {
    testing::TempDir dir;
    const auto capture = dir / "out";
    Fd fd(::open(capture.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_GE(fd.get(), 0);
    Command command{"/bin/sh", {"-c", "echo to-stdout; echo to-stderr >&2; exit 4"}, "/", 10s};
    command.stdout_fd = fd.get();
    command.discard_stderr = true;
    const auto ended = run(command);
    ASSERT_TRUE(ended) << ended.error().text();
    const auto& exited = std::get<Exited>(*ended);
    EXPECT_EQ(exited.code, 4);
    EXPECT_EQ(exited.stderr_text, "");
    EXPECT_EQ(testing::read_file(capture), "to-stdout\n");
}

}  // namespace
}  // namespace ostrel::platform::child_process
