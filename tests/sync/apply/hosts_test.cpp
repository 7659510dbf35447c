/*
 * Exercises the host step of a sync apply: moving loopback server URLs to the gateway, warning
 * about unknown skill hosts, running the emitters over a catalogue, and checking installation
 * evidence afterwards. The emitter tests drive run_emitters with recording emitters and stub apps,
 * then compare the shared call log, the files in a temporary folder, the progress and the returned
 * pass. Such a pass is also the input of run_evidence, which chooses the hosts to check from those
 * served, skipped and failed. add_evidence_result, which turns one host's answer into warnings and
 * failures, is tested alone from a table. A log capture has to exist before the call whose
 * messages it is to hold.
 */
#include "sync/apply/hosts.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "sync/apply/host_doubles.hpp"
#include "sync/payload_edit.hpp"
#include "tasks/watched.hpp"

namespace ostrel::sync::apply::hosts {
namespace {

namespace fs = std::filesystem;
using feedback::FeedbackError;
using feedback::sync::ReceiptsReport;
using integration::InstalledState;
using manifest::ManagedMcpServerWire;
using testing::CallLog;
using testing::RecordingEmitter;
using testing::StubApp;

// Builds entries that differ only in their URL. The header and the other fixed fields let a
// comparison of whole entries notice a field lost in a rewrite. The URL must parse, as value()
// throws otherwise.
ManagedMcpServerWire server(std::string_view url) {
    return ManagedMcpServerWire{std::nullopt, manifest::McpServerId::parse("tickets").value(),
                                manifest::ValidatedUrl::parse(url).value(), "http",
                                manifest::McpHeaders{{"X-Team", "platform"}}, false, std::nullopt};
}

TEST(WithLoopbackGateway, MovesLoopbackUrlsToTheGatewayOrigin) {
    struct Case {
        std::string_view gateway;
        std::string_view url;
        std::string_view expected;
    };
    const Case cases[] = {
        {"http://localhost:8080", "http://127.0.0.1:9000/mcp/x", "http://127.0.0.1:8080/mcp/x"},
        {"https://gw.example", "http://localhost:3000/p", "https://gw.example/p"},
        {"https://gw.example:8443/base/", "http://[::1]:7000/a?q=1#f", "https://gw.example:8443/a?q=1#f"},
        {"https://gw.example", "http://127.9.9.9/x", "https://gw.example/x"},
        {"http://[::1]:9000", "http://localhost:1/x", "http://[::1]:9000/x"},
        // Not on a loopback host, or no gateway to move to: unchanged.
        {"https://gw.example", "https://mcp.example:9000/x", "https://mcp.example:9000/x"},
        {"https://gw.example", "http://128.0.0.1/x", "http://128.0.0.1/x"},
        {"not a url", "http://localhost/x", "http://localhost/x"},
    };
    for (const auto& c : cases) {
        const auto rewritten = with_loopback_gateway({server(c.url)}, c.gateway);
        ASSERT_EQ(rewritten.size(), 1u);
        EXPECT_EQ(rewritten[0].url.str(), c.expected) << c.gateway << " " << c.url;
        // Everything but the URL stays.
        auto expected = server(c.url);
        // The URL is taken from the result, so the comparison below can fail only on one of the
        // other fields.
        expected.url = rewritten[0].url;
        EXPECT_EQ(rewritten[0], expected) << c.url;
    }
}

// One loopback URL and one ordinary URL go in, and exactly one message may come out, naming the
// address before and after.
TEST(WithLoopbackGateway, LogsEachRewriteOnly) {
    const testing::LogCapture log;
    const auto rewritten = with_loopback_gateway(
        {server("http://localhost:3000/p"), server("https://mcp.example/q")}, "https://gw.example");
    ASSERT_EQ(rewritten.size(), 2u);
    const auto logged = log.with_message("rewrote loopback MCP URL to gateway host");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, obs::Level::Info);
    EXPECT_EQ(logged[0].target, "nimbrel_ostrel::sync");
    EXPECT_EQ(logged[0].field("original"), "http://localhost:3000/p");
    EXPECT_EQ(logged[0].field("rewritten"), "https://gw.example/p");
    // The fallback message must be absent too, since here the rewritten address is valid.
    EXPECT_TRUE(log.with_message("loopback rewrite produced invalid URL; keeping original").empty());
}

// Repeats are dropped within a skill but not across skills: "a" names vscode twice and gets one
// warning for it, "b" names it again and gets its own. Matching is by exact text, so codex is
// known and Codex is not. That makes 2 + 1 = 3 warnings.
TEST(WarnUnknownHosts, OncePerSkillAndUnknownText) {
    const auto make = [](std::string id, std::vector<std::string> hosts) {
        auto payload_skill = manifest::SkillEntry{
            .publication = std::nullopt,
            .id = identifiers::SkillId::parse(id).value(),
            .name = identifiers::SkillName::parse(id).value(),
            .description = "",
            .file_path = "",
            .tags = {},
            .sha256 = identifiers::Sha256Digest::parse(std::string(64, 'a')).value(),
            .instructions = "x",
            .source = std::nullopt,
            .hosts = std::move(hosts),
            .plugins = {},
            .frontmatter = std::nullopt,
        };
        return payload_skill;
    };
    const testing::LogCapture log;
    warn_unknown_hosts({make("a", {"codex", "vscode", "vscode", "Codex"}), make("b", {"vscode", "hermes"})});
    const auto warned = log.with_message("skill targets a host id this ostrel does not know; no host receives it under that id");
    ASSERT_EQ(warned.size(), 3u);
    // The order is that of the skills and, within a skill, of the first mention of each host.
    const std::vector<std::pair<std::string, std::string>> expected = {{"a", "vscode"}, {"a", "Codex"}, {"b", "vscode"}};
    for (std::size_t i = 0; i < expected.size(); ++i) {
        EXPECT_EQ(warned[i].level, obs::Level::Warn);
        EXPECT_EQ(warned[i].target, "ostrel::sync::host");
        EXPECT_EQ(warned[i].field("skill"), expected[i].first);
        EXPECT_EQ(warned[i].field("host"), expected[i].second);
    }
}

// Three emitters share one log over a manifest that enables claude-code and codex. Hermes is not
// enabled, so there is an emitter to clear as well as emitters to run.
class EmitterPassTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Kept non-const so that a test can still change the enabled hosts; context() hands out
        // this same manifest, so a change made before run() is seen by the emitters.
        payload = std::make_shared<manifest::SignedManifest>(
            testing::parsed_payload(testing::edited_payload(json::Value::parse(R"({"enabled_hosts": ["claude-code", "codex"]})"))));
        claude = std::make_unique<RecordingEmitter>(HostKind::ClaudeCode, "claude-code",
                                                    std::vector{HostKind::ClaudeCode}, calls, dir / "claude.json");
        // Handles two host kinds but appears in the results under its own kind, CodexCli.
        codex = std::make_unique<RecordingEmitter>(HostKind::CodexCli, "codex-cli",
                                                   std::vector{HostKind::Codex, HostKind::CodexCli}, calls, dir / "codex.json");
        hermes = std::make_unique<RecordingEmitter>(HostKind::Hermes, "hermes", std::vector{HostKind::Hermes}, calls,
                                                    dir / "hermes.json");
        // Hermes alone starts with a settings file. If the file is gone after a pass, clear ran;
        // for the other two, a file that appears shows that emit ran.
        testing::write_file(dir / "hermes.json", "{}");
    }

    std::shared_ptr<const ApplyContext> context() const {
        auto made = std::make_shared<ApplyContext>();
        made->manifest = payload;
        made->gateway = "https://gw.example";
        return made;
    }

    // This order is the one the tests expect for the calls, the progress numbers and the failures.
    std::vector<const integration::HostEmitter*> catalogue() const { return {claude.get(), codex.get(), hermes.get()}; }

    // Returns only with the finished pass, so the local callback and the adapters outlive the
    // coroutine that refers to them. Progress is added to the member and not reset between runs.
    EmitterPass run(const std::vector<const integration::HostApp*>& adapters) {
        const auto record = [this](const SyncProgress& p) { progress.push_back(p); };
        return runtime.run(run_emitters(catalogue(), adapters, &lookup, context(), record));
    }

    testing::TempDir dir;
    integration::AppLookup lookup;
    testing::AsyncRuntime runtime;
    std::shared_ptr<manifest::SignedManifest> payload;
    CallLog calls;
    std::vector<SyncProgress> progress;
    // Declared after calls because the emitters refer to it: members are destroyed in reverse
    // order, so the emitters go first.
    std::unique_ptr<RecordingEmitter> claude, codex, hermes;
};

