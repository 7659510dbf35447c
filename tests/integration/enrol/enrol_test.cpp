// Enrolment and removal driven through scripted adapters in a test catalogue, with Claude
// Code's real settings files in a temporary home and a stub `claude` on a test PATH.
#include "integration/enrol/enrol.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "integration/host_fixture.hpp"
#include "integration/reapply/host.hpp"

namespace ostrel::integration::enrol {
namespace {

namespace fs = std::filesystem;
using testing::FakeHost;
using testing::kAbsent;
using testing::kCurrent;
using Status = HostEnrolOutcome::Status;
using claude_code::ClaudeCodeEnrolment;

// Scripted adapters stand in for the other hosts, while Claude Code works on real files under
// home.dir. gtest builds a new fixture for each TEST_F, so the adapters' installs, probes and
// removals start fresh and a test can compare them with exact numbers.
class Enrol : public testing::HostHome, protected testing::FakeHosts {
protected:
    // CodexCli goes in as a kind this build does not offer. Asking for it gives a different error
    // from asking for an unknown id, and the first test tells the two apart.
    Catalogue catalogue() const { return FakeHosts::catalogue({HostKind::CodexCli}); }
    // Both paths lie under the temporary home, so a Claude Code setup on the machine running the
    // tests is not mixed into the results.
    claude_code::Surroundings claude() const {
        return claude_code::Surroundings{env(), home.dir / "etc/claude-code", home.dir / "bin/ostrel"};
    }
    fs::path claude_dir() const { return home.dir / "home/.claude"; }

    // The base SetUp has to be called by hand, since this override replaces it. In the write below
    // the comma operator creates bin before the file path is used; without the folder the file
    // could not be written.
    void SetUp() override {
        HostHome::SetUp();
        // The executable Claude Code's helper command names.
        testing::write_file((fs::create_directories(home.dir / "bin"), home.dir / "bin/ostrel"), "#!/bin/sh\n");
    }

    // Runs the coroutine to its end and hands back two levels of failure: a bad selection is the
    // error of the whole call, while a host that fails is a row in the vector. With nullopt for
    // enabled no host is held back; with a list, a host outside it becomes a NotEnabled row.
    std::expected<std::vector<HostEnrolOutcome>, SelectionError> enrol(Selection selection,
                                                                      std::optional<std::vector<HostKind>> enabled) {
        return runtime.run(enrol_hosts(std::move(selection), std::move(enabled), host_context(port), catalogue(), claude()));
    }
    // Creating bin again is harmless when SetUp already made it. The mode is set explicitly
    // because a PATH lookup that asks for an executable would pass over a plain file.
    void install_claude_on_path() const {
        fs::create_directories(home.dir / "bin");
        testing::write_file(home.dir / "bin/claude", "#!/bin/sh\n");
        ::chmod((home.dir / "bin/claude").c_str(), 0755);
    }
};

// Names the hosts explicitly. A default Selection{} means every host instead, with Claude Code
// added when it is found.
Selection only(std::vector<HostKind> kinds) { return Selection{std::move(kinds)}; }

// Keeps the order of the rows, so one comparison checks which hosts were reported, how many and in
// what sequence.
std::vector<std::string> hosts_of(const std::vector<HostEnrolOutcome>& outcomes) {
    std::vector<std::string> hosts;
    for (const auto& outcome : outcomes) hosts.push_back(outcome.host);
    return hosts;
}

// The valid ClaudeDesktop stands before the refused CodexCli on purpose: the whole list is checked
// first, so even the good host is neither probed nor installed, and the gateway gets no request.
TEST_F(Enrol, SelectionErrorsComeBeforeAnyHostIsTouched) {
    const auto not_offered = enrol(only({HostKind::ClaudeDesktop, HostKind::CodexCli}), std::nullopt);
    ASSERT_FALSE(not_offered);
    EXPECT_EQ(not_offered.error().text(), "--host codex-cli: this build does not offer the 'codex-cli' host");
    EXPECT_TRUE(desktop.probes.empty() && desktop.installs.empty());
    EXPECT_TRUE(gateway.requests().empty());

    // The second list is empty, so a missing Hermes counts as unknown and not as "not offered".
    // The message still lists claude-code, although no adapter here carries it, because Claude
    // Code is known through a descriptor.
    const Catalogue without_hermes{{&desktop, &codex, &opencode, &opencode_cli}, {}};
    const auto unknown = select_targets(only({HostKind::Hermes}), without_hermes, env());
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().text(),
              "--host hermes: unknown host id; known ids: claude-code, claude-desktop, codex, opencode, opencode-cli");
    // codex-cli is absent from the known ids even though this catalogue names it as not offered.
    EXPECT_EQ(gui::hosts::resolve::known_host_ids(catalogue().adapters),
              "claude-code, claude-desktop, codex, hermes, opencode, opencode-cli");

