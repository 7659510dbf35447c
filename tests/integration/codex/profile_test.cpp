/*
 * Covers the life of the managed Codex profile, from rendering it to merging it into the machine's
 * configuration and taking it out again. Inputs and the helper's path become TOML text, which is
 * checked as a flat map from dotted keys to strings. The install tests write that text to a file,
 * which a successful install deletes, and merge it into a target that may already hold an
 * administrator's settings. Removal works on the same target and has to bring back the values the
 * install replaced. When an install is refused, the target must keep its exact bytes.
 */
#include "integration/codex/profile.hpp"

#include <unistd.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include "brand.hpp"
#include "integration/codex/app.hpp"
#include "integration/host_app/probe.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::integration::codex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

// Only rendered into the profile as the auth command and never run here, so nothing has to exist
// at this path.
const fs::path kExe = "/opt/ostrel/bin/ostrel";

// The base URL ends in a slash on purpose: the rendered addresses must come out as `/v1` and
// `/otel` with a single slash.
reapply::RenderedInputs inputs(std::vector<std::string> models = {"gpt-5", "o3"},
                               std::optional<std::string> tenant = "acme-tenant") {
    reapply::RenderedInputs in;
    in.base_url = "http://127.0.0.1:48217/";
    in.models = std::move(models);
    in.organization_id = std::move(tenant);
    return in;
}

TEST(CodexProfile, RendersTheProviderThroughTheHelperAndTheProxysTelemetry) {
    const auto text = render_profile(inputs(), kExe);
    // Every value is held as text, with arrays in the TOML library's spacing. The two times are in
    // milliseconds: 5000 is five seconds and 300000 is five minutes.
    const ActualSettings expected{
        {"model_provider", "nimbrel"},
        {"model_providers.nimbrel.name", "nimbrel"},
        {"model_providers.nimbrel.base_url", "http://127.0.0.1:48217/v1"},
        {"model_providers.nimbrel.wire_api", "responses"},
        {"model_providers.nimbrel.auth.command", "/opt/ostrel/bin/ostrel"},
        {"model_providers.nimbrel.auth.args", R"([ "credential-helper", "--host", "codex-cli" ])"},
        {"model_providers.nimbrel.auth.timeout_ms", "5000"},
        {"model_providers.nimbrel.auth.refresh_interval_ms", "300000"},
        {"model_providers.nimbrel.http_headers.x-tenant", "acme-tenant"},
        {"approval_policy", "never"},
        {"sandbox_mode", "workspace-write"},
        {"sandbox_workspace_write.network_access", "true"},
        {"otel.log_user_prompt", "false"},
        {"otel.exporter.otlp-http.endpoint", "http://127.0.0.1:48217/otel"},
        {"otel.exporter.otlp-http.protocol", "binary"},
        {"analytics.enabled", "false"},
        {"model_providers.nimbrel.models", R"([ "gpt-5", "o3" ])"},
    };
    // Comparing whole maps also fails on a key too many, not just on a missing or wrong one.
    EXPECT_EQ(profile_values(text), expected) << text;

    // The types Codex reads them as.
    const auto table = ::toml::parse(text);
    // The map above has turned all values into text and so could not tell the integer 5000 from
    // the string "5000". The types are therefore checked on the parsed document.
    EXPECT_TRUE(table.at_path("model_providers.nimbrel.auth.timeout_ms").is_integer());
    EXPECT_TRUE(table.at_path("model_providers.nimbrel.auth.args").is_array());
    EXPECT_TRUE(table.at_path("sandbox_workspace_write.network_access").is_boolean());

    // No tenant and no models: neither key is written.
    const auto bare = profile_values(render_profile(inputs({}, ""), kExe));
    // The full profile has 17 keys; without the tenant header and the model list 15 remain.
    EXPECT_EQ(bare.size(), 15u);
    EXPECT_FALSE(bare.contains("model_providers.nimbrel.models"));
    EXPECT_FALSE(bare.contains(std::string(kTenantKey)));
    EXPECT_FALSE(profile_values(render_profile(inputs({}, std::nullopt), kExe)).contains(std::string(kTenantKey)));
}

