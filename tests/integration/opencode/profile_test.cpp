/*
 * Drives the OpenCode profile code against a scratch directory tree: inputs are rendered into an
 * export file, that file is installed into the user's opencode.json with the token in a file of
 * its own, and the result is then removed, listed or probed. The fixture holds the shared state, a
 * temporary tree and an environment pointing into it, so later steps in a test work on the files
 * that earlier steps left. Installation takes the path of an export file, generated or
 * handwritten, which is why generating comes first.
 */
#include "integration/opencode/profile.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/opencode/app.hpp"
#include "integration/opencode/paths.hpp"
#include "proxy/secret.hpp"
#include "json/host_object.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::opencode {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::write_file_in;

constexpr std::string_view kToken = "canary-opencode-host-token";

// The tree's folders, the administrator's OpenCode folder among them (the suite runs as root).
platform::Environment scratch_env(const fs::path& dir) {
    auto variables = testing::scratch_home(dir);
    // Without this override the lookup would end at /etc/opencode, and a real managed
    // configuration on the machine could change the results.
    variables[brand::env_var("OPENCODE_MANAGED_DIR")] = (dir / "machine" / "opencode").string();
    return platform::Environment({variables.begin(), variables.end()});
}

reapply::RenderedInputs inputs_with(std::vector<std::string> models, std::optional<std::string> default_model) {
    reapply::RenderedInputs inputs;
    inputs.base_url = "http://127.0.0.1:48217//";
    inputs.api_key = std::string(kToken);
    inputs.models = std::move(models);
    inputs.default_model = std::move(default_model);
    inputs.extra_headers = {{"x-inference-protocol", "openai"}};
    return inputs;
}

// Members are initialised in the order they are declared, and that order matters: env needs the
// path of temp, and the file paths need env.
class OpenCodeProfile : public ::testing::Test {
protected:
    testing::TempDir temp;
    platform::Environment env = scratch_env(temp.path());
    fs::path user_config = config_path(env);
    fs::path token_file = token_path(env);
    fs::path auth_store = auth_store_path(env);
    // Must name the same folder that scratch_env puts in the override variable, or files written
    // here would not be found as managed ones.
    fs::path managed = temp / "machine" / "opencode";

    // Runs the full path from inputs to installed files. The outcome of the installation is handed
    // back unchecked, so a test can expect either success or a refusal.
    std::expected<void, HostAppError> install(const reapply::RenderedInputs& inputs) {
        auto generated = generate_profile(inputs, env);
        EXPECT_TRUE(generated) << generated.error().text();
        // EXPECT_TRUE only records a failure and carries on, so this return keeps the lines below
        // from dereferencing an empty result.
        if (!generated) return std::unexpected(generated.error());
        EXPECT_EQ(fs::path(generated->path).filename().string().rfind("opencode-ostrel-opencode-", 0), 0u);
        auto installed = install_profile(generated->path, env);
        // Checked before the result is returned, so the export file has to be gone after a refused
        // installation as well as a successful one.
        EXPECT_FALSE(fs::exists(generated->path)) << "the export file holds the token";
        return installed;
    }

    std::string text_of(const RemovalOutcome& outcome) {
        if (auto* removed = std::get_if<RemovalOutcome::Removed>(&outcome.value)) return "removed " + removed->what;
        return std::holds_alternative<RemovalOutcome::NothingPresent>(outcome.value) ? "nothing" : "other";
    }
};

