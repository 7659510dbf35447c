// Agent verdicts over every rule in its order, their wire forms, and the fleet summaries.
#include "gui/command/agents.hpp"

#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace ostrel::gui::command::agents {
namespace {

using integration::HostRunning;
using integration::InstalledState;
using integration::ProfileState;
using integration::StaleReason;
using proxy_probe::http::HealthState;

// Both probe times hang on this value, so a verdict shows which probe it used. The proxy is probed
// 5 seconds later, and the governed cases expect when_unix 1700000005, the proxy's time. The
// approval window is measured to the snapshot's time: a marker 479 seconds earlier is still
// awaiting approval, while against the proxy's time it would be 484 seconds old and past the limit
// of 480.
constexpr std::uint64_t kProbedAt = 1'700'000'000;

// A host that works: profile installed, app installed and running, models offered, the proxy
// listening. Each case changes what it is about.
AgentVerdictInput working_host() {
    // Members not set below keep their defaults, and several cases rely on that: can_open is left
    // alone, so the plain working verdict carries a null action, and only the cases that switch it
    // on expect "open".
    AgentVerdictInput input;
    integration::HostAppSnapshot snapshot;
    snapshot.host_id = models::HostKind::Codex;
    // This profile state is what makes is_installed true in the wire form, not the app's own
    // state. The leftover case marks the app NotInstalled and still expects is_installed true,
    // while partial, stale and unverifiable profiles expect is_set_up true with is_installed
    // false.
    snapshot.profile_state = {ProfileState::Installed{}};
    snapshot.app_installed = InstalledState::Installed;
    // Passed through as is_running whatever the other rules decide, so the leftover case, which
    // changes only the app state and the download link, still expects is_running true. It also
    // gates the restart rule: a RestartPending marker counts while the host runs and is ignored
    // once it is NotRunning.
    snapshot.host_running = HostRunning::Running;
    snapshot.probed_at_unix = kProbedAt;
    // The snapshot has to be present before a case's change runs, because most changes write
    // through it with the arrow operator. The never-probed case is the one that empties it, and it
    // touches nothing inside it afterwards.
    input.snapshot = snapshot;
    // Without this flag the missing models would not be held against the host. The case that
    // clears both this and compatible_models_available expects a working verdict, whereas clearing
    // the availability alone leads to no-models, or to no-key when unconfigured providers are
    // named.
    input.models_checked = true;
    input.compatible_models_available = true;
    input.compatible_models = {"gpt-5"};
    input.proxy.state = HealthState::Listening;
    // Reported as when_unix in the governed reason. A probe time of 0 stands for no time at all
    // and comes out as null rather than as the number 0.
    input.proxy.probed_at_unix = kProbedAt + 5;
    // Decides whether a missing app gets the download action. With it off, the leftover case
    // expects a null action but keeps remove-leftover as the secondary one.
    input.has_download = true;
    input.synced = true;
    input.routed = true;
    return input;
}

// The emitter and error end up in the sync-failed detail as "emitter: error", joined by "; " when
// there are several. The elevation flag matters collectively: one failure that needs it gives
// update-admin, but adding a second that does not turns the action to null.
sync::HostFailure failure(std::string emitter, std::string error, bool elevation) {
    // The host kind is fixed to ClaudeDesktop even though working_host uses Codex and other cases
    // name claude-code as emitter. The expected verdicts still carry these failures, so the kind
    // plays no part in which failures count.
    return sync::HostFailure{models::HostKind::ClaudeDesktop, std::move(emitter), std::move(error), elevation};
}

// Cases are brace-initialised by position, so the order of the members must stay as it is or every
// table row has to change with it.
struct VerdictCase {
    std::string name;
    // Edits a fresh input in place. The rows pass generic lambdas, which std::function
    // instantiates for AgentVerdictInput.
    std::function<void(AgentVerdictInput&)> change;
    std::string verdict;  // the wire form
};

// Runs a table of cases against one starting input. The base is a function rather than a value so
// that each case begins from its own input, and a change such as resetting the snapshot cannot
// reach the next row.
void expect_verdicts(const std::vector<VerdictCase>& cases, const std::function<AgentVerdictInput()>& base) {
    for (const auto& c : cases) {
        // Attaches the case name to a failure raised in this iteration, since the expectation
        // below is one line shared by the whole table. The trace ends with the loop body.
        SCOPED_TRACE(c.name);
        auto input = base();
        c.change(input);
        // The expected text is parsed and dumped again so that both sides are written by the same
        // serialiser, and spacing in the literals does not matter. The whole object is compared,
        // so a new or renamed member in the wire form affects every row. A mismatch does not stop
        // the loop.
        EXPECT_EQ(json::Value(agent_verdict(input)).dump(), json::Value::parse(c.verdict).dump());
    }
}

// Needs an input whose snapshot is set. The state is taken by value and then moved, so a caller
// can hand over the shared absent state again and again without emptying it.
void set_profile(AgentVerdictInput& in, ProfileState state) { in.snapshot->profile_state = std::move(state); }

// Rows that break two rules at once pin down which one wins. A missing app outranks the profile, a
// handed-to-OS marker outranks an absent profile, and missing personal keys decide even while
// compatible models are available. Changing the rule order in agent_verdict should show up here
// first.
TEST(AgentVerdicts, AdapterRulesDecideInTheirOrder) {
    // Captured by reference in the lambdas below, so it has to live until expect_verdicts has run
    // them all.
    const auto absent = ProfileState{ProfileState::Absent{}};
    // The marker near the clock's end guards against wrap-around: the maximum minus 10, plus 480,
    // would wrap to 469, far before the probe, and read as expired. Saturating keeps it awaiting
    // approval. That row also has the app Unknown yet expects is_listed true, while the same app
    // state without a marker is not listed, so a pending approval lists a host by itself. For
    // stale profiles the cause picks the action: the proxy port and loopback secret are repaired
    // even when update_needs_approval is set, whereas managed servers then need the administrator.
    const std::vector<VerdictCase> cases = {
        {"never probed", [](auto& in) { in.snapshot.reset(); },
         R"({"state":"checking","tone":"unknown","reason":{"code":"never-probed"},"action":null,"secondary_action":null,"is_set_up":false,"is_listed":false,"is_installed":false,"is_running":false})"},
        {"app missing", [&](auto& in) { set_profile(in, absent); in.snapshot->app_installed = InstalledState::NotInstalled; in.snapshot->host_running = HostRunning::NotRunning; },
         R"({"state":"not-installed","tone":"unknown","reason":{"code":"app-missing"},"action":{"code":"download"},"secondary_action":null,"is_set_up":false,"is_listed":false,"is_installed":false,"is_running":false})"},
        {"leftover profile without a download link", [](auto& in) { in.snapshot->app_installed = InstalledState::NotInstalled; in.has_download = false; },
         R"({"state":"not-installed","tone":"unknown","reason":{"code":"leftover-config"},"action":null,"secondary_action":{"code":"remove-leftover"},"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"handed to the OS 479 seconds before the probe", [&](auto& in) { set_profile(in, absent); in.marker = Marker::HandedToOs; in.marker_at_unix = kProbedAt - 479; },
         R"({"state":"needs-approval","tone":"warn","reason":{"code":"awaiting-os-approval"},"action":{"code":"open-device-management"},"secondary_action":null,"is_set_up":false,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"handed to the OS 480 seconds before the probe", [&](auto& in) { set_profile(in, absent); in.marker = Marker::HandedToOs; in.marker_at_unix = kProbedAt - 480; },
         R"({"state":"approval-expired","tone":"warn","reason":{"code":"approval-expired"},"action":{"code":"offer-again"},"secondary_action":{"code":"show-profile-file"},"is_set_up":false,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"an approval window past the clock's end saturates", [&](auto& in) { set_profile(in, absent); in.snapshot->app_installed = InstalledState::Unknown; in.marker = Marker::HandedToOs; in.marker_at_unix = std::numeric_limits<std::uint64_t>::max() - 10; },
         R"({"state":"needs-approval","tone":"warn","reason":{"code":"awaiting-os-approval"},"action":{"code":"open-device-management"},"secondary_action":null,"is_set_up":false,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"partial", [](auto& in) { set_profile(in, {ProfileState::Partial{{"base_url", "api_key"}}}); },
         R"({"state":"attention","tone":"warn","reason":{"code":"partial","missing":"base_url, api_key"},"action":{"code":"repair"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"stale proxy port", [](auto& in) { set_profile(in, {ProfileState::Stale{StaleReason::ProxyPort, {"base_url"}}}); },
         R"({"state":"needs-reapply","tone":"warn","reason":{"code":"stale","cause":"proxy_port","keys":"base_url"},"action":{"code":"repair"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"stale proxy port whatever the update needs", [](auto& in) { set_profile(in, {ProfileState::Stale{StaleReason::ProxyPort, {"base_url"}}}); in.snapshot->update_needs_approval = true; },
         R"({"state":"needs-reapply","tone":"warn","reason":{"code":"stale","cause":"proxy_port","keys":"base_url"},"action":{"code":"repair"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"stale loopback secret", [](auto& in) { set_profile(in, {ProfileState::Stale{StaleReason::LoopbackSecret, {"api_key"}}}); in.snapshot->update_needs_approval = true; },
         R"({"state":"needs-reapply","tone":"warn","reason":{"code":"stale","cause":"loopback_secret","keys":"api_key"},"action":{"code":"repair"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"stale model list", [](auto& in) { set_profile(in, {ProfileState::Stale{StaleReason::ModelList, {"models", "default"}}}); },
         R"({"state":"needs-reapply","tone":"warn","reason":{"code":"stale","cause":"model_list","keys":"models, default"},"action":{"code":"update"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"stale servers whose update needs the administrator", [](auto& in) { set_profile(in, {ProfileState::Stale{StaleReason::ManagedServers, {"mcp"}}}); in.snapshot->update_needs_approval = true; },
         R"({"state":"needs-admin-approval","tone":"warn","reason":{"code":"stale","cause":"managed_servers","keys":"mcp"},"action":{"code":"update-admin"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"unverifiable", [](auto& in) { set_profile(in, {ProfileState::Unverifiable{"config.toml: bad value"}}); },
         R"({"state":"attention","tone":"warn","reason":{"code":"unverifiable","detail":"config.toml: bad value"},"action":{"code":"verify"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"absent", [&](auto& in) { set_profile(in, absent); },
         R"({"state":"not-set-up","tone":"warn","reason":{"code":"absent"},"action":{"code":"connect"},"secondary_action":null,"is_set_up":false,"is_listed":true,"is_installed":false,"is_running":true})"},
        {"absent where the app may not be installed is not listed", [&](auto& in) { set_profile(in, absent); in.snapshot->app_installed = InstalledState::Unknown; },
         R"({"state":"not-set-up","tone":"warn","reason":{"code":"absent"},"action":{"code":"connect"},"secondary_action":null,"is_set_up":false,"is_listed":false,"is_installed":false,"is_running":true})"},
        {"a failed write that needs elevation", [](auto& in) { in.host_failures = {failure("claude-desktop", "access denied", true)}; },
         R"({"state":"needs-admin-approval","tone":"warn","reason":{"code":"sync-failed","detail":"claude-desktop: access denied"},"action":{"code":"update-admin"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"failures not all needing elevation", [](auto& in) { in.host_failures = {failure("claude-desktop", "access denied", true), failure("installation-evidence", "no receipt", false)}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"sync-failed","detail":"claude-desktop: access denied; installation-evidence: no receipt"},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"personal keys missing", [](auto& in) { in.personal_key_providers = {"Mistral", "groq-key"}; in.unconfigured_providers = {"mistral", "groq"}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"personal-key-missing","providers":"Mistral, groq-key"},"action":{"code":"add-personal-key"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"no configured provider", [](auto& in) { in.compatible_models_available = false; in.compatible_models.clear(); in.unconfigured_providers = {"openai", "azure"}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"no-key","providers":"openai, azure"},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"no models", [](auto& in) { in.compatible_models_available = false; in.compatible_models.clear(); },
         R"({"state":"attention","tone":"warn","reason":{"code":"no-models"},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"models not checked yet decide nothing", [](auto& in) { in.models_checked = false; in.compatible_models_available = false; },
         R"({"state":"working","tone":"ok","reason":{"code":"governed","when_unix":1700000005},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"restart pending while running", [](auto& in) { in.marker = Marker::RestartPending; },
         R"({"state":"restart-needed","tone":"warn","reason":{"code":"restart-pending"},"action":{"code":"restart"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"restart pending once stopped decides nothing", [](auto& in) { in.marker = Marker::RestartPending; in.snapshot->host_running = HostRunning::NotRunning; in.can_open = true; },
         R"({"state":"working","tone":"ok","reason":{"code":"governed","when_unix":1700000005},"action":{"code":"open"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":false})"},
        {"proxy never probed", [](auto& in) { in.proxy = {}; },
         R"({"state":"checking","tone":"unknown","reason":{"code":"never-probed"},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"proxy unconfigured", [](auto& in) { in.proxy.state = HealthState::Unconfigured; in.can_open = true; },
         R"({"state":"ready","tone":"ok","reason":{"code":"awaiting"},"action":{"code":"open"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"proxy listening, probed at 0", [](auto& in) { in.proxy.probed_at_unix = 0; },
         R"({"state":"working","tone":"ok","reason":{"code":"governed","when_unix":null},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"proxy timing out", [](auto& in) { in.proxy.state = HealthState::Timeout; },
         R"({"state":"down","tone":"err","reason":{"code":"proxy-down","probe":"timeout"},"action":{"code":"verify"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"several Cowork sessions and a failed sync", [](auto& in) { in.cowork_session_ambiguous = true; in.host_failures = {failure("claude-desktop", "which session?", false)}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"cowork-session-ambiguous"},"action":{"code":"pick-cowork-session"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"the Cowork override keeps the secondary action", [](auto& in) { in.cowork_session_ambiguous = true; in.host_failures = {failure("claude-desktop", "x", false)}; in.snapshot->app_installed = InstalledState::NotInstalled; },
         R"({"state":"attention","tone":"warn","reason":{"code":"cowork-session-ambiguous"},"action":{"code":"pick-cowork-session"},"secondary_action":{"code":"remove-leftover"},"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"several Cowork sessions without a failed sync change nothing", [](auto& in) { in.cowork_session_ambiguous = true; },
         R"({"state":"working","tone":"ok","reason":{"code":"governed","when_unix":1700000005},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":true})"},
        {"no Cowork override for a host without a profile", [&](auto& in) { set_profile(in, absent); in.cowork_session_ambiguous = true; in.host_failures = {failure("claude-desktop", "x", false)}; },
         R"({"state":"not-set-up","tone":"warn","reason":{"code":"absent"},"action":{"code":"connect"},"secondary_action":null,"is_set_up":false,"is_listed":true,"is_installed":false,"is_running":true})"},
    };
    // The Cowork rows at the end show an override laid over an already chosen verdict. It needs an
    // ambiguous session, a failed sync and a profile together. It replaces state, reason and
    // action but leaves the secondary action, which is why remove-leftover survives beside
    // pick-cowork-session.
    expect_verdicts(cases, working_host);
}