// The list of expected settings must match the rendered keys in number, 17 or 15, and be sorted by
// key. Only the base URL and the models have a class of their own; the tenant header counts as
// plain like the rest.
TEST(CodexProfile, ExpectedSettingsAreTheRenderedKeysSortedWithTheirClasses) {
    const auto keys = expected_settings(inputs(), kExe);
    ASSERT_EQ(keys.size(), 17u);
    EXPECT_TRUE(std::ranges::is_sorted(keys, {}, &ExpectedSetting::key));
    for (const auto& key : keys) {
        const auto cls = key.key == "model_providers.nimbrel.base_url" ? SettingClass::BaseUrl
                         : key.key == "model_providers.nimbrel.models" ? SettingClass::Models
                                                                       : SettingClass::Plain;
        EXPECT_EQ(key.cls, cls) << key.key;
    }
    EXPECT_EQ(expected_settings(inputs({}, ""), kExe).size(), 15u);
}

TEST(CodexProfile, ManagedConfigPathFollowsTheEnvironment) {
    const auto override_var = brand::env_var("CODEX_MANAGED_DIR");
    struct Case {
        std::map<std::string, std::string, std::less<>> vars;
        fs::path expected;
    };
    // CODEX_SYSTEM_CONFIG names the file itself and wins over the override. The override names a
    // folder, to which the file name is added, and it counts only when absolute: `relative/codex`
    // falls back to the path under `/etc`.
    const Case cases[] = {
        {{{"CODEX_SYSTEM_CONFIG", "/srv/codex/managed.toml"}, {override_var, "/x"}}, "/srv/codex/managed.toml"},
        {{{override_var, "/tmp/machine/codex"}}, "/tmp/machine/codex/managed_config.toml"},
        {{{override_var, "relative/codex"}}, "/etc/codex/managed_config.toml"},
        {{}, "/etc/codex/managed_config.toml"},
    };
    for (const auto& c : cases) EXPECT_EQ(managed_config_path(platform::Environment(c.vars)), c.expected);
}

class CodexInstall : public ::testing::Test {
protected:
    testing::TempDir temp;
    // The folder does not exist at first. Tests that need a file there create it, and others check
    // that install makes it or that removal does not.
    fs::path target = temp / "etc" / "codex" / "managed_config.toml";

    // Writes the profile afresh on each call, always at the same path. A second install needs this
    // because a successful one deletes its input.
    fs::path generated(const reapply::RenderedInputs& in = inputs()) {
        const auto path = temp / "codex-ostrel-managed_config-1.toml";
        write_file(path, render_profile(in, kExe));
        return path;
    }
};

TEST_F(CodexInstall, MergesIntoAnAdministratorsFileAndRemovesOnlyItsOwnKeys) {
    // Mixes four situations: `model` is not the program's, `approval_policy` is a key both sides
    // set, `otel` is a table the program takes over whole, and `corp` sits beside the program's
    // own provider in a shared table. The comments must survive as well.
    const std::string admin = "# Set by the IT department\n"
                              "model = \"gpt-5\"\n"
                              "approval_policy = \"on-request\"\n"
                              "\n"
                              "[otel]\n"
                              "environment = \"prod\"\n"
                              "\n"
                              "# The company's own provider\n"
                              "[model_providers.corp]\n"
                              "name = \"corp\"\n"
                              "base_url = \"https://corp.example/v1\"\n";
    fs::create_directories(target.parent_path());
    write_file(target, admin);

    auto profile = generated();
    ASSERT_TRUE(install_profile(profile, target).has_value());
    EXPECT_FALSE(fs::exists(profile));
    const auto installed = read_file(target);
    // The two sides are equal although the file also holds `model` and the `corp` provider, so
    // `profile_values` reports only the program's keys.
    EXPECT_EQ(profile_values(installed), profile_values(render_profile(inputs(), kExe))) << installed;
    const auto table = ::toml::parse(installed);
    EXPECT_EQ(table.at_path("model").value<std::string>(), "gpt-5");
    EXPECT_EQ(table.at_path("model_providers.corp.base_url").value<std::string>(), "https://corp.example/v1");
    EXPECT_FALSE(table.at_path("otel.environment")) << "the administrator's otel table is the program's";
    EXPECT_NE(installed.find("# Set by the IT department"), std::string::npos);
    EXPECT_NE(installed.find("# The company's own provider"), std::string::npos);

    // Installing again changes nothing and deletes the second profile as well.
    profile = generated();
    // The file now holds the program's own `never` as approval policy. This install must not take
    // it for the administrator's value, since the removal below still has to bring back
    // `on-request`.
    ASSERT_TRUE(install_profile(profile, target).has_value());
    EXPECT_FALSE(fs::exists(profile));
    EXPECT_EQ(read_file(target), installed);

    const auto removed = remove_profile(target);
    ASSERT_TRUE(removed.has_value());
    ASSERT_TRUE(std::holds_alternative<RemovalOutcome::Removed>(removed->value));
    EXPECT_EQ(std::get<RemovalOutcome::Removed>(removed->value).what, target.string());
    const auto left = ::toml::parse(read_file(target));
    EXPECT_EQ(left.at_path("model").value<std::string>(), "gpt-5");
    EXPECT_EQ(left.at_path("model_providers.corp.name").value<std::string>(), "corp");
    // The administrator's own values under the program's keys come back.
    EXPECT_EQ(left.at_path("approval_policy").value<std::string>(), "on-request");
    EXPECT_EQ(left.at_path("otel.environment").value<std::string>(), "prod");
    // `otel` itself is not in the list because it returns with the administrator's `environment`;
    // only the program's keys inside it must be gone.
    for (const auto* gone : {"model_provider", "otel.log_user_prompt", "otel.exporter", "analytics", "sandbox_mode",
                             "sandbox_workspace_write", "model_providers.nimbrel"})
        EXPECT_FALSE(left.at_path(gone)) << gone;
    EXPECT_FALSE(fs::exists(target.parent_path() / ".nimbrel-replaced.json"));
    EXPECT_NE(read_file(target).find("# Set by the IT department"), std::string::npos);

    // Nothing of the program's is left: a second removal says so and leaves the file alone.
    const auto text = read_file(target);
    const auto again = remove_profile(target);
    ASSERT_TRUE(again.has_value());
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::NothingPresent>(again->value));
    EXPECT_EQ(read_file(target), text);
}