TEST_F(OpenCodeProfile, InstallOntoNoConfigWritesOnlyOurKeysAndRemoveTakesEverythingBack) {
    // The default is not in the list, so the model becomes the first one as given, nimbrel/m2. The
    // models object below is sorted instead, with m1 ahead of m2.
    auto inputs = inputs_with({"m2", "m1"}, "not-listed");
    inputs.model_names = {{"m1", "Model One"}};
    inputs.model_limits = {{"m2", {200000, 8192}}};
    ASSERT_TRUE(install(inputs));

    // The comparison is byte for byte, including key order, two-space indent and the final
    // newline. apiKey holds a {file:...} reference to the token file, so the token itself never
    // appears in this text. A model without a name or limit simply lacks that key.
    const std::string expected = R"({
  "providers": {
    "nimbrel": {
      "name": "nimbrel",
      "package": "aisdk:@ai-sdk/openai-compatible",
      "settings": {
        "baseURL": "http://127.0.0.1:48217/v1",
        "apiKey": "{file:)" + token_file.string() + R"(}",
        "headers": {
          "x-inference-protocol": "openai"
        }
      },
      "models": {
        "m1": {
          "modelID": "m1",
          "name": "Model One"
        },
        "m2": {
          "modelID": "m2",
          "limit": {
            "context": 200000,
            "output": 8192
          }
        }
      }
    }
  },
  "model": "nimbrel/m2",
  "policies": [
    {
      "effect": "deny",
      "action": "provider.use",
      "resource": "*"
    },
    {
      "effect": "allow",
      "action": "provider.use",
      "resource": "nimbrel"
    }
  ]
}
)";
    EXPECT_EQ(read_file(user_config), expected);
    EXPECT_EQ(mode_of(user_config), 0600u);
    EXPECT_EQ(read_file(token_file), kToken);
    EXPECT_EQ(mode_of(token_file), 0600u);

    // Once the program's keys are gone nothing is left in the configuration, so the file itself is
    // deleted along with the token file. A second removal is no error and reports that nothing was
    // present.
    auto removed = remove_profile(env);
    ASSERT_TRUE(removed) << removed.error().text();
    EXPECT_EQ(text_of(*removed), "removed " + user_config.string());
    EXPECT_FALSE(fs::exists(user_config));
    EXPECT_FALSE(fs::exists(token_file));
    auto again = remove_profile(env);
    ASSERT_TRUE(again);
    EXPECT_EQ(text_of(*again), "nothing");
}

TEST_F(OpenCodeProfile, InstallMergesIntoTheUsersConfigTwiceAlikeAndRemoveKeepsTheirs) {
    // The byte-order mark sits in an ordinary literal because a raw string would keep the escapes
    // as plain text. The JSON mixes the user's own entries with old ones for nimbrel, and its last
    // policy equals one of the program's apart from key order.
    write_file_in(user_config, "\xEF\xBB\xBF" R"({
  "theme": "dark",
  "model": "other/x",
  "provider": {"nimbrel": {"old": true}, "mine": {}},
  "enabled_providers": ["nimbrel"],
  "mcp": {"managed-one": {"type": "remote"}, "own": {"type": "local"}},
  "providers": {"mine": {"name": "mine"}, "nimbrel": {"stale": 1}},
  "policies": [{"effect": "allow", "action": "tool.use", "resource": "bash"},
               {"resource": "nimbrel", "action": "provider.use", "effect": "allow"}]
})");
    const std::vector<std::string> owned = {"managed-one"};
    // The sidecar beside the configuration lists the MCP servers that were put there by
    // management. It is what lets the installation drop managed-one from mcp and keep own.
    ASSERT_TRUE(install::mdm::policy::write_mcp_sidecar(install::mdm::policy::mcp_sidecar_path(user_config), owned));
    auto installed = install(inputs_with({"m1"}, std::nullopt));
    ASSERT_TRUE(installed) << installed.error().text();
    const auto first = read_file(user_config);
    ASSERT_TRUE(install(inputs_with({"m1"}, std::nullopt)));
    // Installing again with the same inputs must not change a byte; in particular, the policies
    // must not pile up.
    EXPECT_EQ(read_file(user_config), first);
    // The user's byte-order mark stays with the rest of their bytes.
    ASSERT_TRUE(first.starts_with("\xEF\xBB\xBF"));

    // The mark is three bytes long and is skipped before parsing.
    auto merged = json::parse(std::string_view(first).substr(3)).value();
    std::vector<std::string> keys;
    for (const auto& [key, value] : merged.items()) keys.push_back(key);
    // Keys that were already there keep their places, so model stays second although its value
    // changes. enabled_providers is gone because nimbrel was its only entry, and policies stays
    // last.
    EXPECT_EQ(keys, (std::vector<std::string>{"theme", "model", "provider", "mcp", "providers", "policies"}));
    EXPECT_EQ(merged["model"], "nimbrel/m1");
    EXPECT_EQ(merged["provider"], json::parse(R"({"mine": {}})").value());
    EXPECT_EQ(merged["mcp"], json::parse(R"({"own": {"type": "local"}})").value());
    EXPECT_EQ(merged["providers"]["mine"], json::parse(R"({"name": "mine"})").value());
    EXPECT_EQ(merged["providers"]["nimbrel"]["settings"]["baseURL"], "http://127.0.0.1:48217/v1");
    // The program's pair comes first, deny before allow, and the user's policies follow. The
    // user's copy of the allow policy, written with its keys in another order, is recognised as
    // the same one and not repeated.
    EXPECT_PRED2(json::same_content, merged["policies"], json::parse(R"([
        {"effect": "deny", "action": "provider.use", "resource": "*"},
        {"effect": "allow", "action": "provider.use", "resource": "nimbrel"},
        {"effect": "allow", "action": "tool.use", "resource": "bash"}])")
                                      .value());

    ASSERT_TRUE(remove_profile(env));
    // Removal takes out what the installation wrote but does not bring back what it replaced: the
    // earlier model other/x is lost, and the file ends up with no model at all. The byte-order
    // mark survives here too.
    EXPECT_EQ(json::parse(read_file(user_config).substr(3)).value(), json::parse(R"({
        "theme": "dark", "provider": {"mine": {}}, "mcp": {"own": {"type": "local"}},
        "providers": {"mine": {"name": "mine"}},
        "policies": [{"effect": "allow", "action": "tool.use", "resource": "bash"}]})")
                                                         .value());
}

