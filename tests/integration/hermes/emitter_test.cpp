/*
 * Runs the Hermes emitter and the Hermes app against a temporary home folder and compares the
 * files left on disk. The sync tests build a manifest, pass it with a loopback endpoint through
 * the emitter runner and then read config.yaml, the skills folder and the sidecar that lists the
 * servers written. Several passes in one test share the same folder, so each step starts from what
 * the one before left behind. The last test follows the app's own path instead: generate a
 * profile, install it, read the settings back, probe and remove.
 */
#include "integration/hermes/app.hpp"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "integration/hermes/config.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/hermes/managed_resources.hpp"
#include "integration/managed_skills.hpp"
#include "integration/reapply/profile_inputs.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/hosts.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::integration::hermes {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

constexpr std::string_view kSecret = "canary-loopback-secret";

// The fixture manifest with its one skill aimed at Hermes, and `changes` on top.
std::shared_ptr<const sync::manifest::SignedManifest> manifest(json::Value changes) {
    // The payload is parsed afresh on each call, so retargeting the skill here does not reach
    // other tests.
    auto payload = json::Value::parse(testing::kManifestPayload);
    auto skill = payload["skills"][0];
    skill["hosts"] = json::Value::array({"hermes"});
    // Defaults fill in only keys the caller left out. An explicit `"skills": []` therefore stays
    // empty, while an object naming just `enabled_hosts` still gets the Hermes skill.
    if (!changes.contains("skills")) changes["skills"] = json::Value::array({skill});
    if (!changes.contains("enabled_hosts")) changes["enabled_hosts"] = json::Value::array({"hermes"});
    return std::make_shared<const sync::manifest::SignedManifest>(
        testing::parsed_payload(testing::edited_payload(changes)));
}

// Members are initialised in declaration order and their initialisers read earlier ones: the paths
// need `temp`, `env` needs the paths, and the app, emitter and lookup need `env`. Reordering them
// would read members that are not built yet.
class HermesSync : public ::testing::Test {
protected:
    testing::TempDir temp;
    fs::path user_home = temp / "home";
    fs::path hermes_home = temp / "hermes";
    fs::path config = hermes_home / "config.yaml";
    fs::path skills = hermes_home / "skills";
    // Each variable points below `temp`, so a lookup that follows them does not see the Hermes or
    // the data folders of the machine running the tests. The fixture creates neither the `bin` nor
    // the `none` folder.
    platform::Environment env{{{"HOME", user_home.string()},
                               {"HERMES_HOME", hermes_home.string()},
                               {"XDG_DATA_HOME", (temp / "data").string()},
                               {"XDG_DATA_DIRS", (temp / "none").string()},
                               {"PATH", (temp / "bin").string()}}};
    HermesApp app{env};
    HermesEmitter emitter{env};
    AppLookup lookup{env};
    testing::AsyncRuntime runtime;
    // The port comes back in the server URLs the tests expect, and the secret is the input from
    // which `bearer()` derives the header.
    proxy::handle::LoopbackEndpoint endpoint{48217, std::string(kSecret), true};

    void SetUp() override { fs::create_directories(hermes_home); }

    // Places the program under the user's `.local/bin`, which is not on the fixture's PATH, so
    // finding it relies on the lookup checking that folder under HOME. The mode is set explicitly
    // to make the script executable.
    void install_hermes() {
        const auto exe = user_home / ".local/bin/hermes";
        fs::create_directories(exe.parent_path());
        testing::write_file(exe, "#!/bin/sh\n");
        ::chmod(exe.c_str(), 0755);
    }

    // Each pass gets a new context, so what a second pass knows about the first comes from the
    // files on disk or from the fixture's long-lived app, emitter and lookup. The coroutine is run
    // to its end before this returns, so callers can inspect the files at once.
    sync::apply::hosts::EmitterPass run(std::shared_ptr<const sync::manifest::SignedManifest> payload) {
        auto context = std::make_shared<sync::ApplyContext>();
        context->manifest = std::move(payload);
        context->endpoint = endpoint;
        context->gateway = "https://gw.example";
        return runtime.run(sync::apply::hosts::run_emitters({&emitter}, {&app}, &lookup, context, nullptr));
    }

    // Computes the expected header with the same function and environment as production code, so
    // the tests do not spell out its format. `value()` throws if no header can be made, which
    // fails the test.
    std::string bearer() const { return reapply::host_bearer_header(std::string(kSecret), HostKind::Hermes, env).value(); }
};