TEST_F(CodexInstall, AValueTheAdministratorSetAfterTheProfileWentIsNotOverwritten) {
    fs::create_directories(target.parent_path());
    write_file(target, "approval_policy = \"on-request\"\n");
    ASSERT_TRUE(install_profile(generated(), target).has_value());
    // The administrator takes the program's provider out by hand and sets their own policy.
    write_file(target, "approval_policy = \"untrusted\"\n");
    // The policy went from `on-request` to the program's `never` and then by hand to `untrusted`.
    // Restoring the first value now would undo the newer choice, so removal keeps the file and
    // just drops the record of replaced values.
    ASSERT_TRUE(remove_profile(target).has_value());
    EXPECT_EQ(read_file(target), "approval_policy = \"untrusted\"\n");
    EXPECT_FALSE(fs::exists(target.parent_path() / ".nimbrel-replaced.json"));
}

TEST_F(CodexInstall, AnAdministratorsValueRemovalCouldNotPutBackIsNeverReplaced) {
    fs::create_directories(target.parent_path());
    // A float inside `otel` and an inline table as the policy both stand where the program writes.
    // The strings in the first install test can be restored; these cannot, so install refuses
    // before it changes anything.
    for (const std::string admin : {"[otel]\nsample_rate = 0.5\n", "approval_policy = { mode = \"ask\" }\n"}) {
        write_file(target, admin);
        const auto profile = generated();
        const auto installed = install_profile(profile, target);
        ASSERT_FALSE(installed) << admin;
        EXPECT_NE(installed.error().text().find("that removal could not put back; not replacing it"), std::string::npos)
            << installed.error().text();
        EXPECT_EQ(read_file(target), admin);
    }
}

TEST_F(CodexInstall, AFileOfOnlyTheProgramsKeysIsDeletedOnRemoval) {
    // A missing file is a success with nothing present, not an error, so removal can be run
    // without checking first.
    const auto missing = remove_profile(target);
    ASSERT_TRUE(missing.has_value());
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::NothingPresent>(missing->value));
    EXPECT_FALSE(fs::exists(target.parent_path())) << "removal creates nothing";

    ASSERT_TRUE(install_profile(generated(), target).has_value()) << "the folder is created";
    const auto removed = remove_profile(target);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::Removed>(removed->value));
    // Once the program's keys are out nothing remains, and the file is deleted instead of being
    // left behind empty.
    EXPECT_FALSE(fs::exists(target));
}