// Reduces the log to id:action pairs, which compares the choice and order of the calls but not
// their input.
std::vector<std::string> actions(const CallLog& calls) {
    std::vector<std::string> out;
    for (const auto& call : calls) out.push_back(call.emitter + ":" + call.action);
    return out;
}

// Both adapters for the hosts of the codex emitter say NotInstalled, so that emitter gets neither
// emit nor clear. Hermes is cleared although no adapter speaks for it.
TEST_F(EmitterPassTest, EmitsForServedHostsClearsTheOthersAndSkipsAppsDefinitelyAbsent) {
    const StubApp claude_app(HostKind::ClaudeCode, InstalledState::Installed);
    const StubApp codex_app(HostKind::Codex, InstalledState::NotInstalled);
    const StubApp codex_cli(HostKind::CodexCli, InstalledState::NotInstalled);
    const testing::LogCapture log;
    const auto pass = run({&claude_app, &codex_app, &codex_cli});

    EXPECT_EQ(actions(calls), (std::vector<std::string>{"claude-code:emit", "hermes:clear"}));
    EXPECT_TRUE(fs::exists(dir / "claude.json"));
    EXPECT_FALSE(fs::exists(dir / "codex.json"));
    EXPECT_FALSE(fs::exists(dir / "hermes.json"));
    EXPECT_EQ(pass.skipped, (std::set<HostKind>{HostKind::CodexCli}));
    // A skipped host still counts as served: skipped is kept beside served, not taken out of it,
    // and run_evidence needs both to leave the host out.
    EXPECT_EQ(pass.served, (std::set<HostKind>{HostKind::ClaudeCode, HostKind::CodexCli}));
    EXPECT_TRUE(pass.failures.empty());
    // The skipped host advances the count as well, so the progress still reaches 3 of 3.
    EXPECT_EQ(progress, (std::vector<SyncProgress>{{"hosts", "claude-code", 1, 3}, {"hosts", "codex-cli", 2, 3},
                                                   {"hosts", "hermes", 3, 3}}));

    const auto absent = log.with_message("host app not installed; settings not written");
    // Two absent adapters give one line, because the message is per emitter.
    ASSERT_EQ(absent.size(), 1u);
    EXPECT_EQ(absent[0].level, obs::Level::Info);
    EXPECT_EQ(absent[0].target, "nimbrel_ostrel::sync::apply::hosts");
    EXPECT_EQ(absent[0].field("host"), "codex-cli");
    // The skipped host has no outcome line; the others one each.
    const auto ok = log.with_message("host sync ok");
    ASSERT_EQ(ok.size(), 2u);
    EXPECT_EQ(ok[0].field("action"), "apply");
    EXPECT_EQ(ok[1].field("host"), "hermes");
    EXPECT_EQ(ok[1].field("action"), "clear");
}

