/*
 * Installs, probes and removes the Claude Desktop policy, with the user and machine hives kept in
 * a temporary folder in place of a registry. The DesktopAdapter fixture stages a .reg profile,
 * builds the app around its own services, and reads the hives back after each step. Two switches
 * steer where a write may go: the elevated flag, and the launcher, which either declines or starts
 * the real executable as the elevated side. State passes between the steps of a test through the
 * folders and the fixture's fields, so the order of steps matters. The last test needs no fixture.
 */
#include "integration/claude_desktop/app.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "integration/claude_desktop/windows/policy.hpp"
#include "integration/claude_desktop/windows/writer.hpp"
#include "integration/host_app/probe.hpp"
#include "proxy/secret.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "sysproc.hpp"

namespace ostrel::integration::claude_desktop {
namespace {

namespace fs = std::filesystem;
namespace store = config::store;
using namespace std::chrono_literals;
using Values = windows::writer::RegValues;

// The profile that most steps install. The key is a distinctive text, so finding it in a log field
// means that the token got out.
const Values kProfile{{"inferenceProvider", "gateway"},
                      {"inferenceGatewayBaseUrl", "http://127.0.0.1:48217"},
                      {"inferenceGatewayApiKey", "host-token-canary-51f0"}};

// The approval prompt: declines, or runs the real executable's elevated side as pkexec would,
// for root (the suite's own user), with the test's machine folders.
class Launcher final : public platform::ElevatedLauncher {
public:
    // Without an environment the launcher plays a user who declines; with one it starts the
    // executable in that environment.
    explicit Launcher(std::optional<std::vector<std::string>> environment) : environment_(std::move(environment)) {}
    std::expected<std::uint32_t, platform::ElevatedLaunchError> run_elevated(
        const std::vector<std::string>& args) override {
        // Counted before the refusal, so a declined prompt counts as a run as well.
        ++runs;
        if (!environment_) return std::unexpected(platform::ElevatedLaunchError{platform::ElevationRefused{}});
        std::vector<std::string> argv{ostrel::testing::executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ChildProcess child(argv, {}, {}, {}, environment_);
        const auto status = child.wait(60s);
        // A child that gives no status within 60 seconds, or that ends by a signal, becomes a
        // launch failure. A normal exit is passed on as its code, zero or not, for the caller to
        // judge.
        if (!status || !WIFEXITED(*status)) return std::unexpected(platform::ElevatedLaunchError{platform::ElevatedLaunchFailed{3, 0}});
        return static_cast<std::uint32_t>(WEXITSTATUS(*status));
    }
    // Static because services() creates a new Launcher on request, and a count kept in the object
    // would be lost with it. A test that reads the count resets it first.
    inline static int runs = 0;

private:
    std::optional<std::vector<std::string>> environment_;
};

// A policy writer that is there but cannot serve the request.
class BrokenWriter final : public install::mdm::sync::PolicyWriterPort {
public:
    // Claims to be available so that the app tries this way first. The attempt has to end while
    // the request is being built, before request_write is reached.
    install::mdm::sync::WriterProbe probe() const override { return {install::mdm::sync::WriterProbe::State::Available, {}}; }
    std::expected<std::vector<install::PolicyReceipt>, install::policy_writer::PolicyWriterError> request_write(
        const install::mdm::sync::DesktopWriterRequest&) const override {
        ADD_FAILURE() << "no request can be built without a kept manifest";
        return std::vector<install::PolicyReceipt>{};
    }
};

class DesktopAdapter : public ::testing::Test {
protected:
    DesktopAdapter() {
        // Some tests act as the user nobody, who has to be able to enter this folder to reach what
        // lies below it.
        fs::permissions(dir.path(), fs::perms(0755));
        auto home = testing::scratch_home(dir / "home");
        vars.insert(home.begin(), home.end());
        // Sends the org-plugins folder into the temporary folder, so that an install does not
        // touch the real one.
        vars[brand::env_var("ORG_PLUGINS_SYSTEM")] = org_plugins.string();
        env = platform::Environment(vars);
    }

