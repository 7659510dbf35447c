// The whole uninstall and the device purge over a temporary machine (install_machine.hpp):
// scripted host adapters, a real Cowork session tree and Claude Code folder, the installer's
// side for real; the purge beside a real `proxy` process of another HOME on the first-choice
// port.
#include "integration/uninstall.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/setup.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "install/install_machine.hpp"
#include "install/mdm/managed_config.hpp"
#include "install/mdm/mcp_sidecar.hpp"
#include "integration/codex/app.hpp"
#include "integration/codex/managed_resources.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/hermes/app.hpp"
#include "integration/hermes/managed_resources.hpp"
#include "integration/hermes/paths.hpp"
#include "integration/opencode/app.hpp"
#include "integration/opencode/paths.hpp"
#include "json/strict.hpp"
#include "integration/host_fixture.hpp"
#include "proxy/bind.hpp"
#include "proxy/identity.hpp"
#include "proxy/secret.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"
#include "support/proxy_process.hpp"
#include "support/scratch_home.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::integration::uninstall {
namespace {

using testing::FakeHost;
using testing::read_file;
using testing::write_file_in;

// A distinctive value written as the loopback key, so that finding it in a report or a captured
// log event can only mean the key's content was copied there.
constexpr std::string_view kLoopbackCanary = "loopback-canary-0b7d2e4f9a1c";

// The fixture joins a temporary machine with scripted hosts. A test prepares files and host
// outcomes first, then calls run() or purge_device(), and last compares the report, the captured
// log and the files left on disk.
class Uninstall : public install::testing_support::InstallMachine, protected testing::FakeHosts {
protected:
    // Non-owning pointers to the fakes, used to check removal counts over the whole set. The base
    // classes are built before this member, so the addresses are valid here. A new fake has to be
    // added here too, or these checks pass it by.
    std::vector<FakeHost*> all{&desktop, &codex, &hermes, &opencode, &opencode_cli};

    // Takes the host side from the current environment, then swaps in the scripted catalogue, so
    // each host's removal gives the outcome the test set on its fake. The emitters stay as
    // HostReach::of() set them unless a test replaces them.
    Reach reach() const {
        auto hosts = HostReach::of(platform::Environment());
        hosts.catalogue = catalogue();
        return Reach{install::UninstallMachine{true, writer(), nullptr}, std::move(hosts)};
    }
    // Builds a fresh reach on each call, so one test can run the uninstall several times, as the
    // table of Cowork settings does. With purge left false the installer's side does its ordinary
    // uninstall.
    std::expected<install::UninstallReport, install::UninstallError> run(bool purge = false) {
        return run_uninstall(purge, *context(), reach());
    }

    fs::path sessions() const { return dir / "config" / "Claude-3p" / "local-agent-mode-sessions"; }
    // <sessions>/<account>/<org> with its plugins folder, so Cowork takes it as usable.
    fs::path session(std::string_view account, std::string_view org) const {
        // Returns the organisation folder itself, where the tests put cowork_settings.json. An
        // existing folder is no error, so the call can be repeated.
        const auto path = sessions() / account / org;
        fs::create_directories(path / "cowork_plugins");
        return path;
    }
    fs::path claude_dir() const { return dir / ".claude"; }
    fs::path pat() const { return dir / "pat.txt"; }