// Runs both strip functions on parsed values, with no files involved. A list that names nimbrel
// beside another provider is left whole, a model is dropped by its nimbrel/ prefix, and a provider
// object that becomes empty is removed with its key. A providers value of the wrong type passes
// through unchanged.
TEST_F(OpenCodeProfile, LegacyValuesAreStrippedOnlyInTheirExactForm) {
    struct Case {
        std::string_view before;
        std::string_view after;
    };
    const std::vector<Case> cases = {
        {R"({"enabled_providers": ["nimbrel"], "a": 1})", R"({"a": 1})"},
        {R"({"enabled_providers": ["nimbrel", "other"]})", R"({"enabled_providers": ["nimbrel", "other"]})"},
        {R"({"provider": {"nimbrel": {}}})", R"({})"},
        {R"({"model": "nimbrel/x", "b": 2})", R"({"b": 2})"},
        {R"({"model": "mine/x"})", R"({"model": "mine/x"})"},
        {R"({"providers": "not an object"})", R"({"providers": "not an object"})"},
    };
    // None of the cases has an mcp object, so this list must have no effect on them.
    const std::vector<std::string> owned = {"managed-one"};
    for (const auto& c : cases) {
        auto config = json::parse(c.before).value();
        strip_legacy_values(config, owned);
        strip_own_values(config);
        EXPECT_EQ(config, json::parse(c.after).value()) << c.before;
    }
}

