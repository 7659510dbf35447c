/*
 * Exercises the removal of Claude Code MCP policy from a folder: a managed-mcp.json that is
 * deleted whole, and allowlist keys that are cut out of managed-settings.json. Content recognised
 * as the program's own is removed; anything else stays byte for byte and is reported by one
 * warning, and the call still succeeds. When the folder refuses the change, the work goes as a
 * single staged job to an elevated launcher, played here by a double that declines or runs the job
 * in this process. Those tests need root because they make the folder immutable.
 */
#include "install/managed_mcp.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/elevated_job.hpp"
#include "install/elevated_job/child.hpp"
#include "support/immutable.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::managed_mcp {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Matched against the captured log messages, so these texts must equal the ones the removal logs,
// word for word.
constexpr auto kForeignMcp = "a Claude Code MCP policy the ostrel did not write is in place; left untouched";
constexpr auto kForeignAllowlist =
    "Claude Code MCP allowlist keys the ostrel did not write are in place; left untouched";
// The sample the removal accepts as its own: its single server is an HTTP address on the loopback
// host under /mcp/.
constexpr auto kOwnMcp = R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:48217/mcp/docs"}}})";
constexpr auto kOwnAllowlist =
    "{\n  \"model\": \"opus\",\n  \"allowedMcpServers\": [{\"serverUrl\": \"http://localhost:48217/mcp/wiki/\"}],\n"
    "  \"theme\": \"dark\",\n  \"allowManagedMcpServersOnly\": true,\n  \"cleanupPeriodDays\": 9\n}\n";

// Each test gets a new fixture and so an empty folder. dir_ must stay declared first, because both
// paths are initialised from it.
class ManagedMcp : public ::testing::Test {
protected:
    testing::TempDir dir_;
    fs::path mcp_ = dir_ / "managed-mcp.json";
    fs::path settings_ = dir_ / "managed-settings.json";
};

TEST_F(ManagedMcp, OwnMcpFileIsRemoved) {
    write_file(mcp_, kOwnMcp);
    testing::LogCapture logs;
    ASSERT_TRUE(remove_policy(dir_.path()));
    EXPECT_FALSE(fs::exists(mcp_));
    // Removing the program's own file must not log the foreign-policy warning.
    EXPECT_TRUE(logs.with_message(kForeignMcp).empty());
}

TEST_F(ManagedMcp, ForeignMcpFilesStayWithAWarning) {
    // One foreign server is enough to keep the whole file, even beside an own one. An empty server
    // list, a server started by command and text that is not JSON are not recognised as own
    // either.
    const char* files[] = {
        R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:48217/mcp/docs"},
                          "corp": {"url": "https://mcp.corp.example/x"}}})",
        R"({"mcpServers": {}})",
        R"({"mcpServers": {"docs": {"command": "run-docs"}}})",
        "not json at all",
    };
    for (const char* text : files) {
        write_file(mcp_, text);
        // Created anew for each file, so the count of one below belongs to this file alone.
        testing::LogCapture logs;
        ASSERT_TRUE(remove_policy(dir_.path())) << text;
        EXPECT_EQ(read_file(mcp_), text);
        const auto warned = logs.with_message(kForeignMcp);
        ASSERT_EQ(warned.size(), 1u) << text;
        EXPECT_EQ(warned[0].target, "ostrel::install::managed-mcp");
        EXPECT_EQ(warned[0].field("path"), mcp_.string());
    }
}

// Traces the key order: model, allowedMcpServers, theme, allowManagedMcpServersOnly,
// cleanupPeriodDays. Removing the second key moves cleanupPeriodDays into its place;
// allowManagedMcpServersOnly is then last and simply drops off, leaving model, cleanupPeriodDays,
// theme.
TEST_F(ManagedMcp, OwnAllowlistKeysAreRemovedAndTheRestKept) {
    write_file(settings_, kOwnAllowlist);
    ASSERT_TRUE(remove_policy(dir_.path()));
    // The removed keys' places are taken by the last key each time.
    EXPECT_EQ(read_file(settings_),
              "{\n  \"model\": \"opus\",\n  \"cleanupPeriodDays\": 9,\n  \"theme\": \"dark\"\n}\n");
    EXPECT_FALSE(foreign_allowlist_present(settings_));
}