    // Signed in with a canary PAT, and the proxy's three private files in place.
    void signed_in_with_proxy_files() {
        // The token is the build's own prefix, forty 'c' characters, a dot and a readable tail.
        // Taking the prefix from buildinfo keeps the token in step with the build under test.
        const auto token = fmt::format("{}{}.canary-pat-71c3", buildinfo::pat_prefix(), std::string(40, 'c'));
        ASSERT_TRUE(auth::setup::login(token, "https://gw.test/"));
        // Set only once the login succeeded. A failed ASSERT returns from this helper alone, not
        // from the test, and then pat_text stays empty.
        pat_text = token;
        // The key gets a known content for the leak check, and the chmod after it leaves access to
        // the owner only.
        write_file_in(*proxy::secret::loopback_key_path(), std::string(kLoopbackCanary));
        ::chmod(proxy::secret::loopback_key_path()->c_str(), 0600);
        write_file_in(*proxy::identity::install_id_path(), "install-purged");
        // Plain data, not the trace of a running proxy. Its pid 1 and install_id "x" differ from
        // those of any process the tests start, so values read from this record can be told from
        // values of a live one.
        write_file_in(*proxy::bind::proxy_port_path(), R"({"schema":1,"port":48217,"pid":1,"install_id":"x"})");
    }
    // The order is part of the expectation: the tests compare this list with the removed files
    // element by element, and one of them relies on the key coming first.
    std::vector<fs::path> private_files() const {
        return {*proxy::secret::loopback_key_path(), *proxy::identity::install_id_path(),
                *proxy::bind::proxy_port_path()};
    }
    // No captured event and no report text shows a secret.
    void expect_no_secret(const testing::LogCapture& log, const std::string& report) const {
        for (const auto& secret : {pat_text, std::string(kLoopbackCanary)}) {
            // An empty string is found at position 0 of any text, so without this skip a test that
            // never signed in would fail on every report.
            if (secret.empty()) continue;
            EXPECT_EQ(report.find(secret), std::string::npos);
            // Both the message and the structured fields are searched, since a secret passed as a
            // field value would not show in the message. A failing field is printed by name, not
            // by value.
            for (const auto& event : log.events()) {
                EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
                for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(secret), std::string::npos) << name;
            }
        }
    }

    // Empty until signed_in_with_proxy_files() has logged in.
    std::string pat_text;
};

// Keeps the order of logging. Warn events without the "warning: " prefix are dropped, so other
// parts of the run may log at that level without upsetting the comparison.
std::vector<std::string> warning_events(const testing::LogCapture& log) {
    std::vector<std::string> out;
    for (const auto& event : log.events())
        if (event.level == obs::Level::Warn && event.message.starts_with("warning: ")) out.push_back(event.message);
    return out;
}

TEST_F(Uninstall, EveryHostProblemIsAWarningInOrderAndTheRunStillSucceeds) {
    desktop.removal = std::unexpected(HostAppError{HostAppError::ApprovalDeclined{}});
    // This outcome is a success value, not an error, yet its text must still reach the user as a
    // warning. The plain Removed outcome given to opencode below must yield none.
    codex.removal = RemovalOutcome{RemovalOutcome::LeftForUser{"finish this by hand"}};
    hermes.removal = std::unexpected(HostAppError{HostAppError::Install{"config.yaml is not YAML"}});
    opencode.removal = RemovalOutcome{RemovalOutcome::Removed{"opencode.json"}};
    // Two usable sessions and nothing to choose between them.
    session("account-1", "org-1");
    session("account-2", "org-2");
    // The expected text comes from the resolver itself, so the test pins how the uninstall wraps
    // it, not its wording. Both sessions must exist by now: with a single one there would be no
    // error to read.
    const auto ambiguous = cowork_plugins::session_dir().error().text();

    // Capture starts after the direct session_dir() call above, so that only events of the run are
    // collected.
    const testing::LogCapture log;
    const auto report = run();
    ASSERT_TRUE(report) << report.error().text();
    const std::vector<std::string> expected{
        "Cowork session could not be resolved: " + ambiguous,
        "Claude Desktop: administrator approval declined; its profile is still installed",
        "Codex: finish this by hand",
        "Hermes: profile removal failed: config.yaml is not YAML",
    };
    // Equality covers the order as well: the Cowork session first, then the hosts as desktop,
    // codex, hermes.
    EXPECT_EQ(report->warnings, expected);
    std::vector<std::string> logged;
    // The log uses a lower-case "warning: ", while the printed text below uses "Warning: ".
    for (const auto& warning : expected) logged.push_back("warning: " + warning);
    EXPECT_EQ(warning_events(log), logged);
    // The installer's report comes first, the warnings last.
    const auto text = install::print_warnings(*report);
    // This test creates no metadata folder, so the installer's part has to open with the "already
    // clean" line.
    EXPECT_TRUE(text.starts_with(fmt::format("No metadata dir at {} (already clean)\n", basedirs::metadata_dir()->string())))
        << text;
    // The leading newline in the expected text proves that the Codex warning starts its own line,
    // and the match at the very end proves that nothing follows the last warning.
    EXPECT_TRUE(text.ends_with("\nWarning: Codex: finish this by hand\n"
                               "Warning: Hermes: profile removal failed: config.yaml is not YAML"))
        << text;
    // Nothing counts as enabled: the siblings' shared configurations go too.
    for (const auto* host : all) EXPECT_EQ(host->removals, 1) << host->display_name();
}

