/*
 * Checks the life of the last-sync record and the texts made from a sync. A signed manifest and an
 * ApplyOutcome go through attempt::record_last_sync into last-sync.json in the metadata folder,
 * and read_last_sync_state brings the file back as a LastSyncState. That state is handed to the
 * next recording, which is how a partial sync can hold on to the earlier manifest version.
 * build_summary turns the same two inputs into counts and diagnostics, and summary_line and
 * describe_last_sync render the result for people. The last test covers the readers that ignore a
 * record written for another gateway.
 */
#include "sync/summary.hpp"

#include <map>

#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "sync/attempt.hpp"
#include "sync/error.hpp"
#include "sync/payload_edit.hpp"

namespace ostrel::sync::summary {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;

TEST(ReadLastSyncState, ReadsTheGatewayOfTheSummary) {
    const TempDir dir;
    const auto path = dir / "last-sync.json";
    // The result has two layers: an error when the file can't be read or parsed, and an empty
    // optional when there is no file. A first run is therefore no failure.
    EXPECT_EQ(read_last_sync_state(path).value(), std::nullopt);

    testing::write_file(path, R"({"gateway": "https://gw.example", "skill_count": 3, "user": null})");
    EXPECT_EQ(read_last_sync_state(path).value()->gateway, "https://gw.example");
    testing::write_file(path, "{}");
    // An empty object is a record whose gateway is unknown, which differs from having no record:
    // the optional is filled here and only its field is empty.
    EXPECT_EQ(read_last_sync_state(path).value()->gateway, std::nullopt);

    // A repeated key is refused instead of letting the first or last value win.
    testing::write_file(path, R"({"gateway": "a", "gateway": "b"})");
    EXPECT_EQ(read_last_sync_state(path).error().text(),
              fmt::format("parse replay state {}: duplicate field `gateway`", path.string()));
    testing::write_file(path, "[]");
    EXPECT_EQ(read_last_sync_state(path).error().text(),
              fmt::format("parse replay state {}: invalid type: sequence, expected struct LastSyncState", path.string()));

    fs::remove(path);
    // A folder under the file's name makes the read fail with something other than "not found",
    // and it does so for root too, where permission bits would not help. The tail of the message
    // comes from the system, so only the prefix is compared.
    fs::create_directory(path);
    const auto unreadable = read_last_sync_state(path);
    ASSERT_FALSE(unreadable);
    ASSERT_TRUE(unreadable.error().as<ReplayStateError::Read>());
    EXPECT_TRUE(unreadable.error().text().starts_with(fmt::format("read replay state {}: ", path.string())));
}

using models::HostKind;

// 64 characters is the length of a SHA-256 digest in hex, so any hex digit passed as `c` gives a
// well-formed value.
std::string sha(char c) { return std::string(64, c); }

json::Value file(std::string_view path) { return {{"path", path}, {"sha256", sha('a')}, {"size", 1}}; }

// Starting from an explicit array keeps "files" a list even when `paths` is empty.
json::Value plugin(std::string_view id, std::vector<std::string_view> paths) {
    json::Value files = json::Value::array();
    for (const auto path : paths) files.push_back(file(path));
    return {{"id", id}, {"version", "1.0.0"}, {"sha256", sha('b')}, {"files", files}};
}

// Tests pass errors of several lines here on purpose, to see that the rendered texts keep the
// first line only.
HostFailure failure(HostKind host, std::string emitter, std::string error) {
    return HostFailure{host, std::move(emitter), std::move(error), false};
}

// Every key may be absent, but a key that is present must have the right type: the string "3" is
// not converted to a count.
TEST(LastSyncState, EmptyObjectReadsWithEveryDefault) {
    const auto state = json::read_text<LastSyncState>("{}");
    ASSERT_TRUE(state) << state.error().text();
    EXPECT_EQ(*state, LastSyncState{});
    EXPECT_EQ(state->auto_update, manifest::AutoUpdate::Staged);
    EXPECT_EQ(state->manifest_version, std::nullopt);
    EXPECT_EQ(json::read_text<LastSyncState>(R"({"skill_count": "3"})").error().text(),
              "invalid type: string \"3\", expected u64");
}

class RecordLastSync : public ::testing::Test {
protected:
    // Derived through the same lookup and environment that the recording gets, so the tests follow
    // the metadata folder wherever it lies.
    fs::path path() const { return *basedirs::metadata_dir(home.env()) / "last-sync.json"; }

    // The bool in the result tells whether the sync was partial. `previous` is what a partial sync
    // falls back on; passing {} stands for a machine that has never synced.
    std::expected<bool, SyncError> record(const manifest::SignedManifest& payload, const ApplyOutcome& outcome,
                                          rfc3339::Time at, const LastSyncState& previous) {
        return attempt::record_last_sync(payload, outcome, "https://gw.example", at, previous, home.env());
    }

    // ASSERT macros return void and can't be used in a function with a result, so a failed read is
    // noted with EXPECT and a default state is returned. The dereference is guarded for the same
    // reason.
    LastSyncState read_back() const {
        auto state = read_last_sync_state(path());
        EXPECT_TRUE(state && *state);
        return state && *state ? **state : LastSyncState{};
    }

    testing::CredentialHome home;
};

TEST_F(RecordLastSync, CompleteSyncWritesTheSeventeenKeysInOrderPrivately) {
    fs::create_directories(path().parent_path());
    const auto payload = testing::parsed_payload(std::string(testing::kManifestPayload));
    ApplyOutcome outcome;
    outcome.installed_plugins = {"acme-review"};
    outcome.removed_plugins = {"old-one"};
    const auto at = *rfc3339::parse("2026-12-16T10:00:00.5Z");
    // {} as previous state shows that a complete sync takes its version and auto_update from the
    // manifest alone.
    const auto partial = record(payload, outcome, at, {});
    ASSERT_TRUE(partial) << partial.error().text();
    EXPECT_FALSE(*partial);
    // The record names the user and the gateway, and only the owner may read or write it.
    EXPECT_EQ(testing::mode_of(path()), 0600u);
    // The whole text is compared, so key order, two-space indentation and the missing final
    // newline all count. present_plugins comes from the manifest: acme-deploy is listed although
    // the outcome names only acme-review. The half second given as .5 is written as .500.
    EXPECT_EQ(testing::read_file(path()), R"({
  "gateway": "https://gw.example",
  "synced_at": "2026-12-16T10:00:00.500Z",
  "manifest_version": "2026-12-16T09:30:00Z-5f3a9c1e",
  "installed_plugins": [
    "acme-review"
  ],
  "updated_plugins": [],
  "removed_plugins": [
    "old-one"
  ],
  "present_plugins": [
    "acme-review",
    "acme-deploy"
  ],
  "mcp_server_count": 2,
  "skill_count": 2,
  "rule_count": 1,
  "agent_count": 2,
  "hook_count": 2,
  "user": "dana@acme.example",
  "enabled_hosts": [
    "claude-code",
    "codex-cli",
    "opencode"
  ],
  "auto_update": "staged",
  "host_failures": [],
  "malformed_plugins": []
})");
    EXPECT_EQ(read_back().synced_at, "2026-12-16T10:00:00.500Z");
}

TEST_F(RecordLastSync, SyncedAtCarriesZeroThreeSixOrNineFractionDigits) {
    fs::create_directories(path().parent_path());
    const auto payload = testing::parsed_payload(std::string(testing::kManifestPayload));
    // The fraction is written in groups of three digits, as few as keep the value: none, .120,
    // .000120 and .000000001 need 0, 3, 6 and 9 digits. Each input already has that form, so it
    // must come back unchanged.
    for (const auto* text : {"2026-12-16T10:00:00Z", "2026-12-16T10:00:00.120Z", "2026-12-16T10:00:00.000120Z",
                             "2026-12-16T10:00:00.000000001Z"}) {
        ASSERT_TRUE(record(payload, {}, *rfc3339::parse(text), {}));
        EXPECT_EQ(read_back().synced_at, text);
    }
}

TEST_F(RecordLastSync, PartialSyncKeepsThePreviousVersionAndAutoUpdateButRecordsTheEnabledHosts) {
    fs::create_directories(path().parent_path());
    // The older manifest differs from the fixture in every value the test follows, so each field
    // read back later shows which of the two it came from.
    const auto older = testing::parsed_payload(testing::edited_payload(
        {{"manifest_version", "2026-12-01T00:00:00Z-00000001"}, {"enabled_hosts", {"codex"}}, {"auto_update", "disabled"}}));
    const auto newer = testing::parsed_payload(std::string(testing::kManifestPayload));
    const auto at = *rfc3339::parse("2026-12-16T10:00:00Z");
    // A complete sync of the older manifest has to come first: its record is the `previous` that
    // the partial sync below keeps values from.
    ASSERT_TRUE(record(older, {}, at, {}));
    const auto previous = read_back();

    ApplyOutcome partial;
    partial.updated_plugins = {"acme-review"};
    partial.host_failures = {failure(HostKind::Codex, "codex-config", "write failed\nsecond line")};
    partial.malformed_plugins = {"acme-deploy"};
    const auto written = record(newer, partial, at, previous);
    ASSERT_TRUE(written) << written.error().text();
    EXPECT_TRUE(*written);
    const auto state = read_back();
    // The version stays at the older one because the newer manifest was not fully applied;
    // recording the newer one would make it look done. auto_update stays with it, while
    // enabled_hosts already follows the newer manifest.
    EXPECT_EQ(state.manifest_version->text(), "2026-12-01T00:00:00Z-00000001");
    EXPECT_EQ(state.enabled_hosts, newer.enabled_hosts);
    EXPECT_EQ(state.auto_update, manifest::AutoUpdate::Disabled);
    EXPECT_EQ(state.updated_plugins, std::vector<std::string>{"acme-review"});
    // A malformed plugin still counts as present, since the list mirrors the manifest and not what
    // could be installed.
    EXPECT_EQ(state.present_plugins, (std::vector<std::string>{"acme-review", "acme-deploy"}));
    // Host, emitter and the first line of the error are joined with colons; "second line" is
    // dropped.
    EXPECT_EQ(state.host_failures, std::vector<std::string>{"codex: codex-config: write failed"});
    EXPECT_EQ(state.malformed_plugins, std::vector<std::string>{"acme-deploy"});

    // A first sync that is partial: no version to keep, and the manifest's hosts stay enabled.
    ASSERT_TRUE(record(newer, partial, at, {}));
    // The raw text is searched because a parsed state could not tell the cases apart: a missing
    // version reads as empty, and a missing auto_update reads as Staged by default.
    const auto first = testing::read_file(path());
    EXPECT_NE(first.find(R"("manifest_version": null)"), std::string::npos);
    EXPECT_EQ(read_back().enabled_hosts, (std::vector{HostKind::ClaudeCode, HostKind::CodexCli, HostKind::OpenCode}));
    EXPECT_NE(first.find(R"("auto_update": "staged")"), std::string::npos);
}

TEST_F(RecordLastSync, FailuresAreTheirSyncErrors) {
    const auto payload = testing::parsed_payload(std::string(testing::kManifestPayload));
    const auto at = *rfc3339::parse("2026-12-16T10:00:00Z");
    // With an empty environment no metadata folder can be found, so the call must fail before it
    // has a path to write to.
    auto got = attempt::record_last_sync(payload, {}, "https://gw.example", at, {}, platform::Environment(std::map<std::string, std::string, std::less<>>{}));
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::PathUnresolvable>());
    // A folder where the record belongs: the write fails and names the file.
    fs::create_directories(path() / "in-the-way");
    got = record(payload, {}, at, {});
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().text().starts_with(fmt::format("persist sync state at {}: ", path().string())))
        << got.error().text();
}