    // Changes the map and rebuilds the environment from it, so that the two agree and a later call
    // adds to the variables set so far.
    void set_env(const std::string& name, const std::string& value) {
        vars[name] = value;
        env = platform::Environment(vars);
    }

    // The elevated flag is read through this whenever the app asks, so a test can flip it, and the
    // fixture has to outlive the app. The launcher entry is a factory that passes child_env on:
    // left at nullopt, an approval prompt is declined. No policy writer is there unless a test
    // hands one in.
    DesktopServices services(std::optional<std::vector<std::string>> child_env = std::nullopt,
                             const install::mdm::sync::PolicyWriterPort* writer = nullptr) {
        return DesktopServices{
            .env = env,
            .layout = layout,
            .elevated = [this] { return elevated; },
            .launcher = [child_env] { return std::make_unique<Launcher>(child_env); },
            .writer = writer,
        };
    }

    // Builds a new app on each call, so what one step hands to the next lies in the folders and
    // not in a living object.
    ClaudeDesktopApp app(std::optional<std::vector<std::string>> child_env = std::nullopt,
                         const install::mdm::sync::PolicyWriterPort* writer = nullptr) {
        return ClaudeDesktopApp(services(std::move(child_env), writer));
    }

    // Stages a profile under one fixed path and returns it. A call replaces the file there, which
    // lets a test stage again after an install has used it up.
    fs::path profile(const Values& values = kProfile) {
        const auto path = dir / "claude-ostrel-test.reg";
        testing::write_file(path, windows::writer::render_reg_profile(false, values).value());
        // Readable for others too, because one test installs it as the user nobody.
        fs::permissions(path, fs::perms(0644));
        return path;
    }

    // Reads the names that the program owns and no others. An empty map therefore means that none
    // of its own values are there; foreign values in the same key do not show.
    store::ValueMap hive(store::PolicyHive which) {
        const store::RegistryPolicyStore policies(layout);
        const auto names = windows::owned_policy_names();
        return policies.read_values(which, store::PolicyKey::Claude, names).value();
    }

    // A failed assertion in here leaves this function alone; the test is marked as failed but goes
    // on.
    void put(store::PolicyHive which, std::vector<store::PolicyEntry> entries) {
        store::RegistryPolicyStore policies(layout);
        ASSERT_TRUE(policies.write_values(which, store::PolicyKey::Claude, entries).has_value());
    }

    // The executable's environment as pkexec would leave it, with the machine folders here.
    std::vector<std::string> elevated_child_env() {
        // PKEXEC_UID tells the child who asked, here root. The two folder variables lead it to the
        // same temporary folders that this process reads, so the test can see what the child
        // wrote.
        return {"PATH=/usr/bin:/bin", "PKEXEC_UID=0",
                brand::env_var("MACHINE_POLICY_DIR", app::brand_record) + "=" + layout.machine_root.string(),
                brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record) + "=" + org_plugins.string()};
    }

    // Has to stay ahead of org_plugins and layout, which are built from it in the order of
    // declaration.
    testing::TempDir dir;
    // Just a path at first. Whether the folder exists is part of what the tests vary.
    fs::path org_plugins = dir / "opt" / "Claude" / "org-plugins";
    store::StoreLayout layout{dir / "machine", dir / "user", brand::policy_key()};
    std::map<std::string, std::string, std::less<>> vars;
    platform::Environment env;
    // What the app is told about its own rights. It is independent of the user the tests really
    // run as.
    bool elevated = false;
};

// Brings the profile into the type that hive() returns, so the two compare without regard to the
// order of the values.
store::ValueMap as_map(const Values& values) { return store::ValueMap(values.begin(), values.end()); }

TEST_F(DesktopAdapter, AUserInstallWritesTheUsersPolicyAndNeedsTheOrgPluginsFolder) {
    const auto path = profile();
    auto missing = app().install_profile(path);
    // The policy is written before the org-plugins folder is checked, so the install fails with
    // the values already in the user hive. The staged file stays, and the same path can be
    // installed again once the folder exists.
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), org_plugins.string() + " is not provisioned; run install --apply as root (sudo or pkexec)");
    EXPECT_EQ(hive(store::PolicyHive::User), as_map(kProfile));
    EXPECT_TRUE(fs::exists(path));

