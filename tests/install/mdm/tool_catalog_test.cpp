/*
 * Tests a JSON file that maps each server id to its sorted tool names. Updating merges probe
 * results into the stored entries, pruning keeps only the ids it is given, and removing deletes
 * the file. The fixture points XDG_STATE_HOME at its own temporary folder, so the tests share no
 * catalog. Loading treats a missing file as empty but reports damaged or unreadable content as an
 * error.
 */
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "install/mdm/sync_tool_catalog.hpp"
#include "brand.hpp"
#include "install/mdm/claude_code_home.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::mdm::sync {
namespace {

namespace fs = std::filesystem;
using proxy::mcp_probe::McpAuthState;
using proxy::mcp_probe::McpServerAuth;
using testing::read_file;

// Builds one probe result; each tool gets its name, and its second member stays empty.
McpServerAuth probe(std::string id, McpAuthState state, std::vector<std::string> tools = {}) {
    McpServerAuth result;
    result.id = std::move(id);
    result.state = state;
    for (auto& name : tools) result.tools.push_back({std::move(name), std::nullopt});
    return result;
}

class ToolCatalogFile : public ::testing::Test {
protected:
    // The order of these members matters: `env_` is built from `dir_`, and `path_` from `env_`,
    // and C++ initializes members in the order they are declared.
    testing::TempDir dir_;
    platform::Environment env_{std::map<std::string, std::string, std::less<>>{{"XDG_STATE_HOME", dir_.path().string()}}};
    fs::path path_ = *tool_catalog_path(env_);
};

TEST_F(ToolCatalogFile, LivesInTheMetadataFolderAndStartsEmpty) {
    EXPECT_EQ(path_, dir_.path() / brand::current().brand_dir / "metadata" / "mcp-tools.json");
    // No file exists yet, and that loads as an empty catalog.
    EXPECT_EQ(load_tool_catalog(env_), ToolCatalog{});
    // Without the variables no path can be found, so loading fails here instead of returning an
    // empty catalog.
    EXPECT_EQ(tool_catalog_path(platform::Environment(std::map<std::string, std::string, std::less<>>{})), std::nullopt);
    EXPECT_FALSE(load_tool_catalog(platform::Environment(std::map<std::string, std::string, std::less<>>{})));
}

TEST_F(ToolCatalogFile, ProbeResultsUpdateTheirEntries) {
    // The tools b, a, b are stored as a, b: sorted and without the duplicate. The servers come out
    // sorted as well, and the NoServers probe with its empty id leaves no entry.
    auto first = update_tool_catalog(std::vector{probe("b-server", McpAuthState::Authenticated, {"b", "a", "b"}),
                                                 probe("a-server", McpAuthState::Authenticated, {"z"}),
                                                 probe("", McpAuthState::NoServers)},
                                     env_);
    ASSERT_TRUE(first) << first.error().text();
    const ToolCatalog expected = {{"a-server", {"z"}}, {"b-server", {"a", "b"}}};
    EXPECT_EQ(*first, expected);
    EXPECT_EQ(read_file(path_), "{\n  \"a-server\": [\n    \"z\"\n  ],\n  \"b-server\": [\n    \"a\",\n    \"b\"\n  ]\n}\n");
    EXPECT_EQ(load_tool_catalog(env_), expected);

    // Any state but authenticated drops the entry; an authenticated probe with no tools keeps
    // an empty one; servers not probed stay.
    for (const auto state : {McpAuthState::GatewayUnauthorized, McpAuthState::ProbeTimeout, McpAuthState::Unknown}) {
        // The entry is put back on each round; otherwise the later states would have nothing to
        // drop and would pass without proving anything.
        ASSERT_TRUE(update_tool_catalog(std::vector{probe("a-server", McpAuthState::Authenticated, {"z"})}, env_));
        // The tool list is given on purpose: the state alone decides, so "ignored" must not be
        // stored.
        auto next = update_tool_catalog(std::vector{probe("a-server", state, {"ignored"})}, env_);
        ASSERT_TRUE(next);
        EXPECT_EQ(*next, (ToolCatalog{{"b-server", {"a", "b"}}})) << proxy::mcp_probe::text(state);
    }
    auto empty = update_tool_catalog(std::vector{probe("c", McpAuthState::Authenticated)}, env_);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, (ToolCatalog{{"b-server", {"a", "b"}}, {"c", {}}}));
}

