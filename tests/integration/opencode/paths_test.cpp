/*
 * Checks where OpenCode's files are looked up for a given set of environment variables. Each case
 * builds its own Environment, and the managed-folder test also rewrites one configuration file
 * between calls, so its checks depend on their order.
 */
#include "integration/opencode/paths.hpp"

#include <gtest/gtest.h>

#include "brand.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::opencode {
namespace {

namespace fs = std::filesystem;

TEST(OpenCodePaths, TheCredentialStoreFollowsTheDataHome) {
    EXPECT_EQ(auth_store_path(platform::Environment{{{"XDG_DATA_HOME", "/d"}, {"HOME", "/h"}}}), "/d/opencode/auth.json");
    // A relative XDG_DATA_HOME is ignored, so the path falls back to .local/share under HOME.
    EXPECT_EQ(auth_store_path(platform::Environment{{{"XDG_DATA_HOME", "rel"}, {"HOME", "/h"}}}),
              "/h/.local/share/opencode/auth.json");
    EXPECT_EQ(auth_store_path(platform::Environment{{}}), ".local/share/opencode/auth.json");
    const platform::Environment config{{{"XDG_CONFIG_HOME", "/c"}}};
    EXPECT_EQ(token_path(config), "/c/opencode/nimbrel.token");
    EXPECT_EQ(jsonc_path(config), "/c/opencode/opencode.jsonc");
    EXPECT_EQ(skills_dir(config), "/c/opencode/skills");
}

TEST(OpenCodePaths, TheManagedFolderComesFromTheConfigurationFileThenTheOverrideThenEtc) {
    testing::TempDir temp;
    const auto config_file = temp / "ostrel.toml";
    const auto override_var = brand::env_var("OPENCODE_MANAGED_DIR");
    const platform::Environment with_file{{{brand::env_var("CONFIG"), config_file.string()}, {override_var, "/override"}}};
    // The configuration file is named but not yet written here, so the override variable decides.
    EXPECT_EQ(managed_config_dir(with_file), fs::path("/override"));
    testing::write_file(config_file, "[opencode]\nmanaged_dir = \"/from/config\"\n");
    EXPECT_EQ(managed_config_dir(with_file), fs::path("/from/config"));
    testing::write_file(config_file, "[opencode]\nmanaged_dir = 7\n");
    // A managed_dir of the wrong type yields no folder at all; it does not fall through to the
    // override.
    EXPECT_EQ(managed_config_dir(with_file), std::nullopt);
    EXPECT_EQ(managed_config_dir(platform::Environment{{{brand::env_var("CONFIG"), (temp / "missing.toml").string()}}}),
              fs::path("/etc/opencode"));
}

}  // namespace
}  // namespace ostrel::integration::opencode
