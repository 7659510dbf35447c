/*
 * Exercises the Hermes configuration code on real files in a temporary directory: rendering a
 * profile, merging it into config.yaml and .env, taking it out again and reading the state back.
 * The fixture's install step renders the inputs into a profile file and then installs that file,
 * so most tests pass through both stages. Round trips compare the full text after install and
 * after removal, which shows that the user's own keys survive. Refusals compare the files before
 * and after, since a failed change must leave them as they were.
 */
#include "integration/hermes/config.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "integration/hermes/env_file.hpp"
#include "proxy/secret.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::hermes {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// A distinctive value, so a test can search error messages and readings for it and notice a leaked
// token.
constexpr std::string_view kToken = "canary-hermes-token";

reapply::RenderedInputs inputs_with(std::vector<std::string> models, std::optional<std::string> default_model) {
    reapply::RenderedInputs inputs;
    inputs.base_url = "http://127.0.0.1:48217/";
    inputs.api_key = std::string(kToken);
    inputs.models = std::move(models);
    inputs.default_model = std::move(default_model);
    return inputs;
}

// Members are initialised in the order they are declared, and each path builds on temp or home, so
// temp has to stay first. SetUp creates just the folder; config.yaml and .env do not exist until a
// test or an install writes them.
class HermesConfig : public ::testing::Test {
protected:
    TempDir temp;
    fs::path home = temp / "hermes";
    fs::path config = home / "config.yaml";
    fs::path env = home / ".env";
    fs::path profile = temp / "profile.yaml";

    void SetUp() override { fs::create_directories(home); }

    // The profile lies outside home, so it does not show up when a test lists that folder. EXPECT
    // is used because ASSERT needs a function returning void; after a failed render an empty
    // profile is installed and the test is already marked as failed.
    std::expected<void, HostAppError> install(const reapply::RenderedInputs& inputs) {
        auto text = render_profile(inputs);
        EXPECT_TRUE(text.has_value());
        testing::write_file(profile, text.value_or(""));
        return install_profile(profile, home);
    }
};

TEST_F(HermesConfig, InstallMergesAfterTheUsersKeysAndRemoveTakesOnlyOurs) {
    // Kept by a dotfile manager: written through the link, which stays.
    const auto dotfile = temp / "dotfiles" / "hermes.yaml";
    fs::create_directories(dotfile.parent_path());
    // The link is made before its target exists; the write that follows goes through it and
    // creates the file.
    fs::create_symlink(dotfile, config);
    testing::write_file(dotfile,
                        "# set by hand\nmodel:\n  provider: openrouter\n  default: their-model\n  temperature: 0.2\n"
                        "providers:\n  mine:\n    base_url: https://llm.example/v1\ntoolsets:\n  - web\n");
    // The key appears twice, once indented. Install puts the token on both lines, so a reader gets
    // it whichever line it takes; removal leaves one line with the first value, canary-user-key.
    testing::write_file(env, "OTHER=1\nOPENAI_API_KEY=canary-user-key\n  OPENAI_API_KEY=second\n");

    ASSERT_TRUE(install(inputs_with({"m1", "m2"}, "m2")).has_value());
    EXPECT_EQ(read_file(config),
              "model:\n  provider: nimbrel-gateway\n  default: m2\n  temperature: 0.2\n"
              "providers:\n  mine:\n    base_url: https://llm.example/v1\n  nimbrel-gateway:\n"
              "    base_url: http://127.0.0.1:48217/v1\n    api_mode: chat_completions\n    key_env: OPENAI_API_KEY\n"
              "toolsets:\n  - web\n");
    EXPECT_EQ(read_file(env), "OTHER=1\nOPENAI_API_KEY=canary-hermes-token\nOPENAI_API_KEY=canary-hermes-token\n");
    // The config names the variable; only the file holding the token is the user's alone.
    EXPECT_EQ(mode_of(dotfile), 0644u);
    EXPECT_EQ(mode_of(env), 0600u);

    const auto removed = remove_profile(home);
    ASSERT_TRUE(removed.has_value()) << removed.error().text();
    const auto* what = std::get_if<RemovalOutcome::Removed>(&removed->value);
    ASSERT_NE(what, nullptr);
    EXPECT_EQ(what->what, config.string());
    // The user's own model choice comes back in its place.
    EXPECT_EQ(read_file(config), "model:\n  provider: openrouter\n  default: their-model\n  temperature: 0.2\n"
                                 "providers:\n  mine:\n    base_url: https://llm.example/v1\ntoolsets:\n  - web\n");
    EXPECT_TRUE(fs::is_symlink(config));
    EXPECT_EQ(read_file(env), "OTHER=1\nOPENAI_API_KEY=canary-user-key\n");
    // Nothing else may stay behind in the home after removal, such as a record of the values that
    // were replaced.
    EXPECT_EQ(testing::names_in(home), (std::set<std::string>{".env", "config.yaml"}));

    const auto again = remove_profile(home);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::NothingPresent>(again->value));
}