TEST_F(OpenCodeProfile, UnreadableConfigsAreRefusedAndLeftUntouched) {
    struct Case {
        std::string_view name;
        std::string_view text;
        // Compared as a prefix, since the parser's own wording follows the path in the "not json"
        // case.
        std::string error;  // empty: install succeeds
    };
    // Whitespace alone counts as an empty configuration and is accepted. An array at the root or
    // broken JSON is refused, because merging would mean throwing away the user's text.
    const std::vector<Case> cases = {
        {"bom", "\xEF\xBB\xBF{\"a\": 1}", ""},
        {"blank", "  \n", ""},
        {"array root", "[1]", user_config.string() + " is not a JSON object; refusing to overwrite"},
        {"not json", "{\"a\": ", "parse " + user_config.string() + ": "},
        {"foreign providers", R"({"providers": ["x"]})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file_in(user_config, c.text);
        const auto installed = install(inputs_with({"m1"}, std::nullopt));
        // Removal runs in every pass, right after the installation, so a refused file is shown to
        // survive both operations.
        const auto removed = remove_profile(env);
        if (c.error.empty()) {
            EXPECT_TRUE(installed) << installed.error().text();
            continue;
        }
        // These must stop the test, since calling error() on a result that holds a value is
        // undefined.
        ASSERT_FALSE(installed);
        ASSERT_FALSE(removed);
        EXPECT_EQ(installed.error().text().rfind(c.error, 0), 0u) << installed.error().text();
        EXPECT_EQ(removed.error().text().rfind(c.error, 0), 0u) << removed.error().text();
        EXPECT_EQ(read_file(user_config), c.text);
    }
    write_file_in(user_config, R"({"providers": ["x"]})");
    ASSERT_TRUE(install(inputs_with({"m1"}, std::nullopt)));
    // The installation reports success here, yet a providers value that is not an object is left
    // as the user wrote it and not replaced.
    EXPECT_EQ(json::parse(read_file(user_config)).value()["providers"], json::parse(R"(["x"])").value());
}

TEST_F(OpenCodeProfile, AnOpenCodeTooOldForTheFormatIsRefusedAndNothingChanges) {
    auto variables = testing::scratch_home(temp.path());
    // The scratch bin folder comes first, so the script written below is found ahead of any real
    // opencode on the machine.
    variables["PATH"] = (temp / "bin").string() + ":/usr/bin:/bin";
    const platform::Environment old_opencode({variables.begin(), variables.end()});
    write_file_in(temp / "bin" / "opencode", "#!/bin/sh\necho 1.9.0\n");
    // The script needs the execute bit, or it could not be run to report its version.
    fs::permissions(temp / "bin" / "opencode", fs::perms(0755));
    const std::string users = R"({"provider": {"mine": {"options": {"baseURL": "https://llm.example/v1"}}}})";
    write_file_in(config_path(old_opencode), users);

    auto generated = generate_profile(inputs_with({"m1"}, std::nullopt), old_opencode);
    // Generating does not depend on the version found; the refusal comes only at installation,
    // where 1.9.0 ranks below 2.0.30 on the major number.
    ASSERT_TRUE(generated) << generated.error().text();
    const auto installed = install_profile(generated->path, old_opencode);
    ASSERT_FALSE(installed);
    EXPECT_TRUE(installed.error().text().ends_with(
        "1.9.0 is older than 2.0.30; upgrade OpenCode to read the ostrel's config"))
        << installed.error().text();
    EXPECT_EQ(read_file(config_path(old_opencode)), users);
    // The version is judged before anything is written, so neither the token nor the configuration
    // is touched, while the export file is still cleaned up.
    EXPECT_FALSE(fs::exists(token_path(old_opencode)));
    EXPECT_FALSE(fs::exists(generated->path)) << "the export file holds the token";
}

// Handwritten export files show the expected shape: a token beside a config object. Both refusals
// leave the token file or the configuration unwritten, so a bad export cannot half install.
TEST_F(OpenCodeProfile, AnExportFileWithoutConfigOrWithAForeignConfigIsRefused) {
    const auto profile = temp / "profile.json";
    write_file_in(profile, R"({"token": "canary-t"})");
    auto missing = install_profile(profile, env);
    ASSERT_FALSE(missing);
    EXPECT_NE(missing.error().text().find("missing field `config`"), std::string::npos) << missing.error().text();
    EXPECT_FALSE(fs::exists(token_file));

    write_file_in(profile, R"({"token": "canary-t", "config": [1]})");
    auto foreign = install_profile(profile, env);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().text(), "generated OpenCode profile is not a JSON object");
    EXPECT_FALSE(fs::exists(user_config));
    // The error text may be shown to users, so it must not repeat the token from the export file.
    EXPECT_FALSE(foreign.error().text().find("canary-t") != std::string::npos);
}

