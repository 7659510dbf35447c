// `install` and `uninstall`, with and without hosts, and their option refusals, as the built
// executable in a temporary HOME/XDG tree against the test gateway: what each prints, its exit
// code, and that a refused command line leaves the whole tree as it was; then the whole
// uninstall through the dispatcher in this process.
#include "cli/install.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <utility>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "cli/command_process.hpp"
#include "cli/dispatch.hpp"
#include "install/apply/schedule.hpp"
#include "install/install_machine.hpp"
#include "identifiers/url.hpp"
#include "install/mdm/policy.hpp"
#include "integration/enrol/enrol.hpp"
#include "integration/hermes/app.hpp"
#include "integration/host_app.hpp"
#include "registrations.hpp"
#include "registry.hpp"
#include "support/build_path.hpp"
#include "support/stdout_capture.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using integration::enrol::report_line;

// Every entry under `root` (links not followed) with its size and modification time. Left out:
// the harness's own output files at the top, the daily log files, which receive the refusal's
// own WARN line, and the folder `skip` with all below it.
std::vector<std::string> listing(const fs::path& root, const std::optional<fs::path>& skip = std::nullopt) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
        if (skip && path == *skip) {
            it.disable_recursion_pending();
            continue;
        }
        if (path.parent_path() == root && (path.filename() == "stdout" || path.filename() == "stderr")) continue;
        if (path.extension() == ".log") continue;
        struct ::stat st {};
        if (::lstat(path.c_str(), &st) != 0) continue;
        out.push_back(fmt::format("{} {} {}.{:09}", path.string(), st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec));
    }
    std::ranges::sort(out);
    return out;
}

// The ids this build's catalogue knows, as the executable lists them.
std::string known_ids() {
    app::register_entry();
    return gui::hosts::resolve::known_host_ids(
        integration::build_adapter_catalogue(integration::host_adapters().values(), registry::not_offered_kinds().values()));
}

class HostCommands : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        write_config();
        tree[brand::env_var("PAT", app::brand_record)] = account.pat;
        tree["HERMES_HOME"] = hermes().string();
        // The secret a proxy minted when it first started.
        testing::write_file(config_folder() / "ostrel-loopback.key", std::string(43, 'k'));
        ::chmod((config_folder() / "ostrel-loopback.key").c_str(), 0600);
    }

    fs::path hermes() const { return dir / "hermes"; }
    fs::path cowork_session() const {
        return dir / "config" / "Claude-3p" / "local-agent-mode-sessions" / "account-1" / "org-1";
    }
    // `install --apply` as root provisions the system org-plugins folder for the invoking user,
    // who must reach it; without root the folder must already be there. The policy writer's
    // units, if any, go to a systemctl that only records.
    void prepare_apply() {
        ::chmod(dir.path().c_str(), 0755);
        fs::create_directories(dir / "bin");
        fs::create_symlink(ostrel::testing::build_path("tests/fake-systemctl"), dir / "bin" / "systemctl");
        tree["PATH"] = (dir / "bin").string() + ":/usr/bin:/bin";
        if (::geteuid() == 0) tree["SUDO_UID"] = "65534";
        else fs::create_directories(dir / "machine" / "org-plugins");
    }
    fs::path metadata() const { return dir / "state" / std::string(app::brand_record.brand_dir) / "metadata"; }

    std::string hermes_line(std::string_view tag, std::string_view text) const { return report_line(tag, "Hermes", text); }
    // What `install` printed from its enrolment report on: the installer's own report comes first.
    static std::string enrolment(const std::string& out) {
        const auto at = out.find("host enrolment:\n");
        return at == std::string::npos ? out : out.substr(at);
    }
    std::string hermes_installed() const {
        return "host enrolment:\n" +
               hermes_line("ok", fmt::format("profile installed ({})",
                                             integration::hermes::HermesApp{}.install_action_label()));
    }
};