TEST_F(ManagedMcp, ForeignAllowlistsStay) {
    // Ownership is judged on the allowlist as a whole: the managed-only flag by itself, an empty
    // list, a list mixing a loopback and a remote server, and an entry given by name all count as
    // foreign.
    const char* files[] = {
        R"({"allowManagedMcpServersOnly": true})",
        R"({"allowedMcpServers": [], "model": "opus"})",
        R"({"allowedMcpServers": [{"serverUrl": "http://localhost:1/mcp/a"}, {"serverUrl": "https://x.example/mcp/a"}]})",
        R"({"allowedMcpServers": [{"serverName": "a"}], "allowAllClaudeAiMcps": false})",
    };
    for (const char* text : files) {
        write_file(settings_, text);
        EXPECT_TRUE(foreign_allowlist_present(settings_)) << text;
        // An empty optional inside a successful result means there is nothing to rewrite, as
        // opposed to an error, which would make value() throw.
        EXPECT_EQ(remove_allowlist(settings_).value(), std::nullopt) << text;
        testing::LogCapture logs;
        ASSERT_TRUE(remove_policy(dir_.path())) << text;
        EXPECT_EQ(read_file(settings_), text);
        const auto warned = logs.with_message(kForeignAllowlist);
        ASSERT_EQ(warned.size(), 1u) << text;
        EXPECT_EQ(warned[0].field("path"), settings_.string());
    }
}

TEST_F(ManagedMcp, NothingThereIsNothingToDo) {
    testing::LogCapture logs;
    ASSERT_TRUE(remove_policy(dir_.path()));
    EXPECT_TRUE(logs.events().empty());
    EXPECT_TRUE(testing::names_in(dir_.path()).empty());

    write_file(settings_, R"({"model": "opus"})");
    // Equal content would not reveal a needless rewrite, so the modification time is compared as
    // well.
    const auto before = fs::last_write_time(settings_);
    ASSERT_TRUE(remove_policy(dir_.path()));
    EXPECT_EQ(fs::last_write_time(settings_), before);
    EXPECT_FALSE(foreign_allowlist_present(settings_));
}

// Valid JSON that is not an object and text that does not parse are both errors, each starting
// with the file's path so the user knows which file to repair.
TEST_F(ManagedMcp, ReadErrorsNameThePath) {
    write_file(settings_, "[1, 2]");
    auto read = read_managed_settings(settings_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().text(), settings_.string() + ": existing file is not a JSON object");

    write_file(settings_, "{oops");
    read = read_managed_settings(settings_);
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().kind, io::ErrorKind::InvalidData);
    EXPECT_TRUE(read.error().text().starts_with(settings_.string() + ": ")) << read.error().text();
    // The presence check answers false for a file it cannot parse, so false does not prove that
    // the file is free of foreign keys; remove_policy reports the failure instead.
    EXPECT_FALSE(foreign_allowlist_present(settings_));
    // The removal cannot judge such a file and says so.
    EXPECT_FALSE(remove_policy(dir_.path()));

    fs::remove(settings_);
    // A directory in the file's place makes the read fail even for root, whom permission bits
    // would not stop.
    fs::create_directory(mcp_);
    const auto mcp = read_managed_mcp(mcp_);
    ASSERT_FALSE(mcp);
    EXPECT_TRUE(mcp.error().text().starts_with(mcp_.string() + ": ")) << mcp.error().text();
}

// Answers for the elevated side: declines, or runs it in this process (the suite runs as root)
// after `before_child`, with Claude Code's folder moved to the test's own.
class ElevationDouble final : public platform::ElevatedLauncher {
public:
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(const std::vector<std::string>& args) override {
        // Counted before the decision, so a declined request is counted too.
        ++launches;
        if (!claude_code_dir) return std::unexpected(platform::ElevatedLaunchError{platform::ElevationRefused{}});
        if (before_child) before_child();
        // The staged job is the second argument. It is copied before the child runs, so a test can
        // inspect it after the staged files are gone.
        job = json::read_text<elevated_job::StagedJob>(read_file(args.at(1))).value().job;
        const elevated_job::child::Requester root{"S-1-22-1-0", "/unused", {}, *claude_code_dir};
        return static_cast<std::uint32_t>(elevated_job::child::run(std::span(args).subspan(1), root));
    }
    int launches = 0;
    // Doubles as the switch: while it is empty the launcher declines, and once set it is the
    // folder the child works on.
    std::optional<fs::path> claude_code_dir;
    std::function<void()> before_child;
    elevated_job::ElevatedJob job;
};