TEST_F(OpenCodeProfile, OpenCodesStoredCredentialIsForgotten) {
    write_file_in(auth_store, R"({"nimbrel": {"type": "api", "key": "canary-old"}})");
    ASSERT_TRUE(install(inputs_with({}, std::nullopt)));
    // nimbrel was the only entry, so the store is deleted and not left behind as an empty object.
    // Installing does this by itself, even with an empty model list.
    EXPECT_FALSE(fs::exists(auth_store));

    write_file_in(auth_store, R"({"other": {"type": "api"}, "nimbrel": {}})");
    ::chmod(auth_store.c_str(), 0640);
    auto changed = forget_stored_credential(auth_store);
    ASSERT_TRUE(changed);
    // The result has three outcomes: true when an entry was taken out, false when there was none,
    // and an error when the store cannot be handled.
    EXPECT_TRUE(*changed);
    EXPECT_EQ(read_file(auth_store), R"({"other": {"type": "api"}})");
    // Rewriting keeps the mode the store already had, 0640, and does not impose the 0600 used for
    // the program's new files.
    EXPECT_EQ(mode_of(auth_store), 0640u);
    // value() looks at the flag inside a successful result, whereas the check on the array below
    // looks at the result itself, which must be an error.
    EXPECT_FALSE(forget_stored_credential(auth_store).value());

    write_file_in(auth_store, "[\"nimbrel\"]");
    EXPECT_FALSE(forget_stored_credential(auth_store));
    EXPECT_EQ(read_file(auth_store), "[\"nimbrel\"]");
}

TEST_F(OpenCodeProfile, EmptyModelListGivesNoModelAndNoModels) {
    // The default m1 cannot be used because it is not in the empty list, so both model and models
    // are left out. The rendered configuration also carries $schema, update and share, which the
    // installation onto no configuration does not copy into the user's file.
    const auto config = json::Value(render_config(inputs_with({}, "m1"), env));
    EXPECT_FALSE(config.contains("model"));
    EXPECT_FALSE(config["providers"]["nimbrel"].contains("models"));
    EXPECT_EQ(config["$schema"], kSchemaUrl);
    EXPECT_EQ(config["update"], "disable");
    EXPECT_EQ(config["share"], "disabled");
}

TEST_F(OpenCodeProfile, ProfileKeysAreTheNineSortedKeysWithTheTokenOnlyAsAFingerprint) {
    auto keys = profile_keys(inputs_with({"b", "a"}, "b"), env);
    ASSERT_TRUE(keys) << keys.error().text();
    // The order is part of the check, because vectors compare element by element. The models b and
    // a are listed sorted as "a, b", while the model is nimbrel/b since that default is in the
    // list. The header gets a key of its own, ending in its name.
    std::vector<ExpectedSetting> expected = {
        {"model", "nimbrel/b", SettingClass::Models},
        {"nimbrel.token", proxy::secret::fingerprint(kToken), SettingClass::ApiKey},
        {"policies",
         R"([{"effect":"deny","action":"provider.use","resource":"*"},{"effect":"allow","action":"provider.use","resource":"nimbrel"}])",
         SettingClass::Plain},
        {"providers.nimbrel.models", "a, b", SettingClass::Models},
        {"providers.nimbrel.name", "nimbrel", SettingClass::Plain},
        {"providers.nimbrel.package", "aisdk:@ai-sdk/openai-compatible", SettingClass::Plain},
        {"providers.nimbrel.settings.apiKey", "{file:" + token_file.string() + "}", SettingClass::Plain},
        {"providers.nimbrel.settings.baseURL", "http://127.0.0.1:48217/v1", SettingClass::BaseUrl},
        {"providers.nimbrel.settings.headers.x-inference-protocol", "openai", SettingClass::Plain},
    };
    EXPECT_EQ(*keys, expected);
}