TEST_F(EmitterPassTest, OnlyADefiniteNotInstalledFromEveryAdapterSkips) {
    const StubApp cannot_tell(HostKind::Codex, InstalledState::Unknown);
    const StubApp absent(HostKind::CodexCli, InstalledState::NotInstalled);
    const StubApp installed(HostKind::CodexCli, InstalledState::Installed);
    // In the first set one Unknown outweighs the NotInstalled beside it. In the last there is no
    // adapter at all, so nothing says that the app is absent. All three sets therefore emit.
    for (const auto& adapters : std::vector<std::vector<const integration::HostApp*>>{
             {&cannot_tell, &absent}, {&installed}, {}}) {
        // The log lives as long as the fixture; without this the second round would compare six
        // calls with three.
        calls.clear();
        const auto pass = run(adapters);
        EXPECT_EQ(actions(calls), (std::vector<std::string>{"claude-code:emit", "codex-cli:emit", "hermes:clear"}));
        EXPECT_TRUE(pass.skipped.empty());
    }
}

// The first emitter fails in emit, the second only warns and the third fails in clear. This covers
// both error paths and shows that an early failure does not keep the later emitters from running.
TEST_F(EmitterPassTest, FailuresBecomeHostFailuresAndThePassGoesOn) {
    claude->emit_error = ApplyError{ApplyError::ElevationRequired{"managed settings", "run as administrator"}};
    hermes->clear_error = ApplyError{ApplyError::Io{"write hermes", io::other("disk full")}};
    codex->warnings.push_back(host_sync::warning(host_sync::HostWarningKind::Manifest,
                                                 host_sync::PluginTarget::host(HostKind::CodexCli), "heads up"));
    const testing::LogCapture log;
    // With no adapters nothing is skipped, so all three emitters are called.
    const auto pass = run({});
    EXPECT_EQ(actions(calls), (std::vector<std::string>{"claude-code:emit", "codex-cli:emit", "hermes:clear"}));
    ASSERT_EQ(pass.failures.size(), 2u);
    // The last field, needs_elevation, is true only for the elevation error; the io error below
    // leaves it false.
    EXPECT_EQ(pass.failures[0], (HostFailure{HostKind::ClaudeCode, "claude-code",
                                             "managed settings needs administrator approval: run as administrator", true}));
    EXPECT_EQ(pass.failures[1], (HostFailure{HostKind::Hermes, "hermes", "io error in write hermes: disk full", false}));
    ASSERT_EQ(pass.warnings.size(), 1u);
    EXPECT_EQ(pass.warnings[0].message(), "heads up");
    const auto failed = log.with_message("host sync failed — partial sync; see SyncSummary.host_failures");
    // The warning from codex is not a failure, so three emitters give two of these lines.
    ASSERT_EQ(failed.size(), 2u);
    EXPECT_EQ(failed[1].field("action"), "clear");
}