// Here synced drives is_set_up and is_listed, and is_installed also needs routed. Missing routing
// outranks a failed sync: the last row has both and expects not-routed. A failure that needs
// elevation offers update-admin but stays in the attention state, unlike the adapter hosts, which
// move to needs-admin-approval.
TEST(AgentVerdicts, SyncOnlyHostsByTheirSyncAndRouting) {
    // No snapshot is filled in, so a working verdict from this base proves that sync-only hosts
    // are decided without one. The never-probed reason in the first row comes from synced being
    // unset, even though routed is on.
    const auto claude_code = [] {
        AgentVerdictInput input;
        input.sync_only = true;
        input.proxy.state = HealthState::Refused;  // the proxy is not what a governed host stands by
        return input;
    };
    const std::vector<VerdictCase> cases = {
        {"before the first sync", [](auto& in) { in.routed = true; },
         R"({"state":"checking","tone":"unknown","reason":{"code":"never-probed"},"action":null,"secondary_action":null,"is_set_up":false,"is_listed":false,"is_installed":false,"is_running":false})"},
        {"synced and routed", [](auto& in) { in.synced = in.routed = true; },
         R"({"state":"working","tone":"ok","reason":{"code":"cloud-managed"},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":false})"},
        {"routed with a write that needs elevation", [](auto& in) { in.synced = in.routed = true; in.host_failures = {failure("claude-code", "denied", true)}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"sync-failed","detail":"claude-code: denied"},"action":{"code":"update-admin"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":false})"},
        {"routed with another failure", [](auto& in) { in.synced = in.routed = true; in.host_failures = {failure("claude-code", "disk full", false)}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"sync-failed","detail":"claude-code: disk full"},"action":null,"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":true,"is_running":false})"},
        {"not routed", [](auto& in) { in.synced = true; in.host_failures = {failure("claude-code", "x", false)}; },
         R"({"state":"attention","tone":"warn","reason":{"code":"not-routed"},"action":{"code":"enrol"},"secondary_action":null,"is_set_up":true,"is_listed":true,"is_installed":false,"is_running":false})"},
    };
    expect_verdicts(cases, claude_code);
    // Checks that agent_verdict hands a sync_only input to sync_only_verdict, by comparing the
    // verdict objects directly instead of their wire forms.
    auto input = claude_code();
    input.synced = input.routed = true;
    EXPECT_EQ(sync_only_verdict(input), agent_verdict(input));
}