TEST_F(Uninstall, TheProgramsCoworkEnablesGoAndEverythingElseStays) {
    const auto org = session("account-1", "org-1");
    // In the first row both keys ending in @org-provisioned go, whether true or false, while
    // mine@elsewhere and theme stay and the file is written anew with two-space indents. The
    // second row has nothing to remove, so it must not even be reformatted. The last two have the
    // wrong JSON shape: each gives a warning and keeps its bytes.
    const struct {
        std::string settings;
        std::optional<std::string> after;   // none: unchanged
        std::vector<std::string> warnings;
    } cases[] = {
        {R"({"theme": "dark", "enabledPlugins": {"alpha@org-provisioned": true, "mine@elsewhere": true,)"
         R"( "beta@org-provisioned": false}})",
         "{\n  \"theme\": \"dark\",\n  \"enabledPlugins\": {\n    \"mine@elsewhere\": true\n  }\n}\n",
         {}},
        {R"({"enabledPlugins": {"mine@elsewhere": true}})", std::nullopt, {}},
        {"[1]", std::nullopt,
         {"Cowork enable-key cleanup failed: data error: cowork_settings.json root must be a JSON object"}},
        {R"({"enabledPlugins": []})", std::nullopt,
         {"Cowork enable-key cleanup failed: data error: cowork_settings.json `enabledPlugins` must be a JSON "
          "object"}},
    };
    for (const auto& c : cases) {
        // Each round overwrites the file, so no row depends on what the one before it left.
        testing::write_file(org / "cowork_settings.json", c.settings);
        const auto report = run();
        ASSERT_TRUE(report) << report.error().text();
        EXPECT_EQ(report->warnings, c.warnings) << c.settings;
        EXPECT_EQ(read_file(org / "cowork_settings.json"), c.after.value_or(c.settings)) << c.settings;
    }
}

TEST_F(Uninstall, AMachineWithoutCoworkOrClaudeCodeGivesNoWarningAndNoClaudeCodeRow) {
    const auto report = run();
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->warnings, std::vector<std::string>{});
    // The clean-up must not create the Claude Code folder on a machine that never had one.
    EXPECT_FALSE(fs::exists(claude_dir()));
}

TEST_F(Uninstall, AClaudeCodeCleanupFailureIsAWarningAndItsOwnSettingsStay) {
    // A sidecar that does not read: the cleanup refuses to guess what the program owns.
    const auto sidecar = claude_dir() / "plugins" / ".nimbrel-marketplaces.json";
    write_file_in(sidecar, "{not json");
    write_file_in(claude_dir() / "settings.json", R"({"apiKeyHelper": "mine", "model": "kept"})");
    const auto report = run();
    ASSERT_TRUE(report) << report.error().text();
    // An ASSERT, because the next check reads element 0.
    ASSERT_EQ(report->warnings.size(), 1u) << fmt::format("{}", fmt::join(report->warnings, "\n"));
    // Only the start is compared, up to the word "refusing"; the rest of the message is left free.
    EXPECT_TRUE(report->warnings[0].starts_with(fmt::format("Claude Code CLI cleanup failed: io error in parse {}; refusing",
                                                            sidecar.string())))
        << report->warnings[0];
    // Both files are compared byte for byte: a sidecar that cannot be read must stop the clean-up
    // before it rewrites either of them.
    EXPECT_EQ(read_file(sidecar), "{not json");
    EXPECT_EQ(read_file(claude_dir() / "settings.json"), R"({"apiKeyHelper": "mine", "model": "kept"})");
}

