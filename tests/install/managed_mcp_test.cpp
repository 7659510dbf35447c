#include "install/managed_mcp.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::managed_mcp {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr auto kForeignMcp = "a Claude Code MCP policy the ostrel did not write is in place; left untouched";
constexpr auto kForeignAllowlist =
    "Claude Code MCP allowlist keys the ostrel did not write are in place; left untouched";
constexpr auto kOwnMcp = R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:48217/mcp/docs"}}})";
constexpr auto kOwnAllowlist =
    "{\n  \"model\": \"opus\",\n  \"allowedMcpServers\": [{\"serverUrl\": \"http://localhost:48217/mcp/wiki/\"}],\n"
    "  \"theme\": \"dark\",\n  \"allowManagedMcpServersOnly\": true,\n  \"cleanupPeriodDays\": 9\n}\n";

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
    EXPECT_TRUE(logs.with_message(kForeignMcp).empty());
}

TEST_F(ManagedMcp, ForeignMcpFilesStayWithAWarning) {
    const char* files[] = {
        R"({"mcpServers": {"docs": {"url": "http://127.0.0.1:48217/mcp/docs"},
                          "corp": {"url": "https://mcp.corp.example/x"}}})",
        R"({"mcpServers": {}})",
        R"({"mcpServers": {"docs": {"command": "run-docs"}}})",
        "not json at all",
    };
    for (const char* text : files) {
        write_file(mcp_, text);
        testing::LogCapture logs;
        ASSERT_TRUE(remove_policy(dir_.path())) << text;
        EXPECT_EQ(read_file(mcp_), text);
        const auto warned = logs.with_message(kForeignMcp);
        ASSERT_EQ(warned.size(), 1u) << text;
        EXPECT_EQ(warned[0].target, "ostrel::install::managed-mcp");
        EXPECT_EQ(warned[0].field("path"), mcp_.string());
    }
}

TEST_F(ManagedMcp, OwnAllowlistKeysAreRemovedAndTheRestKept) {
    write_file(settings_, kOwnAllowlist);
    ASSERT_TRUE(remove_policy(dir_.path()));
    // The removed keys' places are taken by the last key each time.
    EXPECT_EQ(read_file(settings_),
              "{\n  \"model\": \"opus\",\n  \"cleanupPeriodDays\": 9,\n  \"theme\": \"dark\"\n}\n");
    EXPECT_FALSE(foreign_allowlist_present(settings_));
}

TEST_F(ManagedMcp, ForeignAllowlistsStay) {
    const char* files[] = {
        R"({"allowManagedMcpServersOnly": true})",
        R"({"allowedMcpServers": [], "model": "opus"})",
        R"({"allowedMcpServers": [{"serverUrl": "http://localhost:1/mcp/a"}, {"serverUrl": "https://x.example/mcp/a"}]})",
        R"({"allowedMcpServers": [{"serverName": "a"}], "allowAllClaudeAiMcps": false})",
    };
    for (const char* text : files) {
        write_file(settings_, text);
        EXPECT_TRUE(foreign_allowlist_present(settings_)) << text;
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
    const auto before = fs::last_write_time(settings_);
    ASSERT_TRUE(remove_policy(dir_.path()));
    EXPECT_EQ(fs::last_write_time(settings_), before);
    EXPECT_FALSE(foreign_allowlist_present(settings_));
}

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
    EXPECT_FALSE(foreign_allowlist_present(settings_));
    // The removal cannot judge such a file and says so.
    EXPECT_FALSE(remove_policy(dir_.path()));

    fs::remove(settings_);
    fs::create_directory(mcp_);
    const auto mcp = read_managed_mcp(mcp_);
    ASSERT_FALSE(mcp);
    EXPECT_TRUE(mcp.error().text().starts_with(mcp_.string() + ": ")) << mcp.error().text();
}

TEST_F(ManagedMcp, AFailedChangeNamesTheFolderAndKeepsTheKind) {
    OSTREL_REQUIRE_ROOT();
    write_file(mcp_, kOwnMcp);
    write_file(settings_, kOwnAllowlist);
    ::chmod(dir_.path().c_str(), 0755);
    ::chmod(mcp_.c_str(), 0644);
    ::chmod(settings_.c_str(), 0644);
    testing::run_as_nobody([&] {
        const auto removed = remove_policy(dir_.path());
        ASSERT_FALSE(removed);
        EXPECT_EQ(removed.error().kind, io::ErrorKind::PermissionDenied);
        EXPECT_TRUE(removed.error().text().starts_with(dir_.path().string() + ": ")) << removed.error().text();
    });
    EXPECT_TRUE(fs::exists(mcp_));
    EXPECT_EQ(read_file(settings_), kOwnAllowlist);
}

}  // namespace
}  // namespace ostrel::install::managed_mcp