TEST_F(HermesSync, AnInstalledHermesGetsSkillsAndServersAndLosesOnlyThose) {
    // The seed holds two obstacles: `skills` is a string where a mapping is needed, and
    // `acme-tickets` is also the name of a server in the fixture manifest.
    testing::write_file(config, "model:\n  provider: mine\nskills: my-skills\nmcp_servers:\n  acme-tickets:\n"
                                "    command: old-tickets\n  local:\n    command: run-local\n");
    // Without Hermes the pass writes nothing.
    auto pass = run(manifest(json::Value::object()));
    // The host counts as skipped, not as failed, and the skills folder is not created even though
    // the Hermes home already exists.
    EXPECT_TRUE(pass.skipped.contains(HostKind::Hermes));
    EXPECT_FALSE(fs::exists(skills));

    install_hermes();
    pass = run(manifest(json::Value::object()));
    ASSERT_TRUE(pass.failures.empty()) << pass.failures[0].error;
    EXPECT_TRUE(pass.skipped.empty());
    const auto server = [&](std::string_view slug) {
        return fmt::format("  {0}:\n    url: http://127.0.0.1:48217/mcp/{0}\n    headers:\n      Authorization: {1}\n"
                           "    transport: streamable\n",
                           slug, bearer());
    };
    // The user's server of the same name stays as it is and the organisation's is left out with a
    // warning; the string "skills" gives way to a mapping.
    const auto expected = fmt::format("model:\n  provider: mine\nskills:\n  external_dirs:\n    - {}\nmcp_servers:\n"
                                      "  acme-tickets:\n    command: old-tickets\n  local:\n    command: run-local\n{}",
                                      skills.string(), server("acme-docs"));
    // Comparing the whole text also pins the order: the user's keys keep their places and the
    // managed server is appended after the user's own.
    EXPECT_EQ(read_file(config), expected);
    ASSERT_EQ(pass.warnings.size(), 1u);
    EXPECT_EQ(pass.warnings[0].kind(), host_sync::HostWarningKind::UserItem);
    EXPECT_EQ(pass.warnings[0].message(),
              fmt::format("{} mcp_servers.acme-tickets exists and was not written by {}; the organisation's MCP server "
                          "acme-tickets was not installed",
                          config.string(), brand::current().display_name));
    // The file now carries an Authorization header, so no one but the owner may read it.
    EXPECT_EQ(testing::mode_of(config), 0600u);
    // The header is derived from the loopback secret; the secret itself must not appear in the
    // file.
    EXPECT_EQ(read_file(config).find(kSecret), std::string::npos);
    EXPECT_TRUE(fs::exists(skills / "code-review" / "SKILL.md"));
    EXPECT_TRUE(fs::exists(skills / managed_skills::kMarkerName));
    // The sidecar names the servers the pass wrote itself. `acme-tickets` is absent because the
    // user's entry was kept, and the clearing pass below likewise leaves that entry in place.
    const auto sidecar = install::mdm::policy::mcp_sidecar_path(config);
    EXPECT_EQ(install::mdm::policy::read_mcp_sidecar(sidecar).value(), (std::vector<std::string>{"acme-docs"}));

    // The same manifest again leaves config.yaml alone.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    // Setting the time back an hour exposes a rewrite even when the new content would be identical
    // or the file clock is coarse.
    fs::last_write_time(config, old);
    pass = run(manifest(json::Value::object()));
    ASSERT_TRUE(pass.failures.empty());
    EXPECT_EQ(fs::last_write_time(config), old);
    EXPECT_EQ(read_file(config), expected);

    // Hermes no longer enabled: the pass clears it, the user's own servers stay.
    pass = run(manifest(json::Value::parse(R"({"enabled_hosts": ["claude-code"]})")));
    // The manifest still contains the skill, so it is the host list alone that causes the
    // clearing.
    ASSERT_TRUE(pass.failures.empty()) << pass.failures[0].error;
    // The whole `skills` key goes away; the string that the first pass replaced does not come
    // back. With no managed server left, the sidecar is removed too.
    EXPECT_EQ(read_file(config), "model:\n  provider: mine\nmcp_servers:\n  acme-tickets:\n    command: old-tickets\n"
                                 "  local:\n    command: run-local\n");
    EXPECT_FALSE(fs::exists(sidecar));
    EXPECT_FALSE(fs::exists(skills / "code-review"));
}

TEST_F(HermesSync, NothingToGiveDisablesAndAClearOfNothingWritesNothing) {
    install_hermes();
    // Both keys are given, so `manifest()` does not add its default skill and the pass has nothing
    // to install.
    const auto empty = json::Value::parse(R"({"skills": [], "managed_mcp_servers": []})");
    auto pass = run(manifest(empty));
    ASSERT_TRUE(pass.failures.empty()) << pass.failures[0].error;
    // An absent config.yaml must stay absent; clearing does not create an empty one.
    EXPECT_FALSE(fs::exists(config));

    // Skills only: the folder is entered, no server is written and the sidecar stays away.
    pass = run(manifest(json::Value::parse(R"({"managed_mcp_servers": []})")));
    ASSERT_TRUE(pass.failures.empty());
    // With no servers to write, there is no empty `mcp_servers` key either.
    EXPECT_EQ(read_file(config), fmt::format("skills:\n  external_dirs:\n    - {}\n", skills.string()));
    EXPECT_FALSE(fs::exists(install::mdm::policy::mcp_sidecar_path(config)));

    pass = run(manifest(empty));
    ASSERT_TRUE(pass.failures.empty());
    // The file exists this time, so removing its last key leaves an empty mapping, written as
    // `{}`, and does not delete the file.
    EXPECT_EQ(read_file(config), "{}\n");
    EXPECT_FALSE(fs::exists(skills / "code-review"));
}