// The Claude Code clean-up runs after the metadata folder went and records what it left there;
// the folder must not come back with it.
TEST_F(Uninstall, TheMetadataFolderStaysGoneAfterTheHostCleanup) {
    // Gives the Claude Code clean-up a settings file to work on, so that it has a reason to run
    // after the metadata folder is removed.
    write_file_in(claude_dir() / "settings.json", "{}");
    const auto metadata = *basedirs::metadata_dir();
    write_file_in(metadata / "version.json", "{}");
    const auto report = run(true);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->metadata_removed, metadata);
    EXPECT_FALSE(fs::exists(metadata));
}

TEST_F(Uninstall, EveryEmittersSyncedItemsGoAndTheUsersOwnStayByteForByte) {
    const platform::Environment env;
    const auto codex_config = codex::managed_resources::codex_home(env) / "config.toml";
    const std::string codex_user = "model = \"o4\"\n\n[mcp_servers.mine]\ncommand = \"my-docs\"\n";
    write_file_in(codex_config, codex_user);
    const auto opencode_config = opencode::config_path(env);
    // The 23-digit number does not fit a 64-bit integer, and the indent is four spaces. A clean-up
    // that parsed the file and wrote it out again would be likely to change one or the other, so
    // equality at the end shows the text was edited in place.
    const std::string opencode_user = "{\n    \"theme\": \"dark\",\n    \"big\": 12345678901234567890123\n}\n";
    write_file_in(opencode_config, opencode_user);
    const auto hermes_config = hermes::config_path(env);
    const std::string hermes_user = "toolsets:\n  - web\n";
    write_file_in(hermes_config, hermes_user);

    // What a sync wrote for one organisation server.
    const proxy::handle::LoopbackEndpoint endpoint{.port = 48300, .secret = "canary-loopback-secret-uninstall"};
    const auto wire = json::read_text<sync::manifest::ManagedMcpServerWire>(R"({"name": "Docs", "url": "https://mcp.example.test/docs"})");
    ASSERT_TRUE(wire);
    const std::vector servers = {*wire};
    ASSERT_TRUE(install::mdm::policy::write_codex_config(endpoint, true, servers, env));
    ASSERT_TRUE(install::mdm::policy::opencode_mcp_servers(endpoint, servers, env));
    ASSERT_TRUE(hermes::managed_resources::sync_config({hermes_config, hermes::managed_resources::skills_dir(env)}, true,
                                                       servers, endpoint, env));
    for (const auto& path : {codex_config, opencode_config, hermes_config})
        ASSERT_NE(read_file(path).find("docs"), std::string::npos) << path;

    // The reach holds only the addresses of these emitters, so they must live until
    // run_uninstall() returns.
    const codex::CodexEmitter codex_emitter;
    const hermes::HermesEmitter hermes_emitter;
    const opencode::OpenCodeEmitter opencode_emitter;
    auto with_emitters = reach();
    with_emitters.hosts->emitters = {&codex_emitter, &hermes_emitter, &opencode_emitter};
    const auto report = run_uninstall(false, *context(), with_emitters);
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->warnings, std::vector<std::string>{});
    EXPECT_EQ(read_file(codex_config), codex_user);
    EXPECT_EQ(read_file(opencode_config), opencode_user);
    EXPECT_EQ(read_file(hermes_config), hermes_user);
    // Each sidecar path is derived from its config path. Restoring the user's text is not enough:
    // the record of what was synced has to go as well.
    for (const auto& path : {codex_config, opencode_config, hermes_config})
        EXPECT_FALSE(fs::exists(install::mdm::policy::mcp_sidecar_path(path))) << path;
}

