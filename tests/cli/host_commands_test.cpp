// `install` and `uninstall` with hosts, and their option refusals, as the built executable in a
// temporary HOME/XDG tree against the test gateway: what each prints, its exit code, and that a
// refused command line leaves the whole tree as it was.
#include "cli/install.hpp"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "brand.hpp"
#include "cli/command_process.hpp"
#include "identifiers/url.hpp"
#include "install/mdm/policy.hpp"
#include "integration/enrol/enrol.hpp"
#include "integration/hermes/app.hpp"
#include "integration/host_app.hpp"
#include "registrations.hpp"
#include "registry.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using integration::enrol::report_line;

// Every entry under `root` (links not followed) with its size and modification time. Left out:
// the harness's own output files at the top, and the daily log files, which receive the refusal's
// own WARN line.
std::vector<std::string> listing(const fs::path& root) {
    std::vector<std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const auto& path = it->path();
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

}  // namespace
}  // namespace ostrel::cli