// A config whose shape the emitter cannot merge into must be reported and left byte for byte as it
// was.
TEST_F(HermesSync, ForeignShapesFailTheEmitAndWriteNothing) {
    install_hermes();
    // `error` is matched as a part of the reported text, which lets the cases omit the temporary
    // path in front. The three inputs fail at different depths: the root is a list, a needed key
    // holds a string, and the YAML repeats a key and is refused by the parser.
    const struct {
        std::string_view config;
        std::string_view error;
    } cases[] = {
        {"- a\n", ": `<root>` is not a mapping, expected a mapping; not rewriting a foreign value"},
        {"mcp_servers: none\n", "config.yaml: `mcp_servers` is a string, expected a mapping; not rewriting a foreign value"},
        {"a: 1\na: 2\n", "io error in hermes config.yaml: parse: duplicate key `a`"},
    };
    for (const auto& c : cases) {
        testing::write_file(config, c.config);
        const auto pass = run(manifest(json::Value::object()));
        // One emitter runs, so one failure is expected; more would mean the same problem was
        // reported twice.
        ASSERT_EQ(pass.failures.size(), 1u) << c.config;
        EXPECT_NE(pass.failures[0].error.find(c.error), std::string::npos) << pass.failures[0].error;
        EXPECT_EQ(read_file(config), c.config);
    }
}

// Follows one profile through its whole life. Each step needs the files of the step before, so the
// order of the calls is part of the test.
TEST_F(HermesSync, TheAppProbesGeneratesAndInstallsItsProfile) {
    reapply::RenderedInputs inputs;
    inputs.base_url = "http://127.0.0.1:48217";
    inputs.api_key = "canary-hermes-token";
    inputs.models = {"m1"};
    // Differs from the fixture's environment by having XDG_RUNTIME_DIR, so this test builds its
    // own app from it.
    platform::Environment with_runtime{{{"HOME", user_home.string()},
                                        {"HERMES_HOME", hermes_home.string()},
                                        {"XDG_RUNTIME_DIR", (temp / "run").string()}}};
    // The XDG base directory rules require the runtime folder to be accessible to its owner alone,
    // hence the 0700 that follows.
    fs::create_directories(temp / "run");
    ::chmod((temp / "run").c_str(), 0700);
    const HermesApp hermes{with_runtime};

    const auto generated = hermes.generate_profile(inputs);
    ASSERT_TRUE(generated.has_value()) << generated.error().text();
    const fs::path profile = generated->path;
    EXPECT_TRUE(profile.filename().string().starts_with("hermes-ostrel-config-"));
    EXPECT_EQ(profile.extension(), ".yaml");
    // The id returned to the caller is also part of the file name, so the two can be matched.
    EXPECT_NE(profile.filename().string().find(generated->profile_uuid), std::string::npos);
    EXPECT_EQ(testing::mode_of(profile), 0600u);

    ASSERT_TRUE(hermes.install_profile(profile).has_value());
    // Installing consumes the generated profile, so the intermediate file does not stay behind.
    EXPECT_FALSE(fs::exists(profile));
    // The token belongs in `.env`; config.yaml must stay free of it.
    EXPECT_EQ(read_file(config).find("canary-hermes-token"), std::string::npos);
    EXPECT_EQ(read_file(hermes_home / ".env"), "OPENAI_API_KEY=canary-hermes-token\n");

    // Reads the installed files back and compares them with the settings built from the same
    // inputs. This proves that what the installer writes and what the verdict expects agree.
    const auto reading = read_settings(hermes_home);
    const auto keys = hermes.profile_keys(inputs);
    ASSERT_TRUE(keys.has_value());
    EXPECT_EQ(profile_state(reading.values.size(), reading.values, *keys, reading.issue).state_text(), "installed");

    // Facts that could not be gathered leave a found profile unverifiable.
    ProfileFacts facts{std::unexpected(reapply::ProfileFactsError{reapply::ProfileFactsError::Kind::LoopbackSecret,
                                                                    "no secret"}),
                       48217, nullptr, false};
    const auto snapshot = hermes.probe(facts);
    EXPECT_EQ(snapshot.host_id, HostKind::Hermes);
    EXPECT_EQ(snapshot.profile_source, config.string());
    EXPECT_EQ(snapshot.profile_state.state_text(), "unverifiable");
    EXPECT_EQ(snapshot.profile_keys.size(), 6u);
    // The snapshot lists the settings found, the key among them or not, but no value may carry the
    // token. The token contains `canary`, so searching for that word also catches a partly masked
    // value.
    for (const auto& [key, value] : snapshot.profile_keys) EXPECT_EQ(value.find("canary"), std::string::npos) << key;

    // The installer created config.yaml here, so nothing of the user's is left in it and removal
    // deletes the file.
    ASSERT_TRUE(hermes.remove_profile().has_value());
    EXPECT_FALSE(fs::exists(config));
}

}  // namespace
}  // namespace ostrel::integration::hermes