// The claude app says NotInstalled and its emitter is cleared all the same: absence holds back
// emitting, not clearing, so old settings are removed even when the app is gone.
TEST_F(EmitterPassTest, NoEnabledHostsClearsEveryEmitter) {
    // Must come before run(), which passes this manifest on in the context.
    payload->enabled_hosts.clear();
    const StubApp claude_app(HostKind::ClaudeCode, InstalledState::NotInstalled);
    const auto pass = run({&claude_app});
    EXPECT_EQ(actions(calls), (std::vector<std::string>{"claude-code:clear", "codex-cli:clear", "hermes:clear"}));
    EXPECT_TRUE(pass.served.empty());
    EXPECT_TRUE(pass.failures.empty());
}

TEST(EvidenceResult, WarningsAndFailuresOfEachResult) {
    struct Case {
        std::expected<ReceiptsReport, FeedbackError> result;
        std::vector<std::string> warnings;
        std::vector<std::string> failures;
    };
    // A readback or contract error is reported twice, as a warning and as a failure with its own
    // wording. A storage error gives the warning only.
    const auto readback = FeedbackError{FeedbackError::Readback{evidence::ReadbackError{evidence::ReadbackError::Differs{"SKILL.md"}}}};
    const auto contract = FeedbackError{FeedbackError::Contract{models::ContractError::InvalidPath}};
    const auto storage = FeedbackError{FeedbackError::Storage{"outbox.json"}};
    // The total in the pending message is the sum of the first two numbers: 3 and 2 give "2 of 5".
    // With nothing pending, the flag alone decides between the queued message and silence.
    const Case cases[] = {
        {ReceiptsReport{3, 2, true}, {"2 of 5 installation receipts still pending after 30s; retried on the next sync"}, {}},
        {ReceiptsReport{3, 0, true}, {"installation receipts are queued but not yet delivered; retried on the next sync"}, {}},
        {ReceiptsReport{3, 0, false}, {}, {}},
        {std::unexpected(readback),
         {"Installation evidence unacknowledged: installation readback failed: SKILL.md differs from the plan"},
         {"verify installed skill evidence: installation readback failed: SKILL.md differs from the plan"}},
        {std::unexpected(contract),
         {"Installation evidence unacknowledged: feedback contract violation: Invalid relative path"},
         {"verify installed skill evidence: feedback contract violation: Invalid relative path"}},
        {std::unexpected(storage), {"Installation evidence unacknowledged: feedback storage failed: outbox.json"}, {}},
    };
    for (const auto& c : cases) {
        // A new pass for each row, so that the messages of one row cannot show up in the next.
        EvidencePass pass;
        add_evidence_result(pass, HostKind::Codex, c.result);
        std::vector<std::string> warnings;
        for (const auto& w : pass.warnings) {
            EXPECT_EQ(w.kind(), host_sync::HostWarningKind::EvidenceUnacknowledged);
            EXPECT_EQ(w.host_id(), host_sync::PluginTarget::host(HostKind::Codex));
            warnings.push_back(w.message());
        }
        std::vector<std::string> failures;
        for (const auto& f : pass.failures) {
            EXPECT_EQ(f.host_id, HostKind::Codex);
            // Evidence failures carry this fixed name instead of the id of an emitter from the
            // catalogue, which tells them apart from failures to write settings.
            EXPECT_EQ(f.emitter, "installation-evidence");
            EXPECT_FALSE(f.needs_elevation);
            failures.push_back(f.error);
        }
        EXPECT_EQ(warnings, c.warnings);
        EXPECT_EQ(failures, c.failures);
    }
}

// Answers per host; every check waits until all have started, so checks run one after another
// never finish.
class GatheringCheck : public feedback::sync::EvidenceCheck {
public:
    // The expected count must equal the number of hosts that will be checked. If it is higher, the
    // checks wait for one that never starts; if it is lower, they no longer prove that all ran
    // together.
    GatheringCheck(std::size_t expected, std::map<HostKind, std::expected<ReceiptsReport, FeedbackError>> answers)
        : expected_(expected), answers_(std::move(answers)) {}

