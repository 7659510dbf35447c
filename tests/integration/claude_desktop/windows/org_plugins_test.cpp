// The org-plugins folder choice on real folders: writable or not as root and as nobody, links
// and files in the way, and no probe file left behind.
#include "integration/claude_desktop/windows/org_plugins.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::integration::claude_desktop::windows::org_plugins {
namespace {

namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

class OrgPluginsFolder : public ::testing::Test {
protected:
    void SetUp() override {
        // Nobody must be able to reach the tree to look at it.
        fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                        fs::perms::others_read | fs::perms::others_exec);
        fs::create_directories(dir / "data");
    }
    platform::Environment env(const fs::path& system) const {
        return platform::Environment({{brand::env_var("ORG_PLUGINS_SYSTEM"), system.string()},
                                      {"XDG_DATA_HOME", (dir / "data").string()},
                                      {"HOME", (dir / "home").string()}});
    }
    // Everything in the folder whose name starts with the probe's.
    static std::vector<fs::path> probes(const fs::path& folder) {
        std::vector<fs::path> found;
        for (const auto& entry : fs::directory_iterator(folder))
            if (entry.path().filename().string().starts_with(".nb-ostrel-writeprobe-")) found.push_back(entry.path());
        return found;
    }

    testing::TempDir dir;
};

TEST_F(OrgPluginsFolder, WhereTheFoldersAre) {
    const platform::Environment none{Vars{}};
    EXPECT_EQ(system_org_plugins_dir(none), fs::path("/opt/Claude/org-plugins"));
    EXPECT_EQ(user_org_plugins_dir(none), std::nullopt);
    EXPECT_EQ(system_org_plugins_dir(env("/srv/op")), fs::path("/srv/op"));
    EXPECT_EQ(user_org_plugins_dir(env("/srv/op")), dir / "data" / "Claude" / "org-plugins");
    // Without the XDG variable the data home under HOME.
    EXPECT_EQ(user_org_plugins_dir(platform::Environment(Vars{{"HOME", "/home/u"}})),
              fs::path("/home/u/.local/share/Claude/org-plugins"));
    EXPECT_EQ(candidate_dirs(env("/srv/op")), (std::vector<fs::path>{"/srv/op", dir / "data" / "Claude" / "org-plugins"}));
    EXPECT_EQ(candidate_dirs(none), std::vector<fs::path>{"/opt/Claude/org-plugins"});
}

TEST_F(OrgPluginsFolder, AWritableSystemFolderOrItsNearestParentIsChosenAndNoProbeStays) {
    fs::create_directories(dir / "sys" / "org-plugins");
    const auto existing = resolve_org_plugins_dir(env(dir / "sys" / "org-plugins"));
    EXPECT_EQ(existing, (OrgPluginsDir{dir / "sys" / "org-plugins", Scope::System, std::nullopt}));
    EXPECT_TRUE(probes(dir / "sys" / "org-plugins").empty());

    // Not there yet: its nearest existing parent decides, and nothing is created.
    const auto missing = resolve_org_plugins_dir(env(dir / "sys" / "a" / "b" / "org-plugins"));
    EXPECT_EQ(missing, (OrgPluginsDir{dir / "sys" / "a" / "b" / "org-plugins", Scope::System, std::nullopt}));
    EXPECT_FALSE(fs::exists(dir / "sys" / "a"));
    EXPECT_TRUE(probes(dir / "sys").empty());
}

TEST_F(OrgPluginsFolder, AFileOrALinkInTheWayIsNotWritable) {
    testing::write_file(dir / "file", "x");
    fs::create_directories(dir / "real");
    fs::create_directory_symlink(dir / "real", dir / "link");
    const auto user = dir / "data" / "Claude" / "org-plugins";
    for (const auto& system : {dir / "file" / "org-plugins", dir / "link" / "org-plugins", dir / "link"}) {
        SCOPED_TRACE(system);
        EXPECT_EQ(resolve_org_plugins_dir(env(system)), (OrgPluginsDir{user, Scope::User, system}));
    }
    EXPECT_TRUE(probes(dir / "real").empty());
}

TEST_F(OrgPluginsFolder, AnUnwritableSystemFolderFallsBackToTheUsersOwn) {
    OSTREL_REQUIRE_ROOT();
    fs::create_directories(dir / "sys" / "org-plugins");
    const auto system = dir / "sys" / "org-plugins";
    const auto user = dir / "data" / "Claude" / "org-plugins";
    testing::run_as_nobody([&] {
        EXPECT_EQ(resolve_org_plugins_dir(env(system)), (OrgPluginsDir{user, Scope::User, system}));
        // Missing, under a parent nobody cannot write: still the user's folder.
        EXPECT_EQ(resolve_org_plugins_dir(env(system / "sub")), (OrgPluginsDir{user, Scope::User, system / "sub"}));
        // No data home at all: nothing to use.
        EXPECT_EQ(resolve_org_plugins_dir(platform::Environment(Vars{{brand::env_var("ORG_PLUGINS_SYSTEM"), system.string()}})),
                  std::nullopt);
    });
}

}  // namespace
}  // namespace ostrel::integration::claude_desktop::windows::org_plugins
