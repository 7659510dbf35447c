// Re-apply driven through scripted adapters, with the gateway profile fetched from the test
// gateway over real sockets and the proxy port probed for real.
#include "integration/reapply/host.hpp"

#include <gtest/gtest.h>

#include "integration/host_fixture.hpp"
#include "support/log_capture.hpp"

namespace ostrel::integration::reapply {
namespace {

using testing::FakeHost;
using testing::kAbsent;
using testing::kCurrent;
using testing::kStale;
using Kind = ReapplyOutcome::Kind;

class Reapply : public testing::HostHome {
protected:
    ReapplyOutcome reapply(const FakeHost& host, bool unattended = false) {
        // The context is built from `port` at the time of the call, so a test that changes `port`
        // or the gateway config must do so before calling this. The facts are probed from that
        // same context, and the runtime drives the task to its end, so that callers get a plain
        // outcome.
        const auto context = host_context(port);
        const auto facts = host_app::probe::profile_facts(context);
        return runtime.run(reapply_host(host, unattended, context, facts));
    }
};

TEST_F(Reapply, InstallsAFreshProfileRenderedFromTheGatewayProfile) {
    FakeHost desktop(HostKind::ClaudeDesktop, "Claude Desktop", kStale);
    // Notes left by the adapter are expected back as the warnings of the outcome.
    desktop.notes = {"restart Claude Desktop to pick up the profile"};
    const auto outcome = reapply(desktop);
    EXPECT_EQ(name(outcome.kind), "Reapplied");
    EXPECT_EQ(outcome.host, "Claude Desktop");
    EXPECT_EQ(outcome.label, "Claude Desktop install");
    EXPECT_EQ(outcome.warnings, desktop.notes);
    // One generate call is expected, and its inputs join both sources: the base URL comes from the
    // local proxy port and the model list from the gateway's profile.
    ASSERT_EQ(desktop.generated.size(), 1u);
    const auto& inputs = desktop.generated.front();
    EXPECT_EQ(inputs.base_url, fmt::format("http://127.0.0.1:{}", port));
    EXPECT_EQ(inputs.models, std::vector<std::string>{"claude-sonnet"});
    ASSERT_EQ(desktop.installs.size(), 1u);
    // The pair holds the path of the generated profile and the unattended flag, which is false by
    // default here.
    EXPECT_EQ(desktop.installs.front(), (std::pair<std::filesystem::path, bool>{"/profiles/Claude Desktop", false}));
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 1u);
}

TEST_F(Reapply, OutcomesFollowTheInstallAndTheProbeAfterIt) {
    struct Case {
        std::string name;
        std::optional<HostAppError> install_error;
        // What the host reports once the install is over. It decides the outcome only when the
        // install succeeded: the three error cases set it to current and still do not end as
        // Reapplied.
        ProfileState after;
        bool unattended;
        Kind kind;
        std::string error;
    };
    // An install that succeeds but leaves the host stale or absent is Pending, not Failed. A
    // declined approval and one that is still needed both end as Declined without an error text;
    // only the install failure carries its text through.
    const std::vector<Case> cases = {
        {"installed, unattended", std::nullopt, kCurrent, true, Kind::Reapplied, ""},
        {"still stale", std::nullopt, kStale, false, Kind::Pending, ""},
        {"absent after install", std::nullopt, kAbsent, false, Kind::Pending, ""},
        {"declined", HostAppError{HostAppError::ApprovalDeclined{}}, kCurrent, false, Kind::Declined, ""},
        {"needs approval", HostAppError{HostAppError::ApprovalNeeded{"approve it"}}, kCurrent, true, Kind::Declined, ""},
        {"install failure", HostAppError{HostAppError::Install{"disk full"}}, kCurrent, false, Kind::Failed,
         "disk full"},
    };
    for (const auto& c : cases) {
        // The third argument is the state before the install, the fourth the state after it.
        FakeHost host(HostKind::Codex, "Codex", kStale, c.after);
        host.install_error = c.install_error;
        const auto outcome = reapply(host, c.unattended);
        EXPECT_EQ(name(outcome.kind), name(c.kind)) << c.name;
        EXPECT_EQ(outcome.label, "Codex install") << c.name;
        EXPECT_EQ(outcome.error ? outcome.error->text() : "", c.error) << c.name;
        EXPECT_TRUE(outcome.warnings.empty()) << c.name;
        // The recorded install is looked at only where it went through; its flag must be the one
        // the caller passed.
        if (!c.install_error) {
            ASSERT_EQ(host.installs.size(), 1u) << c.name;
            EXPECT_EQ(host.installs.front().second, c.unattended) << c.name;
        }
    }
}

TEST_F(Reapply, AGenerateFailureIsTheHostsFailure) {
    FakeHost host(HostKind::Hermes, "Hermes", kStale);
    // The error arises while the profile is rendered, so the installer must not be reached and the
    // text must come back unchanged.
    host.generate_error = HostAppError{HostAppError::Install{"cannot render config.yaml"}};
    const auto outcome = reapply(host);
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.error->text(), "cannot render config.yaml");
    EXPECT_TRUE(host.installs.empty());
}