TEST_F(HostCommands, EveryRefusedOptionIsSixtyFourAndTouchesNothing) {
    const auto known = known_ids();
    const auto bad_url = identifiers::ValidatedUrl::parse("gw.example").error().text();
    const auto no_hosts = install::mdm::policy::parse_egress_hosts(" , ").error();
    const auto not_offered = "--host codex-cli: this build does not offer the 'codex-cli' host";
    // Any start makes the files every context has (the install identity, the activity log).
    ASSERT_EQ(run({"status"}).code, 0);
    const struct {
        std::vector<std::string> args;
        std::string warning;
    } cases[] = {
        {{"install", "--print-mdm", "solaris"}, "--print-mdm: expected macos, windows or linux, got solaris"},
        {{"install", "--emit-schedule-template", "x", "--hosts", "some"},
         "--emit-schedule-template: expected macos, windows or linux, got x"},
        // The platform options come first, whatever order they are typed in.
        {{"install", "--hosts", "some", "--print-mdm", "beos"}, "--print-mdm: expected macos, windows or linux, got beos"},
        {{"install", "--gateway", " gw.example "}, "--gateway: invalid URL: " + bad_url},
        {{"install", "--gateway", "ftp://x"},
         "--gateway: signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"},
        {{"install", "--egress-allowed-hosts", " , "}, "--egress-allowed-hosts: " + no_hosts},
        {{"install", "--hosts", "all,codex"}, "--hosts takes only 'all'; name individual hosts with --host <id>"},
        {{"install", "--hosts", "all", "--host", "hermes"}, "pass either --hosts all or --host <id>, not both"},
        {{"install", "--host", "x"}, "--host x: unknown host id; known ids: " + known},
        {{"install", "--host", "hermes,Hermes"}, "--host Hermes: unknown host id; known ids: " + known},
        // A host this build does not offer is refused before the installer would run.
        {{"install", "--apply", "--host", "codex-cli"}, not_offered},
        {{"install", "--host", "codex-cli,x"}, not_offered},
        {{"uninstall", "--host", "x", "--purge"}, "--host x: unknown host id; known ids: " + known},
        {{"uninstall", "--host", "codex-cli"}, not_offered},
    };
    for (const auto& c : cases) {
        const auto before = listing(dir.path());
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.code, 64) << fmt::format("{}", fmt::join(c.args, " ")) << outcome.err;
        EXPECT_EQ(outcome.out, "") << c.args[2];
        EXPECT_NE(outcome.err.find(c.warning), std::string::npos) << c.warning << "\n" << outcome.err;
        EXPECT_EQ(listing(dir.path()), before) << fmt::format("{}", fmt::join(c.args, " "));
    }
}