// Skills are counted by folder and rules by file, each name once across plugins. "review" occurs
// in both plugins and counts once, and skills/loose.md lies in no skill folder, giving 1.
// rules/style.md is shared, rules/naming.md adds one and rules/deep/inner.md is too deep, giving
// 2. The other counts come from the fixture, whose lists are not replaced here.
TEST(BuildSummary, CountsSkillFoldersAndRuleFilesAcrossPlugins) {
    const auto payload = testing::parsed_payload(testing::edited_payload({
        {"plugins",
         {plugin("one", {"skills/review/SKILL.md", "skills/review/notes.md", "skills/loose.md", "rules/style.md",
                         "rules/deep/inner.md"}),
          plugin("two", {"skills/review/SKILL.md", "rules/style.md", "rules/naming.md"})}},
        {"diagnostics", {"marketplace scope trimmed"}},
    }));
    ApplyOutcome outcome;
    outcome.installed_plugins = {"one"};
    outcome.updated_plugins = {"two"};
    const testing::LogCapture log;
    const auto summary = build_summary(payload, outcome);
    EXPECT_EQ(summary.identity, "dana@acme.example");
    EXPECT_EQ(summary.plugin_count, 2u);
    EXPECT_EQ(summary.skill_count, 1u);
    EXPECT_EQ(summary.rule_count, 2u);
    EXPECT_EQ(summary.agent_count, 2u);
    EXPECT_EQ(summary.hook_count, 2u);
    EXPECT_EQ(summary.mcp_count, 2u);
    EXPECT_EQ(summary.artifact_count, 1u);
    EXPECT_EQ(summary.installed, std::vector<std::string>{"one"});
    // The gateway's own diagnostics come first. The second one is worked out locally, because the
    // manifest lists 2 skills while the plugin files hold only 1.
    const std::vector<std::string> diagnostics = {
        "marketplace scope trimmed",
        "manifest lists 2 skill(s) but plugin bundles install only 1; a skill in the marketplace scope is missing "
        "from every plugin's skills.include"};
    EXPECT_EQ(summary.diagnostics, diagnostics);
    // Each diagnostic is also logged, the locally made one included, in the same order as in the
    // summary.
    const auto logged = log.with_message("sync: gateway diagnostic");
    ASSERT_EQ(logged.size(), 2u);
    EXPECT_EQ(logged[1].field("diagnostic"), diagnostics[1]);

    // With no user in the manifest there is no email to show, so the identity falls back to an id.
    const auto anonymous = testing::parsed_payload(testing::edited_payload({{"user", nullptr}}));
    EXPECT_EQ(build_summary(anonymous, {}).identity, "user-7f3c");
}

