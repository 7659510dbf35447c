/*
 * Exercises the small JSON file of MCP slugs that sits next to a host's configuration file. The
 * fixture derives its path inside a temporary folder, and the tests write slugs there, read them
 * back, and also compare the raw text, so a mistake shared by writer and reader would still show.
 * A missing file reads as an empty list, but malformed or unreadable content is an error, because
 * an empty answer would lose track of what was recorded.
 */
#include "install/mdm/mcp_sidecar.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/mdm/claude_code_home.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::mdm::policy {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

class McpSidecar : public ::testing::Test {
protected:
    // Declared before path_, whose initializer uses it; members are initialized in declaration
    // order.
    testing::TempDir dir_;
    fs::path path_ = mcp_sidecar_path(dir_ / "codex" / "config.toml");
};

TEST_F(McpSidecar, SitsBesideTheHostFile) {
    EXPECT_EQ(path_, dir_ / "codex" / ".nimbrel-mcp.json");
    EXPECT_EQ(mcp_sidecar_path("/etc/opencode/opencode.json"), fs::path("/etc/opencode/.nimbrel-mcp.json"));
}

TEST_F(McpSidecar, WrittenPrivateAndReadBackInOrder) {
    const std::vector<std::string> slugs = {"jira-cloud-eu", "docs"};
    ASSERT_TRUE(write_mcp_sidecar(path_, slugs));
    EXPECT_EQ(read_file(path_), "{\n  \"slugs\": [\n    \"jira-cloud-eu\",\n    \"docs\"\n  ]\n}");
    EXPECT_EQ(testing::mode_of(path_), 0600u);
    EXPECT_EQ(read_mcp_sidecar(path_), slugs);

    // A wider existing file is replaced by a private one.
    fs::permissions(path_, fs::perms::all);
    const std::vector<std::string> one = {"docs"};
    ASSERT_TRUE(write_mcp_sidecar(path_, one));
    EXPECT_EQ(testing::mode_of(path_), 0600u);
    EXPECT_EQ(read_mcp_sidecar(path_), one);
}

TEST_F(McpSidecar, MissingIsEmptyAndEmptyRemovesIt) {
    EXPECT_EQ(read_mcp_sidecar(path_), std::vector<std::string>{});
    const std::vector<std::string> slugs = {"a"};
    ASSERT_TRUE(write_mcp_sidecar(path_, slugs));
    // An empty list deletes the file instead of storing empty slugs, and the repeat below shows
    // that deleting an absent file succeeds.
    ASSERT_TRUE(write_mcp_sidecar(path_, {}));
    EXPECT_FALSE(fs::exists(path_));
    EXPECT_TRUE(write_mcp_sidecar(path_, {}));
    EXPECT_EQ(read_mcp_sidecar(path_), std::vector<std::string>{});
}

TEST_F(McpSidecar, TheArrayFormReadsToo) {
    // The outer array holds fields by position, so its first element is the slug list.
    testing::write_with_folders(path_, R"([["b", "a"]])");
    EXPECT_EQ(read_mcp_sidecar(path_), (std::vector<std::string>{"b", "a"}));
}

TEST_F(McpSidecar, ACorruptSidecarIsNeverEmpty) {
    // Covers broken JSON, no text, a missing first position, a number used as a slug, and a
    // missing slugs key.
    for (const auto* text : {"{", "", "[]", R"({"slugs": [1]})", R"({"other": []})"}) {
        testing::write_with_folders(path_, text);
        auto read = read_mcp_sidecar(path_);
        ASSERT_FALSE(read) << text;
        const auto* e = read.error().as<ostrel::sync::ApplyError::Serialize>();
        ASSERT_NE(e, nullptr) << read.error().text();
        EXPECT_EQ(e->what, path_.string() + " is corrupt; refusing to treat a corrupt sidecar as empty");
        // A failed read must leave the file exactly as found.
        EXPECT_EQ(read_file(path_), text);
    }
}

TEST_F(McpSidecar, FailuresNameThePath) {
    OSTREL_REQUIRE_ROOT();
    const std::vector<std::string> slugs = {"a"};
    ASSERT_TRUE(write_mcp_sidecar(path_, slugs));
    fs::permissions(dir_.path(), fs::perms::all);
    // Mode 0755 lets the other user reach the file but not add or remove entries. Reading
    // therefore fails on the file's own 0600 mode, while removal fails on the folder's.
    fs::permissions(path_.parent_path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                             fs::perms::others_read | fs::perms::others_exec);
    testing::run_as_nobody([&] {
        auto read = read_mcp_sidecar(path_);
        ASSERT_FALSE(read);
        const auto* io = read.error().as<ostrel::sync::ApplyError::Io>();
        ASSERT_NE(io, nullptr) << read.error().text();
        EXPECT_EQ(io->context, "read " + path_.string());

        auto removed = write_mcp_sidecar(path_, {});
        ASSERT_FALSE(removed);
        EXPECT_TRUE(removed.error().text().starts_with("io error in remove " + path_.string() + ": "))
            << removed.error().text();

        auto written = write_mcp_sidecar(path_, slugs);
        ASSERT_FALSE(written);
        EXPECT_TRUE(written.error().text().starts_with("io error in write " + path_.string() + ": "))
            << written.error().text();
    });
    EXPECT_TRUE(fs::exists(path_));
}

}  // namespace
}  // namespace ostrel::install::mdm::policy