TEST_F(Uninstall, AFailedInstallerSideEndsTheRunBeforeAnyHostIsTouched) {
    // The enabled key is one that a run reaching the Cowork step would remove, so an unchanged
    // file below shows that the step was never reached.
    const auto org = session("account-1", "org-1");
    const auto settings = R"({"enabledPlugins": {"alpha@org-provisioned": true}})";
    testing::write_file(org / "cowork_settings.json", settings);
    // Broken JSON makes the installer's side fail on reading the last sync, which must surface as
    // the LastSync error and not as a warning.
    write_file_in(*basedirs::metadata_dir() / "last-sync.json", "{broken");

    const testing::LogCapture log;
    const auto report = run(true);
    ASSERT_FALSE(report);
    EXPECT_TRUE(report.error().as<install::UninstallError::LastSync>()) << report.error().text();
    for (const auto* host : all) EXPECT_EQ(host->removals, 0) << host->display_name();
    EXPECT_EQ(read_file(org / "cowork_settings.json"), settings);
    EXPECT_EQ(warning_events(log), std::vector<std::string>{});
}

TEST_F(Uninstall, PrivateFilesAreRemovedInOrderAndAMissingOneIsSkipped) {
    signed_in_with_proxy_files();
    const auto files = private_files();
    // Index 0 is the loopback key, so the result must list only the install id and the port
    // record, in that order.
    fs::remove(files[0]);
    const auto removed = remove_private_files();
    ASSERT_TRUE(removed) << removed.error().source.text();
    EXPECT_EQ(*removed, (std::vector<fs::path>{files[1], files[2]}));
    for (const auto& file : files) EXPECT_FALSE(fs::exists(file)) << file;

    // A second call finds nothing and still succeeds with an empty list, so a purge that was cut
    // short can be repeated.
    const auto again = remove_private_files();
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::vector<fs::path>{});
}

// Every purge probes the first-choice port, so these take turns with the suites serving there.
class ProxyPortsPurge : public Uninstall {};

TEST_F(ProxyPortsPurge, PurgeSignsOutAndLeavesAFreshInstallation) {
    signed_in_with_proxy_files();
    const auto paths = auth::setup::paths().value();
    const auto org = session("account-1", "org-1");
    testing::write_file(org / "cowork_settings.json", R"({"enabledPlugins": {"alpha@org-provisioned": true}})");

    // Opened after the login, so the leak check at the end covers the purge and not the sign-in.
    const testing::LogCapture log;
    const auto report = purge_device(*context(), reach());
    ASSERT_TRUE(report) << report.error().text();
    EXPECT_EQ(report->uninstall.credentials, paths.pat_file);
    EXPECT_EQ(report->removed_files, private_files());
    // Holds only while nothing serves on the first-choice port, which is why this suite takes
    // turns with others.
    EXPECT_EQ(report->other_install, std::nullopt);
    EXPECT_EQ(report->uninstall.warnings, std::vector<std::string>{});
    for (const auto& file : private_files()) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_FALSE(fs::exists(paths.pat_file));
    EXPECT_FALSE(fs::exists(paths.config_file));
    // Only the provisioned key goes; the emptied enabledPlugins object stays in the file.
    EXPECT_EQ(read_file(org / "cowork_settings.json"), "{\n  \"enabledPlugins\": {}\n}\n");
    expect_no_secret(log, install::print_warnings(report->uninstall));
}