    fs::create_directories(org_plugins);
    // Started before the install, so the events searched below include those of the run that
    // handled the token.
    testing::LogCapture log;
    auto installed = app().install_profile_unattended(path);
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(installed->empty());
    // The staged profile with the host token is gone once installed.
    EXPECT_FALSE(fs::exists(path));
    // Without elevation the values belong in the user hive, and the machine hive stays empty.
    EXPECT_TRUE(hive(store::PolicyHive::Machine).empty());
    for (const auto& event : log.events())
        for (const auto& [name, value] : event.fields)
            EXPECT_EQ(value.find("host-token-canary-51f0"), std::string::npos) << event.message;
}

TEST_F(DesktopAdapter, AnElevatedInstallWritesTheMachinePolicyAndProvisionsOrgPluginsForTheInvokingUser) {
    // Changing to the user nobody further down is something only root can do.
    OSTREL_REQUIRE_ROOT();
    elevated = true;
    const auto path = profile();
    // Nobody to check the grant for: provisioned, with a note.
    auto unchecked = app().install_profile(path);
    ASSERT_TRUE(unchecked) << unchecked.error().text();
    // The grant that could not be checked is a note on a successful install, not an error.
    ASSERT_EQ(unchecked->size(), 1u);
    EXPECT_TRUE(unchecked->front().starts_with("org-plugins provisioned at " + org_plugins.string() +
                                               " but the Modify check could not run ("))
        << unchecked->front();
    EXPECT_TRUE(unchecked->front().ends_with("); run `doctor` to confirm the grant")) << unchecked->front();
    // With elevated set, the same profile goes to the machine hive instead of the user hive.
    EXPECT_EQ(hive(store::PolicyHive::Machine), as_map(kProfile));
    EXPECT_TRUE(hive(store::PolicyHive::User).empty());

    // Run through sudo: the user who asked gets the folder.
    set_env("SUDO_UID", std::to_string(testing::kNobody));
    auto installed = app().install_profile(profile());
    ASSERT_TRUE(installed) << installed.error().text();
    EXPECT_TRUE(installed->empty());
    // Writing and reading a file as that user shows that the grant really works, which the
    // reported result alone would not.
    testing::run_as_nobody([&] {
        testing::write_file(org_plugins / "plugin.json", "{}");
        EXPECT_EQ(testing::read_file(org_plugins / "plugin.json"), "{}");
    });
}

TEST_F(DesktopAdapter, ProfilesThatCannotBeInstalledChangeNothing) {
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"Windows Registry Editor Version 5.00\r\n\r\n[HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Claude]\r\n",
         "staged registry profile contained no policy values"},
        {"\"inferenceProvider\"=\"gateway\"\r\ninferenceModels=x\r\n",
         "staged registry profile line 2 is not a \"name\"=\"value\" entry: inferenceModels=x"},
        {"\"inferenceProvider\"=\"gateway\"\r\n\"Shell\"=\"x\"\r\n",
         "staged registry profile names a value the program does not own: Shell"},
    };
    for (const auto& c : cases) {
        testing::write_file(dir / "bad.reg", c.text);
        auto installed = app().install_profile(dir / "bad.reg");
        ASSERT_FALSE(installed) << c.text;
        EXPECT_EQ(installed.error().text(), c.error);
    }
    EXPECT_TRUE(hive(store::PolicyHive::User).empty());
}