    boost::asio::awaitable<std::expected<ReceiptsReport, FeedbackError>> check(
        HostKind host, std::shared_ptr<const ApplyContext>) const override {
        // Noted before the first wait, in the order the checks start, which is why the test sorts
        // the list before comparing it.
        asked.push_back(host);
        started_.set(started_.get() + 1);
        auto subscription = started_.subscribe();
        // The current value is looked at before waiting, so the last check to start does not wait
        // at all. With two expected, the first sees 1 and waits; the second raises the count to 2,
        // passes, and the change wakes the first.
        while (subscription.current() < expected_)
            if (!co_await subscription.changed()) break;
        // Throws for a host with no planned answer, so asking a host that should have been left
        // out cannot pass unnoticed.
        co_return answers_.at(host);
    }

    // Mutable, like the counter below, because check() is const in the interface.
    mutable std::vector<HostKind> asked;

private:
    std::size_t expected_;
    std::map<HostKind, std::expected<ReceiptsReport, FeedbackError>> answers_;
    mutable tasks::Watched<std::size_t> started_{0};
};

TEST(EvidencePassTest, ChecksServedHostsTogetherAndReportsInHostOrder) {
    const testing::TempDir dir;
    CallLog calls;
    const auto emitter = [&](HostKind kind, std::string id) {
        return std::make_unique<RecordingEmitter>(kind, std::move(id), std::vector{kind}, calls, dir / "x.json");
    };
    const auto codex = emitter(HostKind::CodexCli, "codex-cli");
    const auto claude = emitter(HostKind::ClaudeCode, "claude-code");
    // A second emitter of the same kind: CodexCli must still be asked only once.
    const auto codex_extra = emitter(HostKind::CodexCli, "codex-extra");
    const auto hermes = emitter(HostKind::Hermes, "hermes");
    const auto opencode = emitter(HostKind::OpenCode, "opencode");
    const auto desktop = emitter(HostKind::ClaudeDesktop, "claude-desktop");
    const std::vector<const integration::HostEmitter*> catalogue = {codex.get(), claude.get(), codex_extra.get(),
                                                                    hermes.get(), opencode.get(), desktop.get()};
    // Filled by hand instead of by run_emitters, so that served, skipped and failed hosts can be
    // combined in one pass.
    EmitterPass emitted;
    // Desktop not served, OpenCode absent, Hermes failed: only Claude Code and Codex are checked.
    emitted.served = {HostKind::CodexCli, HostKind::ClaudeCode, HostKind::Hermes, HostKind::OpenCode};
    emitted.skipped = {HostKind::OpenCode};
    emitted.failures = {HostFailure{HostKind::Hermes, "hermes", "broken", false}};
    const auto readback = FeedbackError{FeedbackError::Readback{evidence::ReadbackError{evidence::ReadbackError::NoInstalledRoot{}}}};
    // Waits for two checks: four hosts served, less one skipped and one failed.
    const GatheringCheck check(2, {{HostKind::ClaudeCode, ReceiptsReport{1, 1, false}},
                                   {HostKind::CodexCli, std::unexpected(readback)}});

    testing::AsyncRuntime runtime;
    const auto pass = runtime.run(run_evidence(catalogue, emitted, &check, std::make_shared<const ApplyContext>()));
    std::ranges::sort(check.asked);
    EXPECT_EQ(check.asked, (std::vector{HostKind::ClaudeCode, HostKind::CodexCli}));
    // Not sorted by the test, because the order is part of what is checked: Claude Code reports
    // first although codex-cli comes first in the catalogue.
    ASSERT_EQ(pass.warnings.size(), 2u);
    EXPECT_EQ(pass.warnings[0].host_id(), host_sync::PluginTarget::host(HostKind::ClaudeCode));
    EXPECT_EQ(pass.warnings[0].message(), "1 of 2 installation receipts still pending after 30s; retried on the next sync");
    EXPECT_EQ(pass.warnings[1].message(),
              "Installation evidence unacknowledged: installation readback failed: no installed root to read back");
    // The pending receipts of Claude Code are only a warning; the readback error of Codex is the
    // one failure.
    ASSERT_EQ(pass.failures.size(), 1u);
    EXPECT_EQ(pass.failures[0].host_id, HostKind::CodexCli);

    // Without an outbox nothing is checked.
    const auto unchecked = runtime.run(run_evidence(catalogue, emitted, nullptr, std::make_shared<const ApplyContext>()));
    EXPECT_TRUE(unchecked.warnings.empty());
    EXPECT_TRUE(unchecked.failures.empty());
}

}  // namespace
}  // namespace ostrel::sync::apply::hosts