TEST(AgentVerdicts, TonesFollowStates) {
    // Down is the one state with an error tone, and Checking and NotInstalled share Unknown
    // because neither says anything is wrong. The table is written by hand, so a new AgentState is
    // not covered until it gets a row.
    const std::vector<std::pair<AgentState, Tone>> tones = {
        {AgentState::Working, Tone::Ok},         {AgentState::Ready, Tone::Ok},
        {AgentState::Attention, Tone::Warn},     {AgentState::NeedsApproval, Tone::Warn},
        {AgentState::ApprovalExpired, Tone::Warn}, {AgentState::NeedsAdminApproval, Tone::Warn},
        {AgentState::NeedsReapply, Tone::Warn},  {AgentState::RestartNeeded, Tone::Warn},
        {AgentState::NotSetUp, Tone::Warn},      {AgentState::NotInstalled, Tone::Unknown},
        {AgentState::Down, Tone::Err},           {AgentState::Checking, Tone::Unknown},
    };
    // The state's word is added to the message because a failure would otherwise show just two
    // tones.
    for (const auto& [state, tone] : tones) EXPECT_EQ(tone_of(state), tone) << word(state);
}

// Builds the little that a fleet summary reads: the state, whether the agent is listed and whether
// it runs. Everything else stays at its default, so is_set_up is not filled in even for agents
// expected in the set_up fleet.
AgentVerdict verdict_in(AgentState state, bool listed = true, bool running = false) {
    AgentVerdict v;
    v.state = state;
    v.is_listed = listed;
    v.is_running = running;
    return v;
}