TEST_F(ToolCatalogFile, PruneWritesOnlyWhenItDropsSomething) {
    // A hand-written file: rewriting it would change its bytes.
    const std::string text = R"({"keep": ["t"], "gone": ["u"]})";
    testing::write_with_folders(path_, text);
    // "new" has no entry in the file. Pruning only takes away, so it neither adds "new" nor counts
    // it as a reason to write.
    const std::vector<std::string> both = {"keep", "gone", "new"};
    ASSERT_TRUE(prune_tool_catalog(both, env_));
    EXPECT_EQ(read_file(path_), text);

    const std::vector<std::string> one = {"keep"};
    ASSERT_TRUE(prune_tool_catalog(one, env_));
    // Dropping "gone" rewrites the whole file in the indented layout, so the hand-written spacing
    // is lost at this point.
    EXPECT_EQ(read_file(path_), "{\n  \"keep\": [\n    \"t\"\n  ]\n}\n");

    // Pruning a missing catalog creates nothing.
    fs::remove(path_);
    ASSERT_TRUE(prune_tool_catalog(one, env_));
    EXPECT_FALSE(fs::exists(path_));
}

TEST_F(ToolCatalogFile, RemoveIsFineWhenTheFileIsGone) {
    ASSERT_TRUE(update_tool_catalog(std::vector{probe("a", McpAuthState::Authenticated, {"x"})}, env_));
    ASSERT_TRUE(remove_tool_catalog(env_));
    EXPECT_FALSE(fs::exists(path_));
    // A second removal succeeds, so callers need not check for the file first.
    EXPECT_TRUE(remove_tool_catalog(env_));
    EXPECT_EQ(load_tool_catalog(env_), ToolCatalog{});
}

TEST_F(ToolCatalogFile, ContentThatDoesNotReadIsInvalidData) {
    // In turn: cut-off JSON, a top level that is not an object, tools that are not an array, a
    // tool name that is not a string, and a repeated server id.
    for (const auto* text : {"{", "[]", R"({"a": "x"})", R"({"a": [1]})", R"({"a": [], "a": []})"}) {
        testing::write_with_folders(path_, text);
        // An update with no probes still reads the existing file first, so it fails in the same
        // way as a load.
        for (const auto& failed : {load_tool_catalog(env_), update_tool_catalog({}, env_)}) {
            ASSERT_FALSE(failed) << text;
            EXPECT_EQ(failed.error().kind, io::ErrorKind::InvalidData) << text;
            EXPECT_TRUE(failed.error().text().starts_with("parse " + path_.string() + ": ")) << failed.error().text();
        }
        // A failed update leaves the file as it was.
        EXPECT_EQ(read_file(path_), text);
    }
}

TEST_F(ToolCatalogFile, AnUnreadableCatalogIsAnError) {
    // Root is needed to create a file that another account cannot read and then to switch to that
    // account.
    OSTREL_REQUIRE_ROOT();
    testing::write_with_folders(path_, "{}");
    // Mode 0600 shuts out everyone but the owner. The temporary folder is opened to all in the
    // next step, so that it is not the folder that turns the reader away.
    fs::permissions(path_, fs::perms::owner_read | fs::perms::owner_write);
    fs::permissions(dir_.path(), fs::perms::all);
    testing::run_as_nobody([&] {
        // A failed ASSERT leaves just this lambda, not the test around it.
        auto read = load_tool_catalog(env_);
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().kind, io::ErrorKind::PermissionDenied) << read.error().text();
    });
}

}  // namespace
}  // namespace ostrel::install::mdm::sync