// Removal puts an earlier model choice back just when the current one is still ours. Here the user
// has moved on to local/llama, so openrouter/their-model must not return.
TEST_F(HermesConfig, AModelChoiceTheUserMadeAfterInstallStaysOnRemoval) {
    testing::write_file(config, "model:\n  provider: openrouter\n  default: their-model\n");
    ASSERT_TRUE(install(inputs_with({"m2"}, "m2")).has_value());
    auto text = read_file(config);
    const std::string ours = "  provider: nimbrel-gateway\n  default: m2\n";
    // Stops the test if the text is not there, since replace with npos as its position would
    // throw.
    ASSERT_NE(text.find(ours), std::string::npos) << text;
    text.replace(text.find(ours), ours.size(), "  provider: local\n  default: llama\n");
    testing::write_file(config, text);

    ASSERT_TRUE(remove_profile(home).has_value());
    // The providers mapping held just our entry, so it goes as a whole and leaves no empty key.
    EXPECT_EQ(read_file(config), "model:\n  provider: local\n  default: llama\n");
}

// With no models there is nothing to choose, so no default line is written. After removal both
// files would be empty, and they are deleted instead of being left behind.
TEST_F(HermesConfig, InstallIntoAnEmptyHomeAndRemoveDeletesWhatIsLeftEmpty) {
    ASSERT_TRUE(install(inputs_with({}, std::nullopt)).has_value());
    const auto written = read_file(config);
    EXPECT_EQ(written, "model:\n  provider: nimbrel-gateway\nproviders:\n  nimbrel-gateway:\n"
                       "    base_url: http://127.0.0.1:48217/v1\n    api_mode: chat_completions\n"
                       "    key_env: OPENAI_API_KEY\n");
    EXPECT_EQ(read_file(env), "OPENAI_API_KEY=canary-hermes-token\n");

    const auto removed = remove_profile(home);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::Removed>(removed->value));
    EXPECT_FALSE(fs::exists(config));
    EXPECT_FALSE(fs::exists(env));
}

// The chosen model counts when it is in the list; otherwise the first one is taken. With a and b
// on offer, "gone" gives a, and so does making no choice when a is the sole model.
TEST_F(HermesConfig, TheDefaultModelIsOneOfTheModels) {
    const struct {
        std::vector<std::string> models;
        std::optional<std::string> chosen;
        std::string_view line;
    } cases[] = {
        {{"a", "b"}, "b", "  default: b\n"},
        {{"a", "b"}, "gone", "  default: a\n"},
        {{"a"}, std::nullopt, "  default: a\n"},
        // A model named like a number stays a string for Hermes.
        {{"1.5"}, std::nullopt, "  default: '1.5'\n"},
    };
    for (const auto& c : cases) {
        const auto text = render_profile(inputs_with(c.models, c.chosen));
        ASSERT_TRUE(text.has_value());
        EXPECT_NE(text->find(c.line), std::string::npos) << *text;
        // The token travels in the rendered profile under a key of its own; install moves it to
        // .env and keeps it out of config.yaml.
        EXPECT_NE(text->find("_nimbrel_openai_api_key: canary-hermes-token\n"), std::string::npos) << *text;
    }
}

TEST_F(HermesConfig, RefusesAConfigItCannotRewriteAndWritesNothing) {
    // Two files that parse but are not mappings at the top, one with a repeated key and one that
    // does not parse. For the last, just the start of the message is compared.
    const struct {
        std::string_view config;
        std::string_view error;
    } cases[] = {
        {"- a\n- b\n", "`<root>` is not a mapping, expected a mapping; not rewriting a foreign value"},
        {"plain words\n", "`<root>` is not a mapping, expected a mapping; not rewriting a foreign value"},
        {"model:\n  default: x\nmodel:\n  default: y\n", "duplicate key `model`"},
        {"model: [\n", "error at line"},
    };
    for (const auto& c : cases) {
        testing::write_file(config, c.config);
        const auto installed = install(inputs_with({"m"}, std::nullopt));
        ASSERT_FALSE(installed.has_value()) << c.config;
        EXPECT_NE(installed.error().text().find(c.error), std::string::npos) << installed.error().text();
        EXPECT_EQ(installed.error().text().find(kToken), std::string::npos);
        EXPECT_EQ(read_file(config), c.config);
        // No .env means the config was checked before the token was written, so a refused install
        // leaves no key on disk.
        EXPECT_FALSE(fs::exists(env)) << c.config;
    }
    testing::write_file(config, "- a\n");
    const auto installed = install(inputs_with({"m"}, std::nullopt));
    ASSERT_FALSE(installed.has_value());
    EXPECT_EQ(installed.error().text(),
              config.string() + ": `<root>` is not a mapping, expected a mapping; not rewriting a foreign value");

    // Removal is as strict as install: our provider is in the file, but with model given twice it
    // is refused and left untouched.
    testing::write_file(config, "model:\n  provider: nimbrel-gateway\nmodel: {}\n");
    const auto removed = remove_profile(home);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(read_file(config), "model:\n  provider: nimbrel-gateway\nmodel: {}\n");
}

