// The swap, its rollback, the start-up clean-up and the redaction helper, on real files.
#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/install.hpp"
#include "update/install/windows.hpp"
#include "update/redact.hpp"

namespace ostrel::update::install {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class SwapTest : public ::testing::Test {
protected:
    void SetUp() override {
        write_file(exe, "v1");
        fs::permissions(exe, fs::perms(0755));
        write_file(staged, "v2");
        // The staged file gets a different mode from the executable, so that the test can tell
        // which of the two the swapped file ends up with.
        fs::permissions(staged, fs::perms(0600));
    }
    // The two paths below are built from dir in their initialisers, so it must be declared before
    // them.
    testing::TempDir dir;
    fs::path exe = dir / "ostrel";
    fs::path staged = dir / "update-0.75.0-linux";
};

TEST_F(SwapTest, NewBuildTakesTheNameAndModeAndTheOldOneStaysBeside) {
    write_file(old_path(exe), "stale");
    testing::LogCapture logs;
    const auto swapped = windows::swap_binary(staged, exe);
    ASSERT_TRUE(swapped) << swapped.error().text();
    EXPECT_EQ(read_file(exe), "v2");
    // The staged file was 0600, so 0755 can only have been carried over from the old executable.
    // Without that step the new build could not be started.
    EXPECT_EQ(testing::mode_of(exe) & 07777, 0755u);
    EXPECT_EQ(read_file(old_path(exe)), "v1");
    EXPECT_FALSE(fs::exists(dir / "ostrel.new"));
    const auto replaced = logs.with_message("update: binary replaced");
    ASSERT_EQ(replaced.size(), 1u);
    EXPECT_EQ(replaced[0].field("path"), exe.string());

    // A second swap in the same run replaces the first one's leftover.
    write_file(staged, "v3");
    ASSERT_TRUE(windows::swap_binary(staged, exe));
    EXPECT_EQ(read_file(exe), "v3");
    // Only one generation is kept: v2 has taken the place of v1, which is gone.
    EXPECT_EQ(read_file(old_path(exe)), "v2");
}

TEST_F(SwapTest, FailedFinalRenameLeavesThePreviousBuildInPlace) {
    // Stands in for the rename that puts the new build under its final name. It reports EBUSY
    // without touching a file, which is why the expected error text can be built from that same
    // code.
    const windows::Rename failing = [](const fs::path&, const fs::path&) {
        return std::make_error_code(std::errc::device_or_resource_busy);
    };
    const auto swapped = windows::swap_binary(staged, exe, failing);
    ASSERT_FALSE(swapped);
    EXPECT_EQ(swapped.error().text(),
              fmt::format("io error at {}: {}", exe.string(), io::os_error(EBUSY).text()));
    EXPECT_EQ(read_file(exe), "v1");
    EXPECT_EQ(testing::mode_of(exe) & 07777, 0755u);
    // The listing proves the rollback complete: neither an .old nor a .new file remains, and the
    // staged release is still there for another try.
    EXPECT_EQ(testing::names_in(dir.path()), (std::set<std::string>{"ostrel", "update-0.75.0-linux"}));
}

TEST(FinishPendingSwap, RemovesThePreviousBuildOrRetriesNextStart) {
    testing::TempDir dir;
    const auto exe = dir / "ostrel";
    write_file(old_path(exe), "v1");
    {
        // The inner block ends this capture, so the counts further down start from nothing.
        testing::LogCapture logs;
        windows::finish_pending_swap(exe);
        EXPECT_FALSE(fs::exists(old_path(exe)));
        const auto removed = logs.with_message("update: removed previous binary");
        ASSERT_EQ(removed.size(), 1u);
        EXPECT_EQ(removed[0].field("path"), old_path(exe).string());
    }
    // Something that cannot be removed stays for the next start.
    fs::create_directories(old_path(exe) / "busy");
    testing::LogCapture logs;
    // A plain remove fails on a directory that is not empty, even for root, so this acts like a
    // file that is still locked. The failure must be logged and nothing else.
    windows::finish_pending_swap(exe);
    EXPECT_TRUE(fs::exists(old_path(exe)));
    EXPECT_EQ(logs.with_message("update: previous binary still locked; will retry next start").size(), 1u);
    EXPECT_TRUE(logs.with_message("update: removed previous binary").empty());
}

TEST(ProbeWritable, UsesTheCurrentFolderForABareName) {
    testing::TempDir dir;
    const auto previous = fs::current_path();
    fs::current_path(dir.path());
    const auto probed = probe_writable("ostrel");
    // The working directory belongs to the whole process, so it is restored before the first
    // ASSERT, which would return from the test and leave later tests in a deleted folder.
    fs::current_path(previous);
    ASSERT_TRUE(probed) << probed.error().text();
    EXPECT_EQ(*probed, fs::path("ostrel"));
    // Whatever the probe creates to try the folder must be gone again when it returns.
    EXPECT_TRUE(testing::names_in(dir.path()).empty());
}

TEST(LocateCurrentExe, IsTheRealPathOfThisProcess) {
    const auto located = locate_current_exe();
    ASSERT_TRUE(located) << located.error().text();
    // On Linux /proc/self/exe is a link to the running program, and canonical resolves it to a
    // path free of links.
    EXPECT_EQ(*located, fs::canonical("/proc/self/exe"));
}

TEST(RedactSecretValues, ReplacesSecretLikeKeysAtAnyDepth) {
    auto document = ::toml::parse(R"(
gateway_url = "https://gw.example"
path = "/home/u/pat.txt"
[pat]
file = "x"
[[servers]]
name = "a"
client_secret = "s3cret"
[proxy]
port = 4000
session_token = { value = "t" }
)");
    update::redact_secret_values(document);
    EXPECT_EQ(document["gateway_url"].value<std::string>(), "https://gw.example");
    // A harmless key such as path is blanked along with pat, so the match errs on the side of
    // hiding too much.
    EXPECT_EQ(document["path"].value<std::string>(), "***REDACTED***");
    // When a matching key holds a table, the whole table is replaced by one string; its inner keys
    // are not visited one by one. The same holds for session_token below.
    EXPECT_EQ(document["pat"].value<std::string>(), "***REDACTED***");
    EXPECT_EQ(document["servers"][0]["name"].value<std::string>(), "a");
    EXPECT_EQ(document["servers"][0]["client_secret"].value<std::string>(), "***REDACTED***");
    EXPECT_EQ(document["proxy"]["port"].value<std::int64_t>(), 4000);
    EXPECT_EQ(document["proxy"]["session_token"].value<std::string>(), "***REDACTED***");
}

}  // namespace
}  // namespace ostrel::update::install