TEST_F(HostCommands, WithoutAHostTheInstallerRunsAndUninstallTakesItBack) {
    const auto slug = std::string(app::brand_record.app_slug);
    // Platform words are read in any ASCII case.
    const auto installed = run({"install", "--print-mdm", "MacOS"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(installed.out.starts_with(fmt::format("Installed {} integration\n", slug))) << installed.out;
    EXPECT_NE(installed.out.find("\n--- MDM configuration (macOS) ---\nDomain: com.anthropic.claudefordesktop\n"),
              std::string::npos)
        << installed.out;
    EXPECT_TRUE(installed.out.ends_with("\nTip: rerun with --apply to write these keys directly.\n")) << installed.out;
    EXPECT_TRUE(fs::exists(metadata() / "version.json"));

    const auto removed = run({"uninstall"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_TRUE(removed.out.starts_with(fmt::format("Removed {}\n", metadata().string()))) << removed.out;
    EXPECT_NE(removed.out.find(fmt::format("Credentials left intact. Use `{} uninstall --purge` to also clear them.", slug)),
              std::string::npos)
        << removed.out;
    EXPECT_FALSE(fs::exists(metadata()));
    EXPECT_TRUE(fs::exists(dir / "machine" / "org-plugins"));

    const auto purged = run({"uninstall", "--purge"});
    ASSERT_EQ(purged.code, 0) << purged.err;
    EXPECT_TRUE(purged.out.starts_with(fmt::format("No metadata dir at {} (already clean)\n", metadata().string())))
        << purged.out;
    EXPECT_NE(purged.out.find("\nPurged credentials: "), std::string::npos) << purged.out;
    EXPECT_FALSE(fs::exists(dir / "machine" / "data" / std::string(app::brand_record.brand_dir)));
}

TEST_F(HostCommands, ApplyStopsBeforeAnyWriteWhenTheModelCatalogCannotBeRefreshed) {
    ASSERT_EQ(run({"status"}).code, 0);
    if (::geteuid() == 0) {
        // A root shell cannot say whom to install for: refused before the gateway is even asked.
        const auto before = listing(dir.path(), dir / "cache");
        gateway.clear();
        const auto shell = run({"install", "--apply"});
        EXPECT_EQ(shell.code, 1);
        EXPECT_NE(shell.err.find("from the user's own account, not from a root shell"), std::string::npos) << shell.err;
        EXPECT_TRUE(gateway.requests_to("/v1/ostrel/profile").empty());
        EXPECT_EQ(listing(dir.path(), dir / "cache"), before);
        // From here on the run comes through sudo, as the catalog refresh needs.
        tree["SUDO_UID"] = "65534";
    }
    const auto refused = [&] {
        gateway.route("GET", "/v1/ostrel/profile", [](const testing::RecordedRequest&) {
            return testing::Response::json(503, {{"error", "maintenance"}});
        });
    };
    const auto down = [&] { gateway.stop(); };
    for (const auto& [name, break_gateway] : {std::pair{"refusing", std::function<void()>(refused)},
                                              std::pair{"down", std::function<void()>(down)}}) {
        break_gateway();
        // A token minted before the profile was refused may be cached; nothing else may change.
        const auto before = listing(dir.path(), dir / "cache");
        for (const auto& flag : {"--apply", "--apply-mobileconfig"}) {
            const auto outcome = run({"install", flag, "--host", "hermes"});
            EXPECT_EQ(outcome.code, 1) << name << flag << outcome.err;
            EXPECT_EQ(outcome.out, "") << name;
            const auto at = outcome.err.find("Cannot refresh the Desktop model catalog: ");
            ASSERT_NE(at, std::string::npos) << name << outcome.err;
            const auto line = outcome.err.substr(at, outcome.err.find('\n', at) - at);
            EXPECT_TRUE(line.ends_with(". Install was not applied.")) << line;
            EXPECT_GT(line.size(), std::string_view("Cannot refresh the Desktop model catalog: . Install was not applied.").size());
            EXPECT_EQ(listing(dir.path(), dir / "cache"), before) << name << flag;
        }
    }
    EXPECT_FALSE(fs::exists(metadata() / "version.json"));
    EXPECT_FALSE(fs::exists(hermes() / "config.yaml"));
}

TEST_F(HostCommands, UninstallTakesTheProgramOutOfTheHostAppsAndWarnsOfWhatItCouldNot) {
    const auto slug = std::string(app::brand_record.app_slug);
    testing::write_file_in(cowork_session() / "cowork_plugins" / "installed_plugins.json", "{}");
    testing::write_file(cowork_session() / "cowork_settings.json",
                        R"({"enabledPlugins": {"alpha@org-provisioned": true, "mine@elsewhere": true}})");
    const auto removed = run({"uninstall"});
    ASSERT_EQ(removed.code, 0) << removed.err;
    EXPECT_NE(removed.out.find(
                  fmt::format("\nCredentials left intact. Use `{} uninstall --purge` to also clear them.\n", slug)),
              std::string::npos)
        << removed.out;
    EXPECT_EQ(removed.out.find("Warning: "), std::string::npos) << removed.out;
    EXPECT_EQ(testing::read_file(cowork_session() / "cowork_settings.json"),
              "{\n  \"enabledPlugins\": {\n    \"mine@elsewhere\": true\n  }\n}\n");

    // A settings file the clean-up cannot read is a warning, in the report and the log; the
    // command still succeeds.
    testing::write_file(cowork_session() / "cowork_settings.json", "[1]");
    const auto warned = run({"uninstall"});
    EXPECT_EQ(warned.code, 0) << warned.err;
    const auto warning = "Cowork enable-key cleanup failed: data error: cowork_settings.json root must be a JSON object";
    EXPECT_TRUE(warned.out.ends_with(fmt::format("\nWarning: {}\n", warning))) << warned.out;
    EXPECT_NE(warned.err.find(fmt::format("warning: {}", warning)), std::string::npos) << warned.err;
    EXPECT_EQ(testing::read_file(cowork_session() / "cowork_settings.json"), "[1]");
}

TEST_F(HostCommands, AFailedUninstallIsOneAndLeavesTheHostAppsAlone) {
    const auto settings = R"({"enabledPlugins": {"alpha@org-provisioned": true}})";
    testing::write_file_in(cowork_session() / "cowork_plugins" / "installed_plugins.json", "{}");
    testing::write_file(cowork_session() / "cowork_settings.json", settings);
    testing::write_file_in(metadata() / "last-sync.json", "{not json");
    const auto outcome = run({"uninstall", "--purge"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("last-sync sentinel: parse replay state " + (metadata() / "last-sync.json").string()),
              std::string::npos)
        << outcome.err;
    EXPECT_EQ(testing::read_file(cowork_session() / "cowork_settings.json"), settings);
    EXPECT_TRUE(fs::exists(config_file()));
}

TEST_F(HostCommands, UninstallWithPurgeShowsNoSecret) {
    const std::string key = "loopback-canary-3e9a0c55d1f7b2a4e6c8d0f1a3b5c7d9e1f3a5b";
    testing::write_file(config_folder() / "ostrel-loopback.key", key);
    const auto pat_file = config_folder() / std::string(app::brand_record.pat_file_name);
    const auto pat = testing::well_formed_pat("canary-file");
    testing::write_file(pat_file, pat);
    ::chmod(pat_file.c_str(), 0600);
    write_config(fmt::format("[pat]\nfile = \"{}\"\n", pat_file.string()));
    const auto purged = run({"uninstall", "--purge"});
    EXPECT_EQ(purged.code, 0) << purged.err;
    EXPECT_NE(purged.out.find(fmt::format("\nPurged credentials: {}\n", pat_file.string())), std::string::npos)
        << purged.out;
    for (const auto& shown : {purged.out, purged.err})
        for (const auto& secret : {key, pat}) EXPECT_EQ(shown.find(secret), std::string::npos) << shown;
    EXPECT_FALSE(fs::exists(pat_file));
}

// Enrolment asks whoever answers on the proxy's port who it is; a proxy of another test's tree
// there would make every host fail, so these take turns with the suites that serve one.
class ProxyPortsHostCommands : public HostCommands {};

TEST_F(ProxyPortsHostCommands, InstallEnrolsTheNamedHostAndUninstallTakesItBackOut) {
    const auto installed = run({"install", "--host", "hermes"});
    EXPECT_EQ(installed.code, 0) << installed.err;
    EXPECT_TRUE(installed.out.starts_with(fmt::format("Installed {} integration\n", app::brand_record.app_slug)))
        << installed.out;
    EXPECT_EQ(enrolment(installed.out), hermes_installed());
    // The test gateway serves no manifest: the enrolment goes on from what was synced last.
    EXPECT_NE(installed.err.find("managed MCP servers not refreshed from the gateway ("), std::string::npos)
        << installed.err;
    EXPECT_NE(installed.err.find("); the profiles are written from the last sync's server list"), std::string::npos);
    const auto config = testing::read_file(hermes() / "config.yaml");
    EXPECT_NE(config.find("127.0.0.1"), std::string::npos) << config;

    // `--purge` does nothing more on the per-host path: the sign-in stays.
    const auto removed = run({"uninstall", "--host", "hermes", "--purge"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "host enrolment:\n" + hermes_line("ok", "ostrel-owned settings removed"));
    EXPECT_EQ(testing::read_file(hermes() / "config.yaml").find("127.0.0.1"), std::string::npos);
    EXPECT_TRUE(fs::exists(config_file()));
    EXPECT_TRUE(fs::exists(config_folder() / "ostrel-loopback.key"));

    const auto again = run({"uninstall", "--host", "hermes"});
    EXPECT_EQ(again.code, 0) << again.err;
    EXPECT_EQ(again.out, "host enrolment:\n" + hermes_line("ok", "nothing of ours left to remove"));
}

TEST_F(ProxyPortsHostCommands, OpenCodeAloneComesOutAgainUnlessTheLastSyncEnablesItsSibling) {
    const auto config = dir / "config" / "opencode" / "opencode.json";
    const auto routed = [&] { return fs::exists(config) && testing::read_file(config).find("127.0.0.1") != std::string::npos; };
    const auto installed = run({"install", "--host", "opencode"});
    ASSERT_EQ(installed.code, 0) << installed.err;
    ASSERT_TRUE(routed()) << installed.out;

    // Never synced: nothing says the command-line sibling is enabled.
    const auto removed = run({"uninstall", "--host", "opencode"});
    EXPECT_EQ(removed.code, 0) << removed.err;
    EXPECT_EQ(removed.out, "host enrolment:\n" + report_line("ok", "OpenCode", "ostrel-owned settings removed"));
    EXPECT_FALSE(routed());

    // A last sync that enables the sibling keeps the configuration both read.
    testing::write_file_in(metadata() / "last-sync.json",
                           fmt::format(R"({{"gateway": "{}", "enabled_hosts": ["opencode", "opencode-cli"]}})",
                                       gateway.base_url()));
    ASSERT_EQ(run({"install", "--host", "opencode"}).code, 0);
    const auto kept = run({"uninstall", "--host", "opencode"});
    EXPECT_EQ(kept.code, 0) << kept.err;
    EXPECT_EQ(kept.out, "host enrolment:\n" + report_line("kept", "OpenCode",
                                                          "shares its configuration with 'opencode-cli', which is still enabled"));
    EXPECT_TRUE(routed());
}

TEST_F(ProxyPortsHostCommands, AllHostsWrittenTwiceSelectsAllHosts) {
    const auto outcome = run({"install", "--hosts", "all,all"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // Every adapter of the build answers once; Claude Code is not installed in this tree.
    EXPECT_TRUE(enrolment(outcome.out).starts_with("host enrolment:\n")) << outcome.out;
    for (const auto* host : {"Claude Desktop", "Codex", "OpenCode", "OpenCode CLI", "Hermes"})
        EXPECT_NE(outcome.out.find(fmt::format("] {} \u2014 profile installed", host)), std::string::npos) << host;
    EXPECT_NE(outcome.out.find(hermes_installed().substr(std::string_view("host enrolment:\n").size())), std::string::npos)
        << outcome.out;
}

TEST_F(ProxyPortsHostCommands, TheLastSyncDecidesWhichHostsAreEnabled) {
    testing::write_file_in(metadata() / "last-sync.json",
                           fmt::format(R"({{"gateway": "{}", "enabled_hosts": ["claude-desktop"]}})", gateway.base_url()));
    const auto outcome = run({"install", "--host", "hermes"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(enrolment(outcome.out),
              "host enrolment:\n" +
                  hermes_line("skipped",
                              "the instance does not enable this host for you; ask an administrator to enable 'hermes'"));
    EXPECT_FALSE(fs::exists(hermes() / "config.yaml"));
}

TEST_F(HostCommands, AnUnreadableLastSyncRecordStopsBothCommands) {
    testing::write_file_in(metadata() / "last-sync.json", "{not json");
    for (const auto& command : {"install", "uninstall"}) {
        const auto outcome = run({command, "--host", "hermes"});
        EXPECT_EQ(outcome.code, 1) << command;
        // install has run the installer and printed its report before it reads the record.
        EXPECT_EQ(outcome.out.empty(), std::string_view(command) == "uninstall") << command;
        EXPECT_NE(outcome.err.find("last-sync sentinel: parse replay state " + (metadata() / "last-sync.json").string()),
                  std::string::npos)
            << outcome.err;
    }
    EXPECT_FALSE(fs::exists(hermes() / "config.yaml"));
}

TEST_F(ProxyPortsHostCommands, AHostThatFailsMakesTheExitCodeOne) {
    testing::write_file_in(hermes() / "config.yaml", "providers: [unclosed\n");
    const auto outcome = run({"install", "--host", "hermes"});
    EXPECT_EQ(outcome.code, 1) << outcome.err;
    EXPECT_TRUE(enrolment(outcome.out).starts_with("host enrolment:\n  [failed  ] Hermes \u2014 ")) << outcome.out;
    EXPECT_EQ(testing::read_file(hermes() / "config.yaml"), "providers: [unclosed\n");
}

TEST_F(ProxyPortsHostCommands, ApplyPrintsTheInstallersReportThenTheReapplyReport) {
    prepare_apply();
    const auto slug = std::string(app::brand_record.app_slug);
    const auto applied = run({"install", "--apply"});
    ASSERT_EQ(applied.code, 0) << applied.err;
    EXPECT_FALSE(gateway.requests_to("/v1/ostrel/profile").empty());
    EXPECT_TRUE(applied.out.starts_with(fmt::format("Installed {} integration\n", slug))) << applied.out;
    EXPECT_TRUE(applied.out.ends_with("\nhost profiles: all installed profiles are current")) << applied.out;
    EXPECT_TRUE(fs::exists(metadata() / "version.json"));

    // Named hosts follow on a line of their own.
    const auto enrolled = run({"install", "--apply", "--host", "hermes"});
    ASSERT_EQ(enrolled.code, 0) << enrolled.err;
    EXPECT_TRUE(enrolled.out.ends_with("\nhost profiles: all installed profiles are current\n" + hermes_installed()))
        << enrolled.out;
}

// The command in this process over a temporary machine: the policy writer's folders and the
// unit folder moved into it as well, the registered host catalogue.
class UninstallDispatch : public install::testing_support::InstallMachine {
protected:
    void SetUp() override {
        app::register_entry();
        home.set(brand::env_var("MACHINE_DATA_DIR"), (dir / "var-lib").string());
        home.set(brand::env_var("SYSTEM_UNIT_DIR"), (dir / "units").string());
        home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    }
    std::pair<std::uint8_t, std::string> dispatch_uninstall(std::vector<std::string> flags) {
        std::vector<std::string> args{"ostrel", "uninstall"};
        args.insert(args.end(), flags.begin(), flags.end());
        return testing::with_stdout_to(dir / "stdout", [&] { return dispatch("uninstall", args, context()); });
    }
};

TEST_F(UninstallDispatch, TheWholeUninstallCleansTheHostAppsAndPrintsTheReport) {
    const auto session = dir / "config" / "Claude-3p" / "local-agent-mode-sessions" / "account-1" / "org-1";
    testing::write_file_in(session / "cowork_plugins" / "installed_plugins.json", "{}");
    testing::write_file(session / "cowork_settings.json", R"({"enabledPlugins": {"alpha@org-provisioned": true}})");
    const auto metadata = *basedirs::metadata_dir();

    const auto [code, out] = dispatch_uninstall({});
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, fmt::format("No metadata dir at {} (already clean)\n"
                               "No managed profile policy folder Policies\\Claude installed (nothing to remove)\n"
                               "Credentials left intact. Use `{} uninstall --purge` to also clear them.\n"
                               "No scheduled sync job {} registered (nothing to remove)\n",
                               metadata.string(), brand::current().app_slug,
                               install::apply::sync_job_name(install::Platform::Linux)));
    EXPECT_EQ(testing::read_file(session / "cowork_settings.json"), "{\n  \"enabledPlugins\": {}\n}\n");

    const auto [purged_code, purged] = dispatch_uninstall({"--purge"});
    EXPECT_EQ(purged_code, 0);
    EXPECT_NE(purged.find("\nPurged credentials: "), std::string::npos) << purged;
    EXPECT_EQ(purged.find("Credentials left intact."), std::string::npos) << purged;
}

}  // namespace
}  // namespace ostrel::cli