TEST_F(Reapply, APortAnsweringAsAnotherInstallFailsBeforeAnyProfileIsGenerated) {
    proxy::identity::WhoAmI theirs;
    theirs.product = "nimbrel-ostrel";
    theirs.install_id = "otherInst22";
    theirs.config_dir = "/home/eve/.config/ostrel";
    testing::ScriptedListener listener(testing::whoami_answer(theirs));
    // From here on the port leads to a listener that answers with a different install id and
    // config folder. This has to come before the call, because the context takes the port from the
    // fixture.
    port = listener.port();
    FakeHost host(HostKind::ClaudeDesktop, "Claude Desktop", kStale);
    const auto outcome = reapply(host);
    EXPECT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.error->text(),
              fmt::format("127.0.0.1:{} is served by a different {} install (/home/eve/.config/ostrel); a profile "
                          "written now would authenticate against the wrong proxy",
                          port, brand::current().display_name));
    // Both checks fix the order of work: the identity of the port is settled before the gateway is
    // asked for a profile and before the adapter renders one.
    EXPECT_TRUE(host.generated.empty());
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/profile").empty());
}

TEST_F(Reapply, AGatewayThatCannotBeReachedWithNothingCachedFailsTheFetch) {
    // Points the gateway at a port nobody listens on. With no earlier fetch in this home there is
    // no cached profile to fall back to.
    home.config(fmt::format("http://127.0.0.1:{}", testing::closed_port()), "~/pat.txt", false);
    FakeHost host(HostKind::Codex, "Codex", kStale);
    // Must exist before the call, or the events logged during it would be missed.
    const testing::LogCapture log;
    const auto outcome = reapply(host);
    ASSERT_EQ(outcome.kind, Kind::Failed);
    EXPECT_EQ(outcome.error->text().rfind("fetch ostrel profile: ", 0), 0u) << outcome.error->text();
    EXPECT_TRUE(host.generated.empty());
    // The secret must not leak through the failure: messages, field values and, below, the error
    // text are searched for it.
    for (const auto& event : log.events()) {
        EXPECT_EQ(event.message.find(kSecret), std::string::npos) << event.message;
        for (const auto& [field, value] : event.fields) EXPECT_EQ(value.find(kSecret), std::string::npos) << field;
    }
    EXPECT_EQ(outcome.error->text().find(kSecret), std::string::npos);
}

