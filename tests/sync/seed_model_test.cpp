// Seeding Claude Code's model setting: real settings files under a temporary home, the managed
// folder injected (and absent, so the user's own file is the target).
#include "sync/seed_model.hpp"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::sync::seed_model {
namespace {

namespace fs = std::filesystem;

// GoogleTest builds a new fixture for each TEST_F, so files written by one test don't reach the
// next. HOME and CLAUDE_CONFIG_DIR both point below the temporary folder; settings() follows the
// second one.
class SeedModel : public ::testing::Test {
protected:
    platform::Environment env() const {
        return platform::Environment({{"HOME", (dir / "home").string()}, {"CLAUDE_CONFIG_DIR", (dir / "claude").string()}});
    }
    fs::path settings() const { return dir / "claude" / "settings.json"; }
    // The managed folder is passed as a path only. A test that wants it to count must create it,
    // otherwise the seeding falls through to settings().
    std::expected<bool, install::InstallError> seed(std::string_view model) const {
        return seed_default_model(model, env(), dir / "managed");
    }

    testing::TempDir dir;
};

TEST_F(SeedModel, DecidesFromTheModelTheFileNames) {
    struct Case {
        std::string_view name;
        std::optional<std::string_view> before;  // none: no file
        std::string_view model;
        bool changed;
        std::string_view after;  // the file as written; for an unchanged file, `before` stays
    };
    // A row with changed set to false must have a `before`, because the check for unchanged files
    // dereferences it. The bracketed suffix decides direction: "opus" in the file becomes
    // "opus[1m]" when that is asked for, but "opus[1m]" is never cut back to "opus".
    const Case cases[] = {
        {"no file", std::nullopt, "opus", true, "{\n  \"model\": \"opus\"\n}\n"},
        {"blank file", "  \n", "opus", true, "{\n  \"model\": \"opus\"\n}\n"},
        {"no model key, keys kept in order", R"({"z": 1, "a": {"b": true}})", "opus", true,
         R"({"z": 1, "a": {"b": true}, "model": "opus"})"},
        {"equal", R"({"model": "opus"})", "opus", false, ""},
        {"plain form upgraded in place", R"({"z": 1, "model": "opus", "a": 2})", "opus[1m]", true,
         R"({"z": 1, "model": "opus[1m]", "a": 2})"},
        {"suffixed kept for a plain model", R"({"model": "opus[1m]"})", "opus", false, ""},
        {"another model is the user's", R"({"model": "sonnet"})", "opus[1m]", false, ""},
        {"null", R"({"model": null})", "opus", false, ""},
        {"number", R"({"model": 4})", "opus", false, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this removal the "no file" row, or a rerun in another order, could meet settings
        // left by a neighbouring row.
        fs::remove_all(dir / "claude");
        fs::create_directories(dir / "claude");
        if (c.before) testing::write_file(settings(), *c.before);
        const auto result = seed(c.model);
        ASSERT_TRUE(result) << result.error().text();
        EXPECT_EQ(*result, c.changed);
        if (c.changed)
            EXPECT_EQ(testing::read_file(settings()), c.after);
        else
            EXPECT_EQ(testing::read_file(settings()), *c.before);
    }
}

TEST_F(SeedModel, AFileThatIsNoObjectIsAnErrorAndStaysAsItWas) {
    fs::create_directories(dir / "claude");
    // One text is valid JSON of the wrong shape, the other does not parse at all. Both must fail
    // before anything is written, and the error has to name the file.
    for (const std::string_view text : {R"(["model"])", "{not json"}) {
        testing::write_file(settings(), text);
        const auto result = seed("opus");
        ASSERT_FALSE(result);
        EXPECT_NE(result.error().text().find(settings().string()), std::string::npos) << result.error().text();
        EXPECT_EQ(testing::read_file(settings()), text);
    }
}

TEST_F(SeedModel, AWritableManagedFileIsTheTarget) {
    fs::create_directories(dir / "managed");
    testing::write_file(dir / "managed" / "managed-settings.json", R"({"apiKeyHelper": "x"})");
    const auto result = seed("opus");
    ASSERT_TRUE(result) << result.error().text();
    EXPECT_TRUE(*result);
    EXPECT_EQ(testing::read_file(dir / "managed" / "managed-settings.json"), R"({"apiKeyHelper": "x", "model": "opus"})");
    // Seeding picks one target: once the managed file took the model, the user's file must not
    // even be created.
    EXPECT_FALSE(fs::exists(settings()));
}

TEST_F(SeedModel, WithoutAnyTargetTheManagedSettingsPathIsUnresolvable) {
    // An empty environment gives no user folder, and the managed folder was not created either, so
    // neither target is left.
    const auto result = seed_default_model("opus", platform::Environment(std::map<std::string, std::string, std::less<>>{}), dir / "managed");
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "cannot resolve the managed settings path");
}

}  // namespace
}  // namespace ostrel::sync::seed_model