// Quotes around a path segment are stripped, so keep."b".c creates b under keep and c under b,
// while the existing a stays.
TEST(SetYamlPath, CreatesMappingsAndReportsAForeignValue) {
    auto root = yaml::parse("model: gpt\nlist: [1]\nkeep: {a: 1}\n").value();
    ASSERT_TRUE(set_yaml_path(root, "keep.\"b\".c", yaml::Node::string("x")).has_value());
    EXPECT_EQ(yaml::write(root).value(), "model: gpt\nlist:\n  - 1\nkeep:\n  a: 1\n  b:\n    c: x\n");

    // The error names the place where the walk stopped, not the full path: list.x.y stops at list,
    // and keep.a.b gets as far as keep.a, which holds a number.
    const struct {
        std::string_view path;
        std::string_view key;
        std::string_view found;
    } cases[] = {{"model.provider", "model", "a string"}, {"list.x.y", "list", "a list"}, {"keep.a.b", "keep.a", "a number"}};
    for (const auto& c : cases) {
        // Compared after the failed call to show that no mapping is left half built.
        const auto before = root;
        const auto set = set_yaml_path(root, c.path, yaml::Node::string("v"));
        ASSERT_FALSE(set.has_value()) << c.path;
        EXPECT_EQ(set.error(), (reapply::ForeignShape{"config.yaml", std::string(c.key), std::string(c.found), "a mapping"}));
        EXPECT_EQ(root, before);
    }
    auto list = yaml::parse("[1]").value();
    const auto set = set_yaml_path(list, "a", yaml::Node::string("v"));
    ASSERT_FALSE(set.has_value());
    EXPECT_EQ(set.error().key, "<root>");
    EXPECT_EQ(set.error().found, "a list");
}

TEST_F(HermesConfig, ProfileKeysAndWhatAProbeReads) {
    const auto inputs = inputs_with({"m1"}, std::nullopt);
    const auto keys = profile_keys(inputs);
    ASSERT_TRUE(keys.has_value());
    // The token is expected as a fingerprint, so a changed key can be noticed without the plain
    // value appearing in either list. model.default is m1 because no model was chosen and it is
    // the first.
    const std::vector<ExpectedSetting> expected = {
        {"model.default", "m1", SettingClass::Models},
        {"model.provider", "nimbrel-gateway", SettingClass::Plain},
        {"providers.nimbrel-gateway.api_mode", "chat_completions", SettingClass::Plain},
        {"providers.nimbrel-gateway.base_url", "http://127.0.0.1:48217/v1", SettingClass::BaseUrl},
        {"providers.nimbrel-gateway.key_env", "OPENAI_API_KEY", SettingClass::Plain},
        {".env:OPENAI_API_KEY", proxy::secret::fingerprint(kToken), SettingClass::ApiKey},
    };
    EXPECT_EQ(*keys, expected);

    // Reads the files again on each call while the expected keys stay fixed, so a change of state
    // comes from the disk alone.
    const auto state = [&] {
        const auto reading = read_settings(home);
        for (const auto& [key, value] : reading.values) EXPECT_EQ(value.find(kToken), std::string::npos) << key;
        return profile_state(reading.values.size(), reading.values, *keys, reading.issue).state_text();
    };
    EXPECT_EQ(state(), "absent");
    ASSERT_TRUE(install(inputs).has_value());
    EXPECT_EQ(state(), "installed");
    // Changing the key in .env is enough for stale, although config.yaml still matches in full.
    ASSERT_TRUE(write_api_key(env, "canary-other-token").has_value());
    EXPECT_EQ(state(), "stale");

    // A config that does not parse is reported as an issue within the reading, starting with the
    // file's path, so the caller can still build a state from it.
    testing::write_file(config, "a: [\n");
    const auto reading = read_settings(home);
    ASSERT_TRUE(reading.issue.has_value());
    EXPECT_TRUE(reading.issue->starts_with(config.string() + ": ")) << *reading.issue;
}

}  // namespace
}  // namespace ostrel::integration::hermes