// An agent that is down gives err even among working ones, and one needing attention gives warn
// beside a ready one. Checking does not hold back all-working when others work or are ready; it
// becomes the headline when nothing else is installed.
TEST(AgentFleetSummaries, CountAndHeadlineByTheFirstMatchingRule) {
    struct FleetCase {
        std::string name;
        // Order within the fleet should not matter to the counts. The running count is separate
        // from the states: in the row with one agent down, two are working but one was marked
        // running, so working is 2 and running is 1.
        std::vector<AgentVerdict> verdicts;
        std::string all;
        // Covers just the verdicts with is_listed true, despite the key's name. With one unlisted
        // Checking agent and one listed NotInstalled agent, the full fleet says checking with a
        // total of 2, while this one drops to a total of 1 and says none-installed.
        std::string set_up;
    };
    // Shared by both summaries of the empty fleet. An empty fleet has its own headline,
    // none-enabled, distinct from none-installed, which needs at least one agent.
    const std::string none_enabled =
        R"({"total":0,"working":0,"ready":0,"attention":0,"not_set_up":0,"not_installed":0,"down":0,"checking":0,"running":0,"state":"unknown","headline":"none-enabled"})";
    // NeedsReapply and RestartNeeded both fall into the attention count, giving 2, while NotSetUp
    // has a count of its own. As that NotSetUp agent is unlisted, set_up loses it and its total
    // goes from 4 to 3.
    const std::vector<FleetCase> cases = {
        {"no enabled agent", {}, none_enabled, none_enabled},
        {"two not installed", {verdict_in(AgentState::NotInstalled, false), verdict_in(AgentState::NotInstalled, true)},
         R"({"total":2,"working":0,"ready":0,"attention":0,"not_set_up":0,"not_installed":2,"down":0,"checking":0,"running":0,"state":"unknown","headline":"none-installed"})",
         R"({"total":1,"working":0,"ready":0,"attention":0,"not_set_up":0,"not_installed":1,"down":0,"checking":0,"running":0,"state":"unknown","headline":"none-installed"})"},
        {"one down among working", {verdict_in(AgentState::Working, true, true), verdict_in(AgentState::Down), verdict_in(AgentState::Working)},
         R"({"total":3,"working":2,"ready":0,"attention":0,"not_set_up":0,"not_installed":0,"down":1,"checking":0,"running":1,"state":"err","headline":"not-working"})",
         R"({"total":3,"working":2,"ready":0,"attention":0,"not_set_up":0,"not_installed":0,"down":1,"checking":0,"running":1,"state":"err","headline":"not-working"})"},
        {"attention of every kind, an unlisted one left out of set_up",
         {verdict_in(AgentState::NeedsReapply), verdict_in(AgentState::RestartNeeded), verdict_in(AgentState::NotSetUp, false), verdict_in(AgentState::Ready)},
         R"({"total":4,"working":0,"ready":1,"attention":2,"not_set_up":1,"not_installed":0,"down":0,"checking":0,"running":0,"state":"warn","headline":"needs-attention"})",
         R"({"total":3,"working":0,"ready":1,"attention":2,"not_set_up":0,"not_installed":0,"down":0,"checking":0,"running":0,"state":"warn","headline":"needs-attention"})"},
        {"everything installed still checking", {verdict_in(AgentState::Checking, false), verdict_in(AgentState::NotInstalled)},
         R"({"total":2,"working":0,"ready":0,"attention":0,"not_set_up":0,"not_installed":1,"down":0,"checking":1,"running":0,"state":"unknown","headline":"checking"})",
         R"({"total":1,"working":0,"ready":0,"attention":0,"not_set_up":0,"not_installed":1,"down":0,"checking":0,"running":0,"state":"unknown","headline":"none-installed"})"},
        {"working and ready", {verdict_in(AgentState::Working), verdict_in(AgentState::Ready), verdict_in(AgentState::Checking)},
         R"({"total":3,"working":1,"ready":1,"attention":0,"not_set_up":0,"not_installed":0,"down":0,"checking":1,"running":0,"state":"ok","headline":"all-working"})",
         R"({"total":3,"working":1,"ready":1,"attention":0,"not_set_up":0,"not_installed":0,"down":0,"checking":1,"running":0,"state":"ok","headline":"all-working"})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // One call yields both summaries from the same verdicts, so a row checks the full count
        // and the listed-only count together.
        const json::Value summary = fleets(c.verdicts);
        // The two halves are kept as separate texts in the table and joined here under the keys
        // that fleets uses, so the comparison also fails if fleets adds another key beside them.
        json::Value expected = json::Value::object();
        expected["all"] = json::Value::parse(c.all);
        expected["set_up"] = json::Value::parse(c.set_up);
        EXPECT_EQ(summary.dump(), expected.dump());
    }
}

}  // namespace
}  // namespace ostrel::gui::command::agents