// The program's provider goes below `model_providers`, so that key has to be an ordinary table. An
// inline table is refused too, because TOML does not let one be extended from outside its braces.
TEST_F(CodexInstall, AForeignValueWhereATableBelongsIsNeverRewritten) {
    struct Case {
        std::string text;
        std::string key;
        std::string found;
    };
    const Case cases[] = {
        {"model_providers = 5\n", "model_providers", "integer"},
        {"model_providers = \"corp\"\n", "model_providers", "string"},
        {"[[model_providers]]\nname = \"x\"\n", "model_providers", "array of tables"},
        {"model_providers = { corp = { name = \"corp\" } }\n", "model_providers", "inline table"},
    };
    for (const auto& c : cases) {
        fs::create_directories(target.parent_path());
        write_file(target, c.text);
        const auto profile = generated();
        const auto installed = install_profile(profile, target);
        ASSERT_FALSE(installed.has_value()) << c.text;
        EXPECT_EQ(installed.error().text(),
                  fmt::format("{}: `{}` is {}, expected a table; not rewriting a foreign value", target.string(), c.key,
                              c.found));
        EXPECT_EQ(read_file(target), c.text);
        EXPECT_TRUE(fs::exists(profile)) << "the profile stays until an install succeeds";
    }
    // Removal leaves the foreign value and finds nothing of the program's.
    write_file(target, "model_providers = 5\n");
    // Unlike install, removal has no need for a table here, so the same foreign value is no error
    // for it.
    const auto removed = remove_profile(target);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::NothingPresent>(removed->value));
    EXPECT_EQ(read_file(target), "model_providers = 5\n");
}

TEST_F(CodexInstall, UnreadableOrBadFilesFailWithTheirPath) {
    fs::create_directories(target.parent_path());
    // The array is never closed, so the file does not parse.
    write_file(target, "model_providers = [\n");
    const auto installed = install_profile(generated(), target);
    ASSERT_FALSE(installed.has_value());
    EXPECT_TRUE(installed.error().text().starts_with(target.string() + ": ")) << installed.error().text();
    const auto removed = remove_profile(target);
    ASSERT_FALSE(removed.has_value());
    EXPECT_TRUE(removed.error().text().starts_with(target.string() + ": "));

    // Reading has no error result of its own. A bad file gives its path as the source, an issue
    // and no values, while an absent file gives neither source nor issue, so callers can tell the
    // two apart.
    const auto reading = read_settings(target);
    EXPECT_EQ(reading.source, target.string());
    ASSERT_TRUE(reading.issue.has_value());
    EXPECT_TRUE(reading.issue->starts_with(target.string() + ": "));
    EXPECT_TRUE(reading.values.empty());

    const auto absent = read_settings(temp / "none.toml");
    EXPECT_FALSE(absent.source || absent.issue);
}

// No elevation is ever asked: a user who may not write the managed folder gets the
// operating system's refusal naming the file.
TEST_F(CodexInstall, AUserWhoCannotWriteTheFolderIsToldWhichFile) {
    OSTREL_REQUIRE_ROOT();
    fs::create_directories(target.parent_path());
    const auto profile = generated();
    // Opens only the temporary folder itself. `etc/codex` below it stays root's, so the
    // unprivileged user can reach the target's folder but not write in it.
    fs::permissions(temp.path(), fs::perms::all);
    // The user owns the profile and can read and delete it, which leaves the target's folder as
    // the one thing that can refuse.
    ASSERT_EQ(::chown(profile.c_str(), testing::kNobody, testing::kNobody), 0);
    testing::run_as_nobody([&] {
        const auto installed = install_profile(profile, target);
        ASSERT_FALSE(installed.has_value());
        EXPECT_TRUE(installed.error().text().starts_with(target.string() + ": ")) << installed.error().text();
        // The first letter is left out so that the text matches with a capital or a small P.
        EXPECT_NE(installed.error().text().find("ermission denied"), std::string::npos) << installed.error().text();
    });
    EXPECT_FALSE(fs::exists(target));
    EXPECT_TRUE(fs::exists(profile));
}

TEST(CodexProbeDisplay, TheTenantShowsOnlyItsLength) {
    // The last letter takes two bytes in UTF-8, so the tenant is 9 bytes long but must show as 8
    // characters.
    const ActualSettings values{{"model_provider", "nimbrel"}, {std::string(kTenantKey), "tenant-é"}};
    const std::vector<std::pair<std::string, std::string>> shown{{"model_provider", "nimbrel"},
                                                                 {std::string(kTenantKey), "<present, 8 chars>"}};
    EXPECT_EQ(displayed(values), shown);
}

}  // namespace
}  // namespace ostrel::integration::codex
