/*
 * Checks the parser for a JSON array of workspace folders: a bad entry is set aside with its
 * reason while the others are kept, but text that is not an array fails as a whole.
 */
#include "integration/cowork_plugins/workspace_folders.hpp"

#include <gtest/gtest.h>

namespace ostrel::integration::cowork_plugins {
namespace {

TEST(WorkspaceFolders, UsableFoldersInOrderAndOneProblemPerOtherEntry) {
    // Five entries give two folders and three problems. A plain string stands for an object with
    // only a path, and a path of blanks counts as empty.
    const auto parsed = parse_workspace_folders(
        R"(["/srv/a", {"path": " "}, {"path": "/srv/b", "colour": "red"}, {"path": "/srv/c", "mode": "rw", "isDefaultSelected": true}, {"mode": "ro"}])");
    ASSERT_TRUE(parsed) << parsed.error().text();
    EXPECT_EQ(parsed->folders, (std::vector<WorkspaceFolder>{{"/srv/a", std::nullopt, std::nullopt}, {"/srv/c", "rw", true}}));
    ASSERT_EQ(parsed->problems.size(), 3u);
    EXPECT_EQ(parsed->problems[0], (WorkspaceFolderProblem{R"({"path":" "})", "empty path"}));
    EXPECT_EQ(parsed->problems[1].entry, R"({"path":"/srv/b","colour":"red"})");
    EXPECT_TRUE(parsed->problems[1].reason.starts_with("unknown field `colour`")) << parsed->problems[1].reason;
    EXPECT_EQ(parsed->problems[2].reason, "missing field `path`");
}

TEST(WorkspaceFolders, TextThatIsNotAnArrayIsAnError) {
    EXPECT_FALSE(parse_workspace_folders(R"({"path": "/srv"})"));
    EXPECT_FALSE(parse_workspace_folders("[\"/srv\""));
}

}  // namespace
}  // namespace ostrel::integration::cowork_plugins
