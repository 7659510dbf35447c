/*
 * Tests the two Codex adapters, the desktop app and the command line tool, together with the
 * helpers that sort running processes and look for an installed CLI. Both adapters work on one
 * managed config file, whose path the fixture redirects into a temporary folder through the
 * environment. The main test follows a profile through its life: generate a staged file, install
 * it to the target, probe it with both adapters, probe again with changed facts, and remove it.
 */
#include "integration/codex/app.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "integration/codex/profile.hpp"
#include "integration/host_app/probe.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::integration::codex {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file_in;

TEST(CodexProcesses, TheAppsAreThoseUnderItsProgramsFolderTheRestTheCommandLines) {
    // The flag picks the group: true gives processes under a Programs/Codex folder or in
    // Codex.app, false the other codex ones. App paths come back in lower case and sorted, and the
    // repeated npm path is listed once. A codex process without a path falls back to its bare name
    // and counts as a command line, while node is in neither list. The Windows path has to be
    // matched as text, because on POSIX a backslash does not separate path components.
    const std::vector<sysproc::ProcessRecord> processes{
        {"Codex.exe", fs::path("C:\\Users\\Dana\\AppData\\Local\\Programs\\Codex\\Codex.exe")},
        {"codex", fs::path("/home/dana/.local/share/Programs/Codex/codex")},
        {"codex", fs::path("/Applications/Codex.app/Contents/MacOS/codex")},
        {"codex", fs::path("/home/dana/.npm-global/lib/node_modules/@openai/codex/vendor/codex")},
        {"codex", fs::path("/home/dana/.npm-global/lib/node_modules/@openai/codex/vendor/codex")},
        {"codex", std::nullopt},
        {"node", fs::path("/usr/bin/node")},
    };
    EXPECT_EQ(codex_processes(processes, true),
              (std::vector<std::string>{"/applications/codex.app/contents/macos/codex",
                                        "/home/dana/.local/share/programs/codex/codex",
                                        "c:\\users\\dana\\appdata\\local\\programs\\codex\\codex.exe"}));
    EXPECT_EQ(codex_processes(processes, false),
              (std::vector<std::string>{"/home/dana/.npm-global/lib/node_modules/@openai/codex/vendor/codex", "codex"}));
}

TEST(CodexCliInstalled, LooksOnPathThenInTheGlobalInstallFolders) {
    testing::TempDir temp;
    const auto home = temp / "home";
    const auto bin = temp / "bin";
    fs::create_directories(bin);
    using Vars = std::map<std::string, std::string, std::less<>>;
    const auto state = [&](Vars vars) { return cli_installed(platform::Environment(std::move(vars))); };

    // Without PATH a miss proves nothing, so the answer is Unknown. One empty folder on PATH is
    // enough to turn it into NotInstalled.
    EXPECT_EQ(state({{"HOME", home.string()}}), InstalledState::Unknown);
    EXPECT_EQ(state({{"HOME", home.string()}, {"PATH", bin.string()}}), InstalledState::NotInstalled);
    // This folder is not on PATH, so the hit must come from the global install folder under HOME.
    // Pointing HOME elsewhere two lines on takes it away again.
    write_file_in(home / ".npm-global" / "bin" / "codex", "#!/bin/sh\n");
    EXPECT_EQ(state({{"HOME", home.string()}, {"PATH", bin.string()}}), InstalledState::Installed);
    EXPECT_EQ(state({{"HOME", (temp / "other").string()}, {"PATH", bin.string()}}), InstalledState::NotInstalled);
    // The .exe name counts on PATH regardless of the platform running the test.
    write_file_in(bin / "codex.exe", "");
    EXPECT_EQ(state({{"HOME", (temp / "other").string()}, {"PATH", bin.string()}}), InstalledState::Installed);
    fs::create_directories(temp / "appdata" / "npm" / "codex");  // a folder is not the program
    // PATH has to change here because bin now holds codex.exe. The folder it names was never
    // created, which still gives NotInstalled rather than Unknown.
    EXPECT_EQ(state({{"HOME", (temp / "other").string()}, {"APPDATA", (temp / "appdata").string()},
                     {"PATH", (temp / "empty").string()}}),
              InstalledState::NotInstalled);
}

class CodexAdapters : public ::testing::Test {
protected:
    // The order of these members matters: target is built from temp, env from both, and the two
    // adapters from env.
    testing::TempDir temp;
    fs::path target = temp / "machine" / "codex" / "managed_config.toml";
    // CODEX_SYSTEM_CONFIG moves the managed file away from /etc/codex, and the other variables
    // keep lookups inside the temporary folder, so an installation on the test machine cannot
    // affect the result.
    platform::Environment env{{{"HOME", (temp / "home").string()},
                               {"CODEX_SYSTEM_CONFIG", target.string()},
                               {"XDG_RUNTIME_DIR", (temp / "run").string()},
                               {"XDG_DATA_HOME", (temp / "data").string()},
                               {"XDG_DATA_DIRS", (temp / "none").string()},
                               {"PATH", (temp / "bin").string()}}};
    CodexApp app{env};
    CodexCliApp cli{env};

    void SetUp() override {
        fs::create_directories(temp / "run");
        // The XDG rules want a runtime folder that only its owner can enter, so the mode is set
        // explicitly instead of being left to the umask.
        fs::permissions(temp / "run", fs::perms::owner_all);
    }

    // Builds a fresh set on every call, so a test can change its own copy without touching later
    // probes. The port repeats the one in base_url, and the secret is a distinctive text that can
    // be searched for in written files.
    ProfileFacts facts() const {
        reapply::ProfileInputs inputs;
        inputs.base_url = "http://127.0.0.1:48217";
        inputs.secret = "canary-loopback-secret";
        return ProfileFacts{inputs, 48217, std::make_shared<AppLookup>(env), false};
    }
};