    // The product registers no adapter yet: its only known id is the descriptor's.
    const auto product = select_targets(only({HostKind::Hermes}), registered_catalogue(), env());
    ASSERT_FALSE(product);
    EXPECT_EQ(product.error().text(), "--host hermes: unknown host id; known ids: claude-code");
}

// The order asked for differs from the catalogue's, where Codex comes before Hermes, so a result
// sorted by catalogue would fail here. Claude Code is accepted although no `claude` is installed
// in this test: detection matters when all hosts are selected, not when one is named.
TEST_F(Enrol, ListedKindsBecomeTargetsInTheGivenOrder) {
    const auto targets = select_targets(only({HostKind::Hermes, HostKind::ClaudeCode, HostKind::Codex}),
                                        catalogue(), env());
    ASSERT_TRUE(targets) << targets.error().text();
    ASSERT_EQ(targets->size(), 3u);
    // A target is either a pointer to an adapter or a pointer to a descriptor. Comparing addresses
    // shows that it refers to the fixture's own adapter, which outlives the temporary catalogue
    // passed above.
    EXPECT_EQ(std::get<const HostApp*>((*targets)[0]), &hermes);
    EXPECT_EQ(kind_of((*targets)[1]), HostKind::ClaudeCode);
    EXPECT_TRUE(std::holds_alternative<const HostDescriptor*>((*targets)[1]));
    EXPECT_EQ(std::get<const HostApp*>((*targets)[2]), &codex);
}

TEST_F(Enrol, AllHostsEndWithClaudeCodeOnlyWhenItIsInstalled) {
    struct Case {
        std::string name;
        std::function<void()> arrange;
        bool claude_code;
    };
    // The cases run in this order on one home and build on each other. Each arrange step is a
    // function so that it runs just before its own selection and not while the table is being
    // built.
    const std::vector<Case> cases = {
        {"neither", [] {}, false},
        {"claude on PATH", [&] { install_claude_on_path(); }, true},
        {"config folder", [&] {
             // The stub from the previous case has to go first; otherwise the config folder would
             // not be what decides the result.
             fs::remove(home.dir / "bin/claude");
             fs::create_directories(claude_dir());
         },
         true},
    };
    for (const auto& c : cases) {
        c.arrange();
        const auto targets = select_targets(Selection{}, catalogue(), env());
        ASSERT_TRUE(targets) << c.name;
        std::vector<HostKind> kinds;
        for (const auto& target : *targets) kinds.push_back(kind_of(target));
        // The adapters keep the catalogue's order in each case, and Claude Code, when found, goes
        // after them.
        std::vector<HostKind> expected{HostKind::ClaudeDesktop, HostKind::Codex, HostKind::Hermes, HostKind::OpenCode,
                                       HostKind::OpenCodeCli};
        if (c.claude_code) expected.push_back(HostKind::ClaudeCode);
        EXPECT_EQ(kinds, expected) << c.name;
    }
}

// A default selection with one enabled host: the other four still get a row, each with the id an
// administrator would have to enable. Claude Code has no row because nothing in this home shows it
// as installed.
TEST_F(Enrol, OnlyTheEnabledHostIsEnrolledAndTheOthersNameTheirOwnId) {
    const FakeHost* all[] = {&desktop, &codex, &hermes, &opencode, &opencode_cli};
    // A note from the adapter does not change the outcome; it becomes a warning row right below
    // the host's own.
    desktop.notes = {"restart Claude Desktop"};
    const auto outcomes = enrol(Selection{}, std::vector<HostKind>{HostKind::ClaudeDesktop});
    ASSERT_TRUE(outcomes) << outcomes.error().text();
    EXPECT_EQ(format_report(*outcomes),
              "host enrolment:\n"
              "  [ok      ] Claude Desktop \u2014 profile installed (Claude Desktop install)\n"
              "  [warning ] Claude Desktop \u2014 restart Claude Desktop\n"
              "  [skipped ] Codex \u2014 the instance does not enable this host for you; ask an administrator to "
              "enable 'codex'\n"
              "  [skipped ] Hermes \u2014 the instance does not enable this host for you; ask an administrator to "
              "enable 'hermes'\n"
              "  [skipped ] OpenCode \u2014 the instance does not enable this host for you; ask an administrator to "
              "enable 'opencode'\n"
              "  [skipped ] OpenCode CLI \u2014 the instance does not enable this host for you; ask an administrator "
              "to enable 'opencode-cli'\n");
    for (const auto* host : all)
        EXPECT_EQ(host->installs.size(), host == &desktop ? 1u : 0u) << host->display_name();
    // One host enrolled, one profile request: the skipped hosts add none.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 1u);
}

// One host failing or declining does not stop the run: the pending host is last in the catalogue
// and still gets its row. The adapters are locals and the catalogue holds pointers to them, so
// they must outlive the run.
TEST_F(Enrol, AdapterFailuresAndDeclinesAreTheirOwnRows) {
    // Scripted absent and then current, this host ends as installed. The pending one below is
    // absent both times: its install reports no error, yet the profile does not show up, so the
    // row waits for approval.
    FakeHost installed_host(HostKind::Codex, "Codex", kAbsent, kCurrent);
    FakeHost declined(HostKind::Hermes, "Hermes", kAbsent);
    // A needed approval becomes a declined row with fixed wording; the adapter's own text is not
    // printed. A generate or install error, as in the next host, does print its text.
    declined.install_error = HostAppError{HostAppError::ApprovalNeeded{"needs approval"}};
    FakeHost broken(HostKind::OpenCode, "OpenCode", kAbsent);
    broken.generate_error = HostAppError{HostAppError::Install{"cannot write opencode.json"}};
    FakeHost pending(HostKind::ClaudeDesktop, "Claude Desktop", kAbsent, kAbsent);
    const Catalogue mixed{{&installed_host, &declined, &broken, &pending}, {}};
    const auto outcomes =
        runtime.run(enrol_hosts(Selection{}, std::nullopt, host_context(port), mixed, claude()));
    ASSERT_TRUE(outcomes);
    EXPECT_EQ(format_report(*outcomes),
              "host enrolment:\n"
              "  [ok      ] Codex \u2014 profile installed (Codex install)\n"
              "  [declined] Hermes \u2014 administrator approval refused; re-run to retry\n"
              "  [failed  ] OpenCode \u2014 cannot write opencode.json\n"
              "  [pending ] Claude Desktop \u2014 handed to the OS; approve it to finish (Claude Desktop install)\n");
}

// Walks one settings file through its states: not enrolled, current, stale against another
// address, then removed. Each step relies on what the one before left on disk, so the order
// matters.
TEST_F(Enrol, ClaudeCodeIsEnrolledThroughItsSettingsFilesAndCleanedOnRemoval) {
    install_claude_on_path();
    const auto base_url = fmt::format("http://127.0.0.1:{}", port);
    EXPECT_EQ(reapply::claude_code_enrolment(claude(), base_url), ClaudeCodeEnrolment::NotEnrolled);

    const auto outcomes = enrol(only({HostKind::ClaudeCode}), std::nullopt);
    ASSERT_TRUE(outcomes);
    EXPECT_EQ(format_report(*outcomes),
              "host enrolment:\n"
              "  [ok      ] Claude Code \u2014 profile installed (gateway keys merged into Claude Code's settings "
              "file)\n");
    EXPECT_EQ(reapply::claude_code_enrolment(claude(), base_url), ClaudeCodeEnrolment::Current);
    // Nothing is rewritten here; the same settings are compared with a different address, which is
    // enough to make them stale.
    EXPECT_EQ(reapply::claude_code_enrolment(claude(), "http://127.0.0.1:1"), ClaudeCodeEnrolment::StaleBaseUrl);

    // A host that is not enabled is skipped, not cleaned up: the removal below still finds
    // settings to take out.
    const auto enabled_elsewhere = enrol(only({HostKind::ClaudeCode}), std::vector<HostKind>{HostKind::Codex});
    ASSERT_TRUE(enabled_elsewhere);
    EXPECT_EQ(enabled_elsewhere->front().status, Status::NotEnabled);

    const auto removed = reapply::select_hosts(only({HostKind::ClaudeCode}), {}, catalogue(), claude());
    ASSERT_TRUE(removed);
    EXPECT_EQ(format_report(*removed), "host enrolment:\n  [ok      ] Claude Code \u2014 ostrel-owned settings removed\n");
    EXPECT_EQ(reapply::claude_code_enrolment(claude(), base_url), ClaudeCodeEnrolment::NotEnrolled);
    // Removing twice is allowed and reports that nothing was left, not an error.
    const auto again = reapply::select_hosts(only({HostKind::ClaudeCode}), {}, catalogue(), claude());
    ASSERT_TRUE(again);
    EXPECT_EQ(again->front().status, Status::NothingToRemove);
}

// The file is valid JSON but holds a list where settings need an object. The call as a whole still
// succeeds with two rows, and the user's file keeps its exact text.
TEST_F(Enrol, AClaudeCodeSettingsFileThatDoesNotReadFailsOnlyItsRow) {
    install_claude_on_path();
    testing::write_file((fs::create_directories(claude_dir()), claude_dir() / "settings.json"), "[1, 2]");
    const auto outcomes = enrol(only({HostKind::Codex, HostKind::ClaudeCode}), std::nullopt);
    ASSERT_TRUE(outcomes);
    ASSERT_EQ(outcomes->size(), 2u);
    EXPECT_EQ((*outcomes)[0].host, "Codex");
    EXPECT_EQ((*outcomes)[1].status, Status::Failed);
    EXPECT_EQ((*outcomes)[1].host, "Claude Code");
    EXPECT_EQ(testing::read_file(claude_dir() / "settings.json"), "[1, 2]");
}

// OpenCode and OpenCode CLI share one configuration, so taking out one while the other is enabled
// would break the other. The adapter is not even asked to remove: its counter stays at 0.
TEST_F(Enrol, RemovalKeepsAConfigurationASiblingStillUses) {
    const auto kept = reapply::select_hosts(only({HostKind::OpenCode}), {HostKind::OpenCodeCli}, catalogue(), claude());
    ASSERT_TRUE(kept);
    EXPECT_EQ(format_report(*kept),
              "host enrolment:\n"
              "  [kept    ] OpenCode \u2014 shares its configuration with 'opencode-cli', which is still enabled\n");
    EXPECT_EQ(opencode.removals, 0);

    // Both siblings removed together, or the sibling not enabled: each is removed.
    const auto both = reapply::select_hosts(only({HostKind::OpenCode, HostKind::OpenCodeCli}),
                                            {HostKind::OpenCode, HostKind::OpenCodeCli}, catalogue(), claude());
    ASSERT_TRUE(both);
    EXPECT_EQ(hosts_of(*both), (std::vector<std::string>{"OpenCode", "OpenCode CLI"}));
    // The fake has nothing to remove by default, so the status alone would not prove a call; the
    // counters below do. A sibling that is itself being removed no longer protects the
    // configuration, although it is in the enabled list.
    EXPECT_EQ(both->front().status, Status::NothingToRemove);
    EXPECT_EQ(opencode.removals, 1);
    EXPECT_EQ(opencode_cli.removals, 1);
    // With nullopt it is not known what is enabled, so the sibling counts as still in use. An
    // empty list says that nothing is enabled and frees the configuration, and Hermes has no
    // sibling at all.
    EXPECT_EQ(sibling_kind(HostKind::OpenCode, {HostKind::OpenCode}, std::nullopt), HostKind::OpenCodeCli);
    EXPECT_EQ(sibling_kind(HostKind::OpenCode, {HostKind::OpenCode}, std::vector<HostKind>{}), std::nullopt);
    EXPECT_EQ(sibling_kind(HostKind::Hermes, {}, std::nullopt), std::nullopt);
}

// Each case scripts one answer of the adapter and checks its row. The enabled list is empty, so
// the kept row comes from the adapter's answer and not from a sibling check made beforehand. The
// file name in Removed is not printed, while the text in LeftForUser is.
TEST_F(Enrol, RemovalOutcomesOfTheAdapters) {
    using R = RemovalOutcome;
    struct Case {
        std::expected<R, HostAppError> removal;
        std::string line;
    };
    const std::vector<Case> cases = {
        {R{R::Removed{"opencode.json"}}, "  [ok      ] Hermes \u2014 ostrel-owned settings removed\n"},
        {R{R::NothingPresent{}}, "  [ok      ] Hermes \u2014 nothing of ours left to remove\n"},
        {R{R::LeftForUser{"delete ~/.hermes/.env"}}, "  [pending ] Hermes \u2014 finish by hand: delete ~/.hermes/.env\n"},
        {R{R::KeptForSibling{HostKind::Codex}},
         "  [kept    ] Hermes \u2014 shares its configuration with 'codex', which is still enabled\n"},
        {std::unexpected(HostAppError{HostAppError::ApprovalDeclined{}}),
         "  [declined] Hermes \u2014 administrator approval refused; re-run to retry\n"},
        {std::unexpected(HostAppError{HostAppError::Install{"busy"}}), "  [failed  ] Hermes \u2014 busy\n"},
    };
    for (const auto& c : cases) {
        hermes.removal = c.removal;
        const auto outcomes = remove_targets({&hermes}, {HostKind::Hermes}, std::vector<HostKind>{}, claude());
        EXPECT_EQ(format_report(outcomes), "host enrolment:\n" + c.line);
    }
}

TEST(EnrolReport, EveryStatusLine) {
    using S = Status;
    // Fills the shared fields alike for each status, so a difference between rows comes from the
    // status. The detail shows up just in the installed and approval rows; the quoted id comes
    // from kind, not from the display name in host.
    const auto outcome = [](S status) {
        HostEnrolOutcome out;
        out.status = status;
        out.host = "Codex";
        out.detail = "managed config";
        out.kind = HostKind::Codex;
        return out;
    };
    auto failed = outcome(S::Failed);
    failed.error = HostAppError{HostAppError::ElevatedHelper{"exit 3"}};
    auto by_hand = outcome(S::FinishByHand);
    by_hand.finish_text = "remove the file";
    auto kept = outcome(S::KeptForSibling);
    kept.sibling = HostKind::CodexCli;
    // Warnings follow their host's row in the order given, before the next host begins.
    auto warned = outcome(S::Installed);
    warned.warnings = {"first", "second"};
    const std::vector<HostEnrolOutcome> outcomes = {
        failed, warned, outcome(S::PendingApproval), outcome(S::Declined), outcome(S::Governed),
        outcome(S::NotEnabled), outcome(S::Removed), outcome(S::NothingToRemove), by_hand, kept};
    EXPECT_EQ(format_report(outcomes),
              "host enrolment:\n"
              "  [failed  ] Codex \u2014 the elevated change did not land: exit 3\n"
              "  [ok      ] Codex \u2014 profile installed (managed config)\n"
              "  [warning ] Codex \u2014 first\n"
              "  [warning ] Codex \u2014 second\n"
              "  [pending ] Codex \u2014 handed to the OS; approve it to finish (managed config)\n"
              "  [declined] Codex \u2014 administrator approval refused; re-run to retry\n"
              "  [ok      ] Codex \u2014 governed through the gateway; skills and plugins arrive via sync\n"
              "  [skipped ] Codex \u2014 the instance does not enable this host for you; ask an administrator to "
              "enable 'codex'\n"
              "  [ok      ] Codex \u2014 ostrel-owned settings removed\n"
              "  [ok      ] Codex \u2014 nothing of ours left to remove\n"
              "  [pending ] Codex \u2014 finish by hand: remove the file\n"
              "  [kept    ] Codex \u2014 shares its configuration with 'codex-cli', which is still enabled\n");
    // Without outcomes the heading becomes a sentence of its own, with no colon and no line break
    // at the end.
    EXPECT_EQ(format_report({}), "host enrolment: no hosts selected");
}

}  // namespace
}  // namespace ostrel::integration::enrol