TEST_F(ProxyPortsPurge, AFileThatCannotBeRemovedEndsThePurgeNamingItOnce) {
    signed_in_with_proxy_files();
    // The context is built while the secret is still a file.
    (void)context();
    // A folder where the loopback secret should be: unlink refuses it.
    const auto key = *proxy::secret::loopback_key_path();
    // The file has to go first, so that its path can become the parent folder of "inside".
    fs::remove(key);
    write_file_in(key / "inside", "x");

    const auto report = purge_device(*context(), reach());
    ASSERT_FALSE(report);
    // EISDIR is what unlink returns for a folder on Linux. Comparing the whole text shows that the
    // path appears once and is not repeated by an outer layer.
    EXPECT_EQ(report.error().text(), fmt::format("remove {}: {}", key.string(), io::os_error(EISDIR).text()));
    // The sign-out before it stays done; the files after it stay.
    EXPECT_FALSE(fs::exists(auth::setup::paths()->pat_file));
    EXPECT_TRUE(fs::exists(*proxy::identity::install_id_path()));
    EXPECT_TRUE(fs::exists(*proxy::bind::proxy_port_path()));
}

TEST_F(ProxyPortsPurge, AnotherInstallationOnTheFirstChoicePortIsReportedAndLeftRunning) {
    // Another account's tree, its own gateway, its proxy a real process.
    testing::TempDir other_dir;
    testing::TestGateway other_gateway;
    other_gateway.start();
    testing::AuthAccount account;
    testing::AuthRoutes auth{other_gateway, account};
    // Maps variable names to values for the second account; they are flattened to NAME=value
    // below, the form a process environment takes.
    auto tree = testing::scratch_home(other_dir.path());
    const auto other_config = other_dir / "config" / std::string(app::brand_record.short_slug);
    testing::write_file(other_dir / "home" / "pat.txt", account.pat);
    ::chmod((other_dir / "home" / "pat.txt").c_str(), 0600);
    write_file_in(other_config / std::string(app::brand_record.config_file_name),
                  fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", other_gateway.base_url()));
    std::vector<std::string> environment;
    for (const auto& [name, value] : tree) environment.push_back(name + "=" + value);
    // Declared after its gateway and folder, so at the end of the test it is destroyed before
    // them.
    testing::ProxyProcess other(other_dir, environment, "other");
    // The banner is awaited first because the port record and the key read below are made by the
    // other process itself.
    ASSERT_TRUE(other.wait_for_banner()) << other.stdout_text() << other.stderr_text();
    // The executable's brand names its folders, not this program's.
    const auto record_path = other_config / std::string(proxy::bind::kPortRecordFileName);
    const auto record = read_file(record_path);
    // The purge probes only the first-choice port, so if the other proxy had to serve elsewhere
    // the rest of the test would have nothing to find.
    ASSERT_EQ(nlohmann::json::parse(record).at("port"), 48217)
        << "48217 is held by another process; the other installation serves elsewhere: " << record;
    const auto other_key = read_file(other_config / "ostrel-loopback.key");
    // An empty key would make the later "untouched" comparison nearly worthless.
    ASSERT_FALSE(other_key.empty());

    signed_in_with_proxy_files();
    const auto report = purge_device(*context(), reach());
    ASSERT_TRUE(report) << report.error().text();
    ASSERT_TRUE(report->other_install);
    EXPECT_EQ(report->other_install->port, 48217);
    // Our own port record also says 48217 but gives pid 1, so a match with the child's pid shows
    // that the report describes the live process and not our leftover file.
    EXPECT_EQ(report->other_install->pid, static_cast<std::uint32_t>(other.child.pid()));
    EXPECT_EQ(report->other_install->config_dir, other_config.string());
    EXPECT_NE(report->other_install->install_id, "install-purged");
    // Ours is gone; theirs is untouched and still serving.
    for (const auto& file : private_files()) EXPECT_FALSE(fs::exists(file)) << file;
    EXPECT_EQ(read_file(record_path), record);
    EXPECT_EQ(read_file(other_config / "ostrel-loopback.key"), other_key);
    // No exit code yet means the process is still running.
    EXPECT_EQ(other.exit_code(), std::nullopt) << other.stderr_text();
    // Signal 0 delivers nothing and only asks whether the pid exists. It would also succeed for an
    // ended child not yet waited for, so the exit-code check above is needed beside it.
    EXPECT_EQ(::kill(other.child.pid(), 0), 0);
}

}  // namespace
}  // namespace ostrel::integration::uninstall