TEST(SummaryLine, Templates) {
    SyncSummary base;
    base.identity = "dana@acme.example";
    base.manifest_version = "2026-12-16T09:30:00Z-5f3a9c1e";
    // Each count has a number of its own, from 3 to 9, so two counts swapped in the template would
    // show up. New, updated and removed are taken from the list sizes: 1, 2 and 0.
    base.plugin_count = 3;
    base.skill_count = 4;
    base.rule_count = 5;
    base.agent_count = 6;
    base.hook_count = 7;
    base.mcp_count = 8;
    base.artifact_count = 9;
    base.installed = {"a"};
    base.updated = {"b", "c"};
    const std::string counts = "(dana@acme.example): 3 plugins (1 new, 2 updated, 0 removed), 4 skills installed, 5 "
                               "rules, 6 agents, 7 hooks, 8 MCP, 9 artifacts — manifest 2026-12-16T09:30:00Z-5f3a9c1e";
    auto malformed = base;
    malformed.malformed = {"x", "y"};
    auto failed = base;
    // summary_line names the emitter without the host and puts the first line of the error in
    // brackets, unlike the record, which writes "codex: codex-config: ...".
    failed.host_failures = {failure(HostKind::Codex, "codex-config", "denied\nmore"),
                            failure(HostKind::OpenCode, "opencode-json", "bad")};
    // Warnings and diagnostics leave the line at "sync ok"; only malformed plugins and failed
    // hosts turn it into "sync PARTIAL".
    auto warned = base;
    warned.host_warnings = {host_sync::warning(host_sync::HostWarningKind::Manifest, host_sync::PluginTarget::org_plugins(),
                                               "session missing\nmore"),
                            host_sync::warning(host_sync::HostWarningKind::ToolCatalog,
                                               host_sync::PluginTarget::host(HostKind::ClaudeCode), "stale")};
    auto diagnosed = base;
    diagnosed.diagnostics = {"d1", "d2"};
    // Built from `failed` to fix the order of the parts: malformed plugins, then hosts with the
    // hint at the log, then diagnostics.
    auto everything = failed;
    everything.malformed = {"x"};
    everything.diagnostics = {"d1"};

    const std::vector<std::pair<SyncSummary, std::string>> cases = {
        {base, "sync ok " + counts},
        {malformed, "sync PARTIAL " + counts +
                        " — WARNING: 2 malformed plugin(s) with no readable claude-plugin/plugin.json: x, y"},
        {failed, "sync PARTIAL " + counts +
                     " — 2 host(s) failed: codex-config (denied); opencode-json (bad) — see ostrel.log"},
        {warned, "sync ok " + counts + " — 2 warning(s): org-plugins (session missing); claude-code (stale)"},
        {diagnosed, "sync ok " + counts + " — 2 gateway diagnostic(s): d1; d2"},
        {everything, "sync PARTIAL " + counts +
                         " — WARNING: 1 malformed plugin(s) with no readable claude-plugin/plugin.json: x — 2 host(s) "
                         "failed: codex-config (denied); opencode-json (bad) — see ostrel.log — 1 gateway "
                         "diagnostic(s): d1"},
    };
    for (const auto& [summary, line] : cases) EXPECT_EQ(summary.summary_line(), line);

    // The error carries the summary and gives its line as text, so a partial sync reads the same
    // either way but ends with exit status 1. cases[2] is the row of `failed`; keep the index in
    // step when rows move.
    const SyncError partial{SyncError::Partial{std::make_shared<const SyncSummary>(failed)}};
    EXPECT_EQ(partial.text(), cases[2].second);
    EXPECT_EQ(partial.exit_status(), 1);
    EXPECT_EQ(partial.name(), "Partial");
}