TEST_F(DesktopAdapter, ADifferentMachinePolicyNeedsApproval) {
    if (::geteuid() != 0) GTEST_SKIP() << "the elevated side runs as root";
    // Differs from kProfile in inferenceProvider alone, which is why the log further down names
    // that single value as differing.
    put(store::PolicyHive::Machine, {{"inferenceProvider", "other"},
                                     {"inferenceGatewayBaseUrl", "http://127.0.0.1:48217"},
                                     {"inferenceGatewayApiKey", "host-token-canary-51f0"}});
    const auto path = profile();

    // Unattended, with a policy writer that cannot serve it: the reason, and no prompt.
    BrokenWriter writer;
    // The counter is shared by the whole process and may hold runs from other tests.
    Launcher::runs = 0;
    {
        // The inner block ends this capture before the attended installs begin.
        testing::LogCapture log;
        auto unattended = app(std::nullopt, &writer).install_profile_unattended(path);
        ASSERT_FALSE(unattended);
        // A decline is marked apart from other errors: nothing broke, the step just needs a
        // person.
        EXPECT_TRUE(unattended.error().is_decline());
        EXPECT_EQ(unattended.error().text(),
                  "the machine policy holds other values; replacing it needs administrator approval — use Repair");
        // The first of two log lines, which show the path taken: the policy writer is tried and
        // cannot build its request, then approval would be next, and an unattended run may not ask
        // for it.
        const auto fell_back = log.with_message("the elevated policy writer did not apply the profile; asking for approval");
        ASSERT_EQ(fell_back.size(), 1u);
        EXPECT_EQ(fell_back[0].field("error"),
                  "the policy writer task is registered but no verified manifest envelope has been kept yet; sync once "
                  "first");
        const auto refused = log.with_message("an unattended repair cannot elevate");
        ASSERT_EQ(refused.size(), 1u);
        EXPECT_EQ(refused[0].field("differing"), "inferenceProvider");
    }
    EXPECT_EQ(Launcher::runs, 0);

    // A declined prompt leaves the policy as it was.
    auto declined = app().install_profile(path);
    ASSERT_FALSE(declined);
    EXPECT_EQ(declined.error().text(), "administrator approval was declined; the change was not made");
    EXPECT_EQ(Launcher::runs, 1);
    // The user said no, so the old value is still in place and the org-plugins folder was not
    // created either.
    EXPECT_EQ(hive(store::PolicyHive::Machine).at("inferenceProvider"), "other");
    EXPECT_FALSE(fs::exists(org_plugins));

    // Approved: the executable's elevated side writes the machine policy and the org-plugins
    // folder; the effect is then checked from the side of the user who asked (root here).
    set_env("SUDO_UID", "0");
    // The elevated flag is still false, so this process only asks. The child makes the changes, in
    // the folders named in its environment.
    auto approved = app(elevated_child_env()).install_profile(path);
    ASSERT_TRUE(approved) << approved.error().text();
    EXPECT_TRUE(approved->empty());
    EXPECT_EQ(hive(store::PolicyHive::Machine), as_map(kProfile));
    EXPECT_TRUE(fs::is_directory(org_plugins));
}

TEST_F(DesktopAdapter, AUserWithoutRightsIsToldToUpdateAsAdministrator) {
    OSTREL_REQUIRE_ROOT();
    // The user hive's folder belongs to root: nobody may not write there.
    fs::create_directories(layout.user_root.value());
    // Staged before the switch of user, since nobody may not create files in the temporary folder.
    const auto path = profile();
    // The refused write has to come out as advice the user can follow, not as a bare permission
    // error.
    testing::run_as_nobody([&] {
        auto unattended = app().install_profile_unattended(path);
        ASSERT_FALSE(unattended);
        EXPECT_EQ(unattended.error().text(),
                  "writing the Claude policy needs administrator approval — use Update as administrator");
    });
}