TEST_F(CodexAdapters, AGeneratedProfileInstallsAndProbesAsCurrentForBothApps) {
    EXPECT_TRUE(std::holds_alternative<ProfileState::Absent>(app.probe(facts()).profile_state.value));

    // Rendered for profile_kind, not kind: both adapters give CodexCli there, which is why one
    // file serves them both.
    const auto rendered = reapply::render_inputs_for(*facts().inputs, app.profile_kind());
    const auto generated = app.generate_profile(rendered);
    ASSERT_TRUE(generated.has_value()) << generated.error().text();
    EXPECT_TRUE(fs::path(generated->path).filename().string().starts_with("codex-ostrel-managed_config-"));
    EXPECT_EQ(fs::path(generated->path).extension(), ".toml");
    EXPECT_EQ(generated->bytes, read_file(generated->path).size());
    // The profile must not carry the loopback secret in plain text, although it was among the
    // inputs.
    EXPECT_EQ(read_file(generated->path).find("canary-loopback-secret"), std::string::npos);

    const auto notes = app.install_profile_unattended(generated->path);
    ASSERT_TRUE(notes.has_value()) << notes.error().text();
    EXPECT_TRUE(notes->empty());
    EXPECT_TRUE(fs::exists(target)) << "its folder is created";
    // Installing uses up the staged file, so generated->path must not be read after this point.
    EXPECT_FALSE(fs::exists(generated->path));

    // Only app installed the profile, yet cli must report it as well, since both probe the same
    // target; host_id still tells the snapshots apart. The casts give the braced list a single
    // element type, which the loop needs to deduce it.
    for (const HostApp* adapter : {static_cast<const HostApp*>(&app), static_cast<const HostApp*>(&cli)}) {
        const auto snapshot = adapter->probe(facts());
        EXPECT_EQ(snapshot.host_id, adapter->kind());
        EXPECT_TRUE(std::holds_alternative<ProfileState::Installed>(snapshot.profile_state.value))
            << snapshot.profile_state.state_text();
        EXPECT_EQ(snapshot.profile_source, target.string());
        EXPECT_EQ(snapshot.profile_keys.size(), 15u);
        EXPECT_TRUE(std::ranges::is_sorted(snapshot.profile_keys));
        // Whether Codex runs on the test machine is not under the test's control, so only a
        // definite answer is asked for, not which one.
        EXPECT_NE(snapshot.host_running, HostRunning::Unknown);
        EXPECT_GT(snapshot.probed_at_unix, 0u);
    }

    // Another proxy port: the base URL no longer matches.
    auto moved = facts();
    // The installed file stays as it was and only the expectation moves, from port 48217 to 48300.
    // The separate port fact keeps 48217, so the changed URL alone has to make the profile stale.
    moved.inputs->base_url = "http://127.0.0.1:48300";
    const auto stale = app.probe(moved);
    ASSERT_TRUE(std::holds_alternative<ProfileState::Stale>(stale.profile_state.value)) << stale.profile_state.state_text();

    // Removing through cli deletes the file that app installed, and the outcome names the path
    // that went.
    const auto removed = cli.remove_profile();
    ASSERT_TRUE(removed.has_value());
    EXPECT_EQ(std::get<RemovalOutcome::Removed>(removed->value).what, target.string());
    EXPECT_FALSE(fs::exists(target));
}

TEST_F(CodexAdapters, AnUnreadableProfileIsUnverifiable) {
    // A key without a value is not valid TOML. A file that exists but cannot be parsed must not
    // pass for Absent or Stale, and the probe error starts with its path so that the user can find
    // it.
    write_file_in(target, "model_provider = \n");
    const auto snapshot = cli.probe(facts());
    EXPECT_TRUE(std::holds_alternative<ProfileState::Unverifiable>(snapshot.profile_state.value));
    ASSERT_TRUE(snapshot.probe_error.has_value());
    EXPECT_TRUE(snapshot.probe_error->starts_with(target.string() + ": "));
}

TEST_F(CodexAdapters, ConstantsOfBothApps) {
    EXPECT_EQ(app.display_name(), "Codex");
    EXPECT_EQ(cli.display_name(), "Codex CLI");
    EXPECT_EQ(app.app_kind(), AppKind::DesktopApp);
    EXPECT_EQ(cli.app_kind(), AppKind::CliTool);
    for (const HostApp* adapter : {static_cast<const HostApp*>(&app), static_cast<const HostApp*>(&cli)}) {
        EXPECT_EQ(adapter->profile_kind(), HostKind::CodexCli);
        EXPECT_EQ(adapter->icon(), "codex-cli");
        EXPECT_EQ(adapter->config_format(), ConfigFormat::Toml);
        // The label is a fixed text: it names the /etc path even though this fixture's target lies
        // elsewhere.
        EXPECT_EQ(adapter->install_action_label(), "merged into /etc/codex/managed_config.toml");
        EXPECT_EQ(adapter->quit_app().error().text(), "this agent cannot be opened from the ostrel");
        // Even their own profile kind's name is not accepted as a pending match.
        EXPECT_FALSE(adapter->matches_pending("codex-cli", true));
    }
    EXPECT_EQ(cli.open_app().error().text(), "this agent cannot be opened from the ostrel");
    EXPECT_FALSE(cli.can_open());
    EXPECT_FALSE(app.can_open()) << "no LOCALAPPDATA install here";
}

}  // namespace
}  // namespace ostrel::integration::codex