TEST(DescribeLastSync, Templates) {
    LastSyncState complete;
    complete.synced_at = "2026-12-16T10:00:00Z";
    complete.manifest_version = *manifest::ManifestVersion::parse("2026-12-16T09:30:00Z-5f3a9c1e");
    auto failed = complete;
    failed.host_failures = {"codex: codex-config: denied", "opencode: opencode-json: bad"};
    auto malformed = complete;
    malformed.malformed_plugins = {"x", "y"};
    auto both = failed;
    both.malformed_plugins = {"x"};
    // Taken from `malformed` so that both placeholders appear in the partial template: "unknown"
    // for the time and "?" for the version.
    auto unknown = malformed;
    unknown.synced_at.reset();
    unknown.manifest_version.reset();

    // A partial record says "last applied manifest" because its version is the one kept from an
    // earlier complete sync. Host failures come before malformed plugins when both are there, and
    // an empty state counts as complete.
    const std::vector<std::pair<LastSyncState, std::string>> cases = {
        {complete, "2026-12-16T10:00:00Z (manifest 2026-12-16T09:30:00Z-5f3a9c1e)"},
        {LastSyncState{}, "unknown (manifest ?)"},
        {failed, "partial — 2 host(s) failed (codex: codex-config: denied, opencode: opencode-json: bad); "
                 "2026-12-16T10:00:00Z (last applied manifest 2026-12-16T09:30:00Z-5f3a9c1e)"},
        {malformed, "partial — 2 malformed plugin(s); 2026-12-16T10:00:00Z (last applied manifest "
                    "2026-12-16T09:30:00Z-5f3a9c1e)"},
        {both, "partial — 2 host(s) failed (codex: codex-config: denied, opencode: opencode-json: bad), 1 malformed "
               "plugin(s); 2026-12-16T10:00:00Z (last applied manifest 2026-12-16T09:30:00Z-5f3a9c1e)"},
        {unknown, "partial — 2 malformed plugin(s); unknown (last applied manifest ?)"},
    };
    for (const auto& [state, text] : cases) EXPECT_EQ(describe_last_sync(state), text);
}