TEST_F(DesktopAdapter, RemovalSaysWhatItLeftForAnAdministrator) {
    // Finding nothing to remove is a success with its own outcome, so a repeated removal does no
    // harm.
    auto nothing = app().remove_profile();
    ASSERT_TRUE(nothing) << nothing.error().text();
    EXPECT_TRUE(std::holds_alternative<RemovalOutcome::NothingPresent>(nothing->value));

    // The value ownSetting is not one of the program's names, and its presence does not keep the
    // outcome from being Removed.
    put(store::PolicyHive::User, {{"inferenceProvider", "gateway"}, {"ownSetting", "kept"}});
    auto removed = app().remove_profile();
    ASSERT_TRUE(removed);
    ASSERT_TRUE(std::holds_alternative<RemovalOutcome::Removed>(removed->value));
    const auto folder = [&](store::PolicyHive hive) { return store::key_location(layout, hive, store::kClaudePolicyKey); };
    EXPECT_EQ(std::get<RemovalOutcome::Removed>(removed->value).what, folder(store::PolicyHive::User));

    // The user hive is filled again, as the removal before emptied it of owned values. The machine
    // hive gets two owned values and a foreign one.
    put(store::PolicyHive::User, {{"inferenceProvider", "gateway"}});
    put(store::PolicyHive::Machine, {{"inferenceModels", "[]"}, {"inferenceProvider", "gateway"}, {"foreign", "x"}});
    auto left = app().remove_profile();
    ASSERT_TRUE(left);
    ASSERT_TRUE(std::holds_alternative<RemovalOutcome::LeftForUser>(left->value));
    // Names the two owned values that remain and leaves out the foreign one. The user's side was
    // cleaned in the same run, although the outcome speaks of what is left.
    EXPECT_EQ(std::get<RemovalOutcome::LeftForUser>(left->value).message,
              (dir / "machine" / "SOFTWARE" / "Policies" / "Claude").string() +
                  " still holds inferenceModels, inferenceProvider; run `uninstall` as root (sudo or pkexec) to remove "
                  "the machine policy");
    EXPECT_TRUE(hive(store::PolicyHive::User).empty());

    // The same call with elevated set now clears the machine policy that it had to leave before.
    elevated = true;
    auto machine = app().remove_profile();
    ASSERT_TRUE(machine);
    ASSERT_TRUE(std::holds_alternative<RemovalOutcome::Removed>(machine->value));
    EXPECT_EQ(std::get<RemovalOutcome::Removed>(machine->value).what, folder(store::PolicyHive::Machine));
    const store::RegistryPolicyStore policies(layout);
    // Asked for by name, because hive() would not show it. One value found means that the removal
    // spared what the program does not own.
    const std::vector<std::string> foreign{"foreign"};
    EXPECT_EQ(policies.read_values(store::PolicyHive::Machine, store::PolicyKey::Claude, foreign).value().size(), 1u);
}

TEST_F(DesktopAdapter, ProbeShowsTheEffectivePolicyAndWhenAnUpdateNeedsApproval) {
    // The facts carry an error in place of a profile, and the probe still reports the policy that
    // it finds.
    const ProfileFacts facts{std::unexpected(reapply::ProfileFactsError{reapply::ProfileFactsError::Kind::Config, "x"}),
                             0, nullptr, false};
    put(store::PolicyHive::User, {{"inferenceGatewayApiKey", "host-token-canary-51f0"}});
    auto user = app().probe(facts);
    EXPECT_EQ(user.host_id, HostKind::ClaudeDesktop);
    EXPECT_EQ(user.display_name, "Claude Desktop");
    EXPECT_EQ(user.profile_source, store::key_location(layout, store::PolicyHive::User, store::kClaudePolicyKey));
    // The key is shown by its length, here 22 characters, so a probe result can be displayed
    // without giving the token away.
    EXPECT_EQ(user.profile_keys,
              (std::vector<std::pair<std::string, std::string>>{{"inferenceGatewayApiKey", "<present, 22 chars>"}}));
    EXPECT_FALSE(user.update_needs_approval);
    EXPECT_NE(user.probed_at_unix, 0u);

    put(store::PolicyHive::Machine, {{"inferenceProvider", "gateway"}});
    // A machine policy is there and this process has no elevation, so an update would need
    // approval. Setting elevated below turns the answer round while the policy stays the same.
    EXPECT_TRUE(app().probe(facts).update_needs_approval);
    elevated = true;
    EXPECT_FALSE(app().probe(facts).update_needs_approval);
}

