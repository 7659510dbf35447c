/*
 * Puts small shell scripts in the place of pkexec to see which command line PkexecLauncher builds
 * and how it reads the exit code. Code 1 comes back as the program's own result, 126 as a refusal
 * and 127 as a failed launch.
 */
#include "platform/elevation.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::platform {
namespace {

namespace fs = std::filesystem;

// A stand-in for pkexec that records its arguments, one per line, and exits with `code`.
fs::path fake_pkexec(const testing::TempDir& dir, int code) {
    const auto path = dir.path() / ("pkexec-" + std::to_string(code));
    // The temporary stream is closed at the end of this statement. That matters because Linux
    // refuses to execute a file that is still open for writing. "$0.args" puts the record next to
    // the script.
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$0.args\"\nexit " << code << "\n";
    ::chmod(path.c_str(), 0755);
    return path;
}

std::vector<std::string> lines(const fs::path& path) {
    std::ifstream in(path);
    std::vector<std::string> out;
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

TEST(PkexecLauncher, RunsThisExecutableWithTheArguments) {
    testing::TempDir dir;
    const auto pkexec = fake_pkexec(dir, 0);
    PkexecLauncher launcher(pkexec);
    auto r = launcher.run_elevated({"__install-claude-policy", "/a b/job.json", "$(not a shell)"});
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, 0u);
    // The first recorded word must be the resolved path of this test binary, followed by the
    // arguments unchanged, one per line.
    EXPECT_EQ(lines(pkexec.string() + ".args"),
              (std::vector<std::string>{fs::read_symlink("/proc/self/exe").string(), "__install-claude-policy",
                                        "/a b/job.json", "$(not a shell)"}));
}

TEST(PkexecLauncher, ExitCodes) {
    testing::TempDir dir;
    auto run = [&](int code) { return PkexecLauncher(fake_pkexec(dir, code)).run_elevated({"x"}); };
    EXPECT_EQ(run(1).value(), 1u);
    EXPECT_TRUE(std::holds_alternative<ElevationRefused>(run(126).error()));
    const auto failed = std::get<ElevatedLaunchFailed>(run(127).error());
    EXPECT_EQ(failed.stage, 0u);
    EXPECT_EQ(failed.code, 127u);
    // With nothing at the path, code carries the errno of the failed start instead of an exit
    // code.
    const auto missing =
        std::get<ElevatedLaunchFailed>(PkexecLauncher(dir.path() / "absent").run_elevated({"x"}).error());
    EXPECT_EQ(missing.stage, 0u);
    EXPECT_EQ(missing.code, static_cast<std::uint32_t>(ENOENT));
}

}  // namespace
}  // namespace ostrel::platform