TEST(LastSyncReaders, KeepOnlyTheRecordOfTheGatewayInForce) {
    testing::CredentialHome home;
    home.config("https://gw.example", "", false);
    const auto file = *basedirs::metadata_dir(home.env()) / "last-sync.json";
    EXPECT_EQ(last_sync_outcome(home.env()).value(), std::nullopt);
    fs::create_directories(file.parent_path());
    // The stored gateway ends in a slash and the configured one does not; they still have to
    // match, or the record would be dropped over spelling.
    testing::write_file(file, R"({"gateway": "https://gw.example/", "enabled_hosts": ["codex"], "auto_update": "disabled"})");
    EXPECT_EQ(last_synced_enabled_hosts(home.env()).value(), std::vector{HostKind::Codex});
    EXPECT_EQ(last_sync_outcome(home.env()).value(), manifest::AutoUpdate::Disabled);
    // The record is well formed but belongs to another gateway, so its hosts and auto_update must
    // not be applied here. The readers answer as if there were no record, not with an error.
    testing::write_file(file, R"({"gateway": "https://other.example", "auto_update": "disabled"})");
    EXPECT_EQ(last_synced_enabled_hosts(home.env()).value(), std::nullopt);
    EXPECT_EQ(last_sync_outcome(home.env()).value(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::sync::summary