// Claude Code's folder holding the program's own MCP file and allowlist.
fs::path own_policy_folder_in(const fs::path& dir) {
    const auto folder = dir / "claude-code";
    fs::create_directories(folder);
    write_file(folder / "managed-mcp.json", kOwnMcp);
    write_file(folder / "managed-settings.json", kOwnAllowlist);
    return folder;
}

// Where the job's private folders go: a temporary folder anyone may use, as /tmp is.
platform::Environment runtime_in(const fs::path& tmp) {
    fs::create_directories(tmp);
    fs::permissions(tmp, fs::perms::all | fs::perms::sticky_bit);
    // Built from a map holding only TMPDIR, so the staging location does not depend on the
    // environment of the test run.
    return platform::Environment(std::map<std::string, std::string, std::less<>>{{"TMPDIR", tmp.string()}});
}

TEST_F(ManagedMcp, ARefusedChangeAsksForApprovalAndADeclineChangesNothing) {
    OSTREL_REQUIRE_ROOT();
    const auto folder = own_policy_folder_in(dir_.path());
    testing::set_immutable(folder, true);
    ElevationDouble declines;
    const auto removed = remove_policy(folder, Elevation{&declines, runtime_in(dir_ / "tmp")});
    // Lifted before the first ASSERT, which could leave the test early and hand the temporary
    // folder's cleanup an immutable directory.
    testing::set_immutable(folder, false);
    ASSERT_FALSE(removed);
    // Both files needed a change, yet approval is asked for once; after the refusal there is no
    // second prompt.
    EXPECT_EQ(declines.launches, 1);
    EXPECT_EQ(removed.error().kind, io::ErrorKind::PermissionDenied) << removed.error().text();
    EXPECT_EQ(removed.error().text(), "administrator approval was declined; the change was not made");
    EXPECT_TRUE(fs::exists(folder / "managed-mcp.json"));
    EXPECT_EQ(read_file(folder / "managed-settings.json"), kOwnAllowlist);
    // The staged settings went with the attempt.
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "tmp"))
        EXPECT_FALSE(entry.path().filename().string().starts_with("ostrel-clear-")) << entry.path();
}

// Even root is refused inside an immutable folder; the elevated side lifts that, as
// administrator rights would, and one approval covers both changes.
TEST_F(ManagedMcp, OneApprovalRemovesTheFileAndRewritesTheSettings) {
    OSTREL_REQUIRE_ROOT();
    const auto folder = own_policy_folder_in(dir_.path());
    // Taken while the own allowlist is still in place: remove_allowlist returns the new text and
    // leaves the file as it is. The elevated rewrite must later produce exactly this text.
    const auto expected = remove_allowlist(folder / "managed-settings.json").value().value();
    testing::set_immutable(folder, true);
    ElevationDouble approves;
    approves.claude_code_dir = folder;
    // Runs only after the first attempt has been refused and the launcher called, so the direct
    // path cannot succeed by accident.
    approves.before_child = [&] { testing::set_immutable(folder, false); };
    const auto removed = remove_policy(folder, Elevation{&approves, runtime_in(dir_ / "tmp")});
    testing::set_immutable(folder, false);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(approves.launches, 1);
    ASSERT_EQ(approves.job.managed_files.size(), 1u);
    EXPECT_EQ(approves.job.managed_files[0].dest, (folder / "managed-settings.json").string());
    // The 13 characters are the length of "ostrel-clear-"; what follows in the folder name is not
    // checked.
    EXPECT_EQ(fs::path(approves.job.managed_files[0].staged).parent_path().filename().string().substr(0, 13),
              "ostrel-clear-");
    EXPECT_EQ(approves.job.remove_files, std::vector<std::string>{(folder / "managed-mcp.json").string()});
    EXPECT_FALSE(fs::exists(folder / "managed-mcp.json"));
    EXPECT_EQ(read_file(folder / "managed-settings.json"), expected);
    // Success cleans up the staged settings just as a decline does.
    EXPECT_FALSE(fs::exists(approves.job.managed_files[0].staged));
}

}  // namespace
}  // namespace ostrel::install::managed_mcp