TEST_F(OpenCodeProfile, AnAdministratorsProviderLeavesOnlyTheTokenToWrite) {
    struct Case {
        std::string_view name;
        std::string_view text;
        bool counts;
    };
    // Either provider or providers may hold nimbrel, even when the other one is present and empty.
    // Whole-line // comments are read past, so a commented-out entry does not count; a file with a
    // block comment does not count even though nimbrel is in it.
    const std::vector<Case> cases = {
        {"opencode.jsonc", "\xEF\xBB\xBF// managed\n{\n  // note\n  \"provider\": {\"nimbrel\": {}}\n}\n", true},
        {"opencode.jsonc", "{\n  \"providers\": {\n  //  \"nimbrel\": {}\n  }\n}\n", false},
        {"opencode.jsonc", "{ /* block */ \"providers\": {\"nimbrel\": {}} }", false},
        {"opencode.json", R"({"providers": {"nimbrel": {}}, "provider": {}})", true},
        {"opencode.json", R"({"providers": {}, "provider": {"nimbrel": {}}})", true},
        {"opencode.json", R"({"providers": {"other": {}}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // The cases use two file names, so a file left from the previous pass could be found in
        // place of the new one.
        fs::remove_all(managed);
        write_file_in(managed / c.name, c.text);
        const auto source = managed_provider_source(env);
        EXPECT_EQ(source.has_value(), c.counts);
        // Testing source again avoids dereferencing an empty optional after the non-fatal check
        // above has failed.
        if (c.counts && source) {
            EXPECT_EQ(*source, managed / c.name);
        }
    }

    fs::remove_all(managed);
    write_file_in(managed / "opencode.json", R"({"providers": {"nimbrel": {}}})");
    write_file_in(user_config, R"({"theme": "dark", "model": "nimbrel/m1", "providers": {"nimbrel": {}}})");
    ASSERT_TRUE(install(inputs_with({"m1"}, std::nullopt)));
    // With the provider already managed, the installation clears nimbrel from the user's file, its
    // model included, and adds nothing in its place. The theme is all that remains.
    EXPECT_EQ(json::parse(read_file(user_config)).value(), json::parse(R"({"theme": "dark"})").value());
    EXPECT_EQ(read_file(token_file), kToken);
    auto keys = profile_keys(inputs_with({"m1"}, std::nullopt), env);
    ASSERT_TRUE(keys);
    // The token is the one setting still written, so the list shrinks from nine keys to this one.
    EXPECT_EQ(*keys, (std::vector<ExpectedSetting>{
                         {"nimbrel.token", proxy::secret::fingerprint(kToken), SettingClass::ApiKey}}));
}

// Walks a single tree through absent, installed and stale, then through configurations that cannot
// be read. Each probe depends on the files left by the steps before it, so the order of the blocks
// matters.
TEST_F(OpenCodeProfile, ProbeJudgesTheInstalledProfileAndReportsWhatItCannotRead) {
    reapply::ProfileInputs profile_inputs;
    profile_inputs.base_url = "http://127.0.0.1:48217";
    profile_inputs.secret = "canary-loopback-secret";
    ProfileFacts facts{profile_inputs, 48217, nullptr, false};
    const OpenCodeCliApp cli{env};
    const OpenCodeApp desktop{env};

    auto before = cli.probe(facts);
    EXPECT_EQ(before.profile_state.state_text(), "absent");
    EXPECT_EQ(before.host_id, HostKind::OpenCodeCli);
    EXPECT_EQ(before.display_name, "OpenCode CLI");

    const auto rendered = reapply::render_inputs_for(profile_inputs, HostKind::OpenCode);
    auto generated = cli.generate_profile(rendered);
    ASSERT_TRUE(generated) << generated.error().text();
    ASSERT_TRUE(cli.install_profile(generated->path));
    // Both apps report on the same user configuration, so a profile installed through one shows as
    // installed in the other. The casts give the list a single element type, which two different
    // derived pointers would not.
    for (const HostApp* app : {static_cast<const HostApp*>(&cli), static_cast<const HostApp*>(&desktop)}) {
        auto after = app->probe(facts);
        EXPECT_EQ(after.profile_state.state_text(), "installed") << app->display_name();
        EXPECT_EQ(after.profile_source, user_config.string());
        EXPECT_EQ(after.profile_keys.size(), cli.profile_keys(rendered)->size());
        // Reported values go out in the probe, so none of them may contain the token in clear.
        for (const auto& [key, value] : after.profile_keys) EXPECT_EQ(value.find(rendered.api_key), std::string::npos);
    }

    write_file_in(token_file, "canary-other-token");
    // The configuration has not changed; a token file with other contents is enough to make the
    // profile stale.
    EXPECT_EQ(cli.probe(facts).profile_state.state_text(), "stale");

    fs::remove(user_config);
    // With opencode.json gone, an opencode.jsonc alone is reported as an error and not treated as
    // an absent profile.
    write_file_in(jsonc_path(env), "{}");
    EXPECT_EQ(cli.probe(facts).probe_error,
              user_config.string() + ": opencode.jsonc present; the ostrel reads opencode.json only");
    write_file_in(user_config, "{oops");
    const auto broken = cli.probe(facts);
    // The optional must hold a value before the next line reads through it.
    ASSERT_TRUE(broken.probe_error);
    EXPECT_EQ(broken.probe_error->rfind(user_config.string() + ": ", 0), 0u);

    write_file_in(managed / "opencode.json", R"({"providers": {"nimbrel": {}}})");
    const auto managed_probe = cli.probe(facts);
    // The user's file is still the broken one from above, but the managed provider takes over as
    // the source.
    EXPECT_EQ(managed_probe.profile_source, (managed / "opencode.json").string());
    ASSERT_EQ(managed_probe.profile_keys.size(), 1u);
    // The fingerprint is of the token now on disk, the one written for the stale check, and not of
    // the token that the inputs would produce.
    EXPECT_EQ(managed_probe.profile_keys[0],
              (std::pair<std::string, std::string>{"nimbrel.token", proxy::secret::fingerprint("canary-other-token")}));
}

// Policies of the user's own beside the program's leave the profile current; losing one of the
// program's makes it stale.
TEST_F(OpenCodeProfile, TheUsersOwnPoliciesDoNotMakeTheProfileStale) {
    reapply::ProfileInputs profile_inputs;
    profile_inputs.base_url = "http://127.0.0.1:48217";
    profile_inputs.secret = "canary-loopback-secret";
    const ProfileFacts facts{profile_inputs, 48217, nullptr, false};
    const OpenCodeCliApp cli{env};
    // Written before the installation, so the profile is merged around a policy that is already
    // there.
    write_file_in(user_config, R"({"policies": [{"effect": "deny", "action": "tool.use", "resource": "bash"}]})");
    auto generated = cli.generate_profile(reapply::render_inputs_for(profile_inputs, HostKind::OpenCode));
    ASSERT_TRUE(generated) << generated.error().text();
    ASSERT_TRUE(cli.install_profile(generated->path));
    auto config = json::parse(read_file(user_config)).value();
    // Two policies from the program and one from the user.
    ASSERT_EQ(config["policies"].size(), 3u);
    EXPECT_EQ(cli.probe(facts).profile_state.state_text(), "installed");

    // Index 1 is the allow entry; index 0 is the deny for all providers.
    const json::Value allow(provider_policies()[1]);
    auto& policies = config["policies"];
    // The find has to succeed, since erasing the end position is undefined; the count checked
    // above shows that the program's entries are there. policies refers into config, so the dump
    // below lacks the erased entry.
    policies.erase(std::ranges::find(policies, allow));
    write_file_in(user_config, config.dump(2));
    EXPECT_EQ(cli.probe(facts).profile_state.state_text(), "stale");
}

}  // namespace
}  // namespace ostrel::integration::opencode
