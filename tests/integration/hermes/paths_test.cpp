/*
 * Checks where the Hermes home is looked up and that config.yaml and `.env` are placed directly
 * inside it.
 */
#include "integration/hermes/paths.hpp"

#include <map>
#include <string>

#include <gtest/gtest.h>

namespace ostrel::integration::hermes {
namespace {

platform::Environment env(std::map<std::string, std::string, std::less<>> vars) {
    return platform::Environment(std::move(vars));
}

TEST(HermesPaths, HermesHomeThenTheUsersHome) {
    const struct {
        std::map<std::string, std::string, std::less<>> vars;
        std::string home;
    } cases[] = {
        {{{"HERMES_HOME", "/opt/h"}, {"HOME", "/home/u"}}, "/opt/h"},
        {{{"HERMES_HOME", "rel/h"}}, "rel/h"},
        // The data home is not where Hermes looks.
        {{{"HOME", "/home/u"}, {"XDG_DATA_HOME", "/home/u/data"}}, "/home/u/.hermes"},
        {{{"HERMES_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.hermes"},
    };
    // A non-empty HERMES_HOME is taken as it stands, even when relative; an empty one counts as
    // unset and falls back to `.hermes` under HOME.
    for (const auto& c : cases) {
        const auto e = env(c.vars);
        EXPECT_EQ(home(e), c.home);
        EXPECT_EQ(config_path(e), std::filesystem::path(c.home) / "config.yaml");
        EXPECT_EQ(env_path(e), std::filesystem::path(c.home) / ".env");
    }
}

}  // namespace
}  // namespace ostrel::integration::hermes