TEST_F(DesktopAdapter, ExpectedSettingsCarryTheKeysFingerprintAndTheGeneratedProfileReadsBack) {
    reapply::RenderedInputs inputs;
    inputs.base_url = "http://127.0.0.1:48217";
    inputs.api_key = "host-token-canary-51f0";
    auto keys = app().profile_keys(inputs);
    ASSERT_TRUE(keys) << keys.error().text();
    // Returns an iterator into keys, to be compared with end() before it is read.
    auto find = [&](std::string_view name) { return std::ranges::find(*keys, name, &ExpectedSetting::key); };
    ASSERT_NE(find("inferenceGatewayApiKey"), keys->end());
    // The expected setting holds a fingerprint of the key, so settings can be compared without
    // carrying the token itself.
    EXPECT_EQ(*find("inferenceGatewayApiKey"),
              (ExpectedSetting{"inferenceGatewayApiKey", proxy::secret::fingerprint("host-token-canary-51f0"),
                               SettingClass::ApiKey}));
    ASSERT_NE(find("inferenceGatewayBaseUrl"), keys->end());
    EXPECT_EQ(find("inferenceGatewayBaseUrl")->cls, SettingClass::BaseUrl);
    EXPECT_EQ(find("inferenceModels")->cls, SettingClass::Models);
    EXPECT_EQ(find("inferenceProvider")->cls, SettingClass::Plain);

    auto generated = app().generate_profile(inputs);
    ASSERT_TRUE(generated) << generated.error().text();
    EXPECT_TRUE(fs::path(generated->path).filename().string().starts_with("claude-ostrel-"));
    EXPECT_EQ(fs::path(generated->path).extension(), ".reg");
    // Unlike the expected settings, this file holds the token in plain text, so nobody but its
    // owner may read or write it.
    EXPECT_EQ(fs::status(generated->path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    const auto text = testing::read_file(generated->path);
    // The reported size is the size on disk, which shows that the file was written out in full.
    EXPECT_EQ(generated->bytes, text.size());
    EXPECT_NE(text.find("[HKEY_CURRENT_USER\\SOFTWARE\\Policies\\Claude]\r\n"), std::string::npos);
    const auto values = windows::writer::parse_reg_profile(text).value();
    // The profile carries one value for each expected setting, so a setting added on one side
    // alone is noticed.
    EXPECT_EQ(values.size(), keys->size());
    // The round trip ends at the endpoint: the token as given, and 48217 taken from the end of the
    // base URL.
    EXPECT_EQ(windows::writer::staged_profile_endpoint(values),
              (windows::writer::StagedEndpoint{"host-token-canary-51f0", 48217}));
}

TEST(DesktopAdapterConstants, PendingAndQuit) {
    // Built without services, since these answers depend on no folder, hive or environment of a
    // test.
    const ClaudeDesktopApp app;
    // Both arguments have to fit: the host's own name with false is no match, and neither is
    // another host's name with true.
    EXPECT_TRUE(app.matches_pending("claude-desktop", true));
    EXPECT_FALSE(app.matches_pending("claude-desktop", false));
    EXPECT_FALSE(app.matches_pending("codex-cli", true));
    EXPECT_EQ(app.quit_app().error().text(), "quitting the app from the ostrel is supported on macOS only.");
    EXPECT_EQ(app.config_format(), ConfigFormat::Reg);
    EXPECT_TRUE(app.profile_needs_mcp_registry());
}

}  // namespace
}  // namespace ostrel::integration::claude_desktop