TEST_F(Reapply, OnlyStaleHostsAreReappliedInCatalogueOrder) {
    // Stale before and after, so it ends as Pending; the OpenCode host below gives no state for
    // afterwards and ends as Reapplied.
    FakeHost codex(HostKind::Codex, "Codex", kStale, kStale);
    FakeHost current(HostKind::ClaudeDesktop, "Claude Desktop", kCurrent);
    FakeHost absent(HostKind::Hermes, "Hermes", kAbsent);
    FakeHost opencode(HostKind::OpenCode, "OpenCode", kStale);
    const auto context = host_context(port);
    // Results keep the order of this list with the hosts that are not stale left out, so four
    // hosts give two outcomes. One host ending as Pending does not stop the next.
    const auto outcomes = runtime.run(reapply_stale_hosts({&codex, &current, &absent, &opencode}, context, false));
    ASSERT_EQ(outcomes.size(), 2u);
    EXPECT_EQ(outcomes[0].host, "Codex");
    EXPECT_EQ(outcomes[0].kind, Kind::Pending);
    EXPECT_EQ(outcomes[1].host, "OpenCode");
    EXPECT_EQ(outcomes[1].kind, Kind::Reapplied);
    EXPECT_TRUE(current.generated.empty());
    EXPECT_TRUE(absent.generated.empty());
}

TEST_F(Reapply, NoStaleHostMeansAnEmptyListAndNothingWritten) {
    FakeHost current(HostKind::ClaudeDesktop, "Claude Desktop", kCurrent);
    FakeHost absent(HostKind::Hermes, "Hermes", kAbsent);
    const auto context = host_context(port);
    // Taken after the context is built, so that only what the re-apply itself creates would show
    // as a difference.
    const auto before = testing::names_in(home.dir.path());
    const auto outcomes = runtime.run(reapply_stale_hosts({&current, &absent}, context, false));
    EXPECT_TRUE(outcomes.empty());
    EXPECT_TRUE(current.installs.empty() && absent.installs.empty());
    // With no stale host there is no reason to fetch a profile, so the gateway must see no
    // request.
    EXPECT_TRUE(gateway.requests().empty());
    EXPECT_EQ(testing::names_in(home.dir.path()), before);
}

TEST_F(Reapply, TheApplicationContextLendsItsProxyPortLookupAndFolders) {
    const auto built = context::build(context::ProxyMode::Attach,
                                      context::BuildOptions{.proxy_ports = {port, port}, .processors = 2, .environment = env()});
    ASSERT_TRUE(built) << built.error().text;
    // A reference into what `built` owns, so `built` has to live until the end of the test.
    auto& app = **built;
    const auto host = integration::host_context(app);
    // The qualified name takes the overload for an application; the other tests pass a port.
    EXPECT_EQ(host.lookup, app.host_lookup());
    EXPECT_EQ(host.endpoint.port, app.proxy().loopback.port);
    const auto facts = host_app::probe::profile_facts(host);
    EXPECT_EQ(facts.lookup, app.host_lookup());

    // The product registers no adapter and Claude Code is not in this home.
    const auto stale = reapply_stale_hosts(app, false);
    ASSERT_TRUE(stale);
    EXPECT_TRUE(stale->empty());
    // The result is nested. The outer level says whether enrolment could be carried out, the inner
    // one whether the selection was accepted, so an empty selection succeeds on both.
    const auto enrolled = enrol::enrol_hosts(enrol::Selection{}, std::nullopt, app);
    ASSERT_TRUE(enrolled && *enrolled);
    EXPECT_EQ(enrol::format_report(**enrolled), "host enrolment: no hosts selected");
    // An unknown host is an inner error: the outer result still holds, and the message lists the
    // ids that would be accepted.
    const auto unknown = enrol::enrol_hosts(enrol::Selection{std::vector<HostKind>{HostKind::Codex}}, std::nullopt, app);
    ASSERT_TRUE(unknown);
    ASSERT_FALSE(*unknown);
    EXPECT_EQ(unknown->error().text(), "--host codex: unknown host id; known ids: claude-code");
}

}  // namespace
}  // namespace ostrel::integration::reapply
