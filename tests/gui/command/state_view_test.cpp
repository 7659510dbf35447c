// The page's state view over real GUI state records in a scratch HOME: each derivation's rules
// in order as a table of edge cases, the keys copied and filtered, and the drive card's payload.
#include "gui/state_view.hpp"

#include <limits>
#include <string>

#include <gtest/gtest.h>

#include "gui/state/state_home.hpp"

namespace ostrel::gui::command::general {
namespace {

using agents::AgentAction;
using agents::AgentState;
using agents::AgentVerdict;
using payload::GatewayStatus;
using payload::Tone;
using proxy::mcp_probe::McpAuthState;
using J = json::Value;

// Each test takes its own copy of the shared state with fresh(), edits that copy and derives the
// payload from it with view(). Nothing is written back to the shared state, so a derivation that
// read the shared state instead of the copy it is given would miss the edits and fail here.
class StateView : public testing::GuiStateHome {
protected:
    state::AppState fresh() const { return state::snapshot(*shared); }
    // The row sources hold an environment in two places, their own field and the one under claude.
    // Both are set from the fixture's shared state, because a source left at its default would not
    // be tied to the scratch HOME.
    ViewSources sources() const {
        ViewSources out;
        out.rows.env = shared->environment();
        out.rows.claude.env = shared->environment();
        return out;
    }
    payload::StatePayload view(const state::AppState& state) const { return state_view(state, sources()); }
};

// The identity's fields are filled in because one that names nobody does not count as signed in,
// which the identity test checks with a default-constructed record.
state::VerifiedIdentity view_test_identity() { return {"a@example.com", "u-1", "t-1", std::nullopt, 1700000000}; }

// The secondary action keeps its default, so a case that needs one sets it on the returned verdict
// afterwards.
AgentVerdict view_test_verdict(AgentState state, std::optional<AgentAction> action = std::nullopt) {
    AgentVerdict verdict;
    verdict.state = state;
    verdict.action = action;
    return verdict;
}

// Nothing is edited before the view is taken. An unknown gateway status without a PAT gives signed
// out rather than verifying, and the overall verdict then asks for a sign-in. Health is "not
// checked" with an unknown tone, which is a different result from healthy: no signal has been seen
// yet.
TEST_F(StateView, AFreshStartNeedsSignInAndHasNothingChecked) {
    const auto out = view(fresh());
    EXPECT_EQ(out.token, (payload::Verdict<payload::TokenCode>{Tone::Err, payload::TokenCode::Missing}));
    EXPECT_EQ(out.identity, (payload::Verdict<payload::IdentityCode>{Tone::Warn, payload::IdentityCode::SignedOut}));
    EXPECT_EQ(out.overall, (payload::Verdict<payload::OverallCode>{Tone::Warn, payload::OverallCode::NeedsSignIn}));
    EXPECT_EQ(out.health, (payload::Verdict<payload::HealthCode>{Tone::Unknown, payload::HealthCode::NotChecked}));
    EXPECT_FALSE(out.signed_in);
    EXPECT_FALSE(out.hosts_gated);
    EXPECT_EQ(out.mcp_auth_tone, Tone::Warn);
    EXPECT_EQ(out.inference_catalog.verdict,
              (payload::Verdict<payload::CatalogCode>{Tone::Unknown, payload::CatalogCode::Waiting}));
    EXPECT_TRUE(out.host_apps.empty());
    // The fleets are JSON trees and not typed structs, so they are read by key. Both carry the
    // same headline while no host is enabled.
    EXPECT_EQ(out.agent_fleet["all"]["headline"], "none-enabled");
    EXPECT_EQ(out.agent_fleet["set_up"]["headline"], "none-enabled");
}

// The limit is exclusive: a token with 599 seconds left is expiring, one with 600 is still valid.
// Using the two neighbouring values catches a comparison that is off by one in either direction.
TEST_F(StateView, TheTokenExpiresUnderSixHundredSeconds) {
    struct Case {
        std::uint64_t ttl;
        payload::TokenCode code;
        Tone tone;
    };
    for (const auto& c : {Case{599, payload::TokenCode::Expiring, Tone::Warn}, Case{600, payload::TokenCode::Valid, Tone::Ok}}) {
        auto state = fresh();
        // The second field is the token's length, which has no part in the verdict. It stays at 40
        // so that the lifetime is all that differs between the two cases.
        state.cached_token = payload::CachedTokenPayload{c.ttl, 40};
        EXPECT_EQ(view(state).token, (payload::Verdict<payload::TokenCode>{c.tone, c.code})) << c.ttl;
    }
}

// With a reachable gateway a verified identity wins, then a PAT or a credential error means the
// token was rejected, and with none of these the user is signed out. With any other gateway status
// the PAT decides first: without one the user is signed out, with one the verdict is unreachable
// or still verifying.
TEST_F(StateView, IdentityFollowsTheGatewayThenTheCredentials) {
    using C = payload::IdentityCode;
    struct Case {
        const char* name;
        GatewayStatus gateway;
        bool identity;
        bool pat;
        bool credential_error;
        Tone tone;
        C code;
    };
    const GatewayStatus reachable{GatewayStatus::Reachable{12}};
    const GatewayStatus unreachable{GatewayStatus::Unreachable{"refused"}};
    // Several cases set an input that must lose. "Unreachable with a PAT" also has a verified
    // identity, and "unknown without a PAT" has one too, yet neither is signed in: an identity
    // kept from earlier counts just while the gateway is reachable.
    const Case cases[] = {
        {"reachable, verified", reachable, true, true, false, Tone::Ok, C::SignedIn},
        {"reachable, a PAT without identity", reachable, false, true, false, Tone::Err, C::TokenRejected},
        {"reachable, a credential error", reachable, false, false, true, Tone::Err, C::TokenRejected},
        {"reachable, nothing", reachable, false, false, false, Tone::Warn, C::SignedOut},
        {"unreachable with a PAT", unreachable, true, true, false, Tone::Unknown, C::GatewayUnreachable},
        {"probing with a PAT", GatewayStatus{GatewayStatus::Probing{}}, false, true, false, Tone::Probing, C::Verifying},
        {"unknown with a PAT", GatewayStatus{}, false, true, false, Tone::Probing, C::Verifying},
        {"unknown without a PAT", GatewayStatus{}, true, false, false, Tone::Warn, C::SignedOut},
    };
    // Each case starts from a new copy, so an identity or error set for one case cannot leak into
    // the next. The verdict function is called directly, without building the rest of the view.
    for (const auto& c : cases) {
        auto state = fresh();
        state.gateway_status = c.gateway;
        state.pat_present = c.pat;
        if (c.identity) state.verified_identity = view_test_identity();
        if (c.credential_error) state.credential_error = "token refused";
        EXPECT_EQ(identity_verdict(state), (payload::Verdict<C>{c.tone, c.code})) << c.name;
    }

    // An identity that names nobody does not sign in.
    auto state = fresh();
    state.gateway_status = reachable;
    // A record is present here but its fields are blank, so a test for presence alone would give
    // signed in. With no PAT and no credential error, the rules for a reachable gateway then end
    // at signed out.
    state.verified_identity = state::VerifiedIdentity{};
    EXPECT_EQ(identity_verdict(state), (payload::Verdict<C>{Tone::Warn, C::SignedOut}));

    // Unreachable with a PAT: offline and the cloud tone is the gateway's error.
    state = fresh();
    state.gateway_status = unreachable;
    state.pat_present = true;
    // The whole view is built here to show that the gateway's failure also reaches the overall
    // verdict and the cloud tone. No identity is set, yet the result is offline and not a request
    // to sign in, because the offline rule comes earlier.
    const auto out = view(state);
    EXPECT_EQ(out.overall, (payload::Verdict<payload::OverallCode>{Tone::Err, payload::OverallCode::Offline}));
    EXPECT_EQ(out.cloud_tone, Tone::Err);
}

// The order is syncing, offline, sign-in needed, approval needed, degraded, synced, ready. Most
// cases also switch on inputs of later rules, so moving a rule changes a result. In "offline", for
// example, the approval, the attention flag and the summary are all set, and each would give
// another code if its rule ran first.
TEST_F(StateView, OverallTakesTheFirstRuleThatApplies) {
    using C = payload::OverallCode;
    struct Case {
        const char* name;
        bool syncing;
        GatewayStatus gateway;
        bool identity;
        std::vector<AgentVerdict> verdicts;
        bool attention;
        bool summary;
        Tone tone;
        C code;
    };
    const GatewayStatus reachable{GatewayStatus::Reachable{12}};
    const GatewayStatus unreachable{GatewayStatus::Unreachable{"refused"}};
    // These three verdicts each lead to "needs approval", one for each action that the table
    // covers: offering again, updating the admin approval and opening device management.
    const auto approval = view_test_verdict(AgentState::NeedsApproval, AgentAction::OfferAgain);
    const auto admin = view_test_verdict(AgentState::NeedsAdminApproval, AgentAction::UpdateAdmin);
    const auto device = view_test_verdict(AgentState::NeedsApproval, AgentAction::OpenDeviceManagement);
    // Here the approval action is the secondary one and the main action is a repair. That must not
    // raise "needs approval", and since the attention flag is passed as false, the host's own
    // Attention state does not make the overall verdict degraded either: the case ends at ready.
    auto secondary_only = view_test_verdict(AgentState::Attention, AgentAction::Repair);
    secondary_only.secondary_action = AgentAction::OfferAgain;
    // The "probing" case has a verified identity and still needs a sign-in, so an identity counts
    // towards the overall verdict just when the gateway is reachable, as it does in the identity
    // verdict.
    const Case cases[] = {
        {"syncing over everything", true, unreachable, false, {approval}, true, true, Tone::Probing, C::Syncing},
        {"offline", false, unreachable, true, {approval}, true, true, Tone::Err, C::Offline},
        {"probing", false, GatewayStatus{GatewayStatus::Probing{}}, true, {}, false, false, Tone::Warn, C::NeedsSignIn},
        {"no identity", false, reachable, false, {approval}, true, true, Tone::Warn, C::NeedsSignIn},
        {"offer again", false, reachable, true, {approval}, true, true, Tone::Warn, C::NeedsApproval},
        {"update admin", false, reachable, true, {admin}, false, false, Tone::Warn, C::NeedsApproval},
        {"device management", false, reachable, true, {device}, false, false, Tone::Warn, C::NeedsApproval},
        {"a secondary action only", false, reachable, true, {secondary_only}, false, false, Tone::Ok, C::Ready},
        {"degraded", false, reachable, true, {}, true, true, Tone::Warn, C::Degraded},
        {"synced", false, reachable, true, {}, false, true, Tone::Ok, C::Synced},
        {"ready", false, reachable, true, {}, false, false, Tone::Ok, C::Ready},
    };
    // The host verdicts and the attention flag are arguments and not read from the state, so a
    // case can use any combination without setting up real hosts.
    for (const auto& c : cases) {
        auto state = fresh();
        state.sync_in_flight = c.syncing;
        state.gateway_status = c.gateway;
        if (c.identity) state.verified_identity = view_test_identity();
        if (c.summary) state.last_sync_summary = "2026-12-16T09:30:00Z (manifest 7)";
        EXPECT_EQ(overall_verdict(state, c.verdicts, c.attention), (payload::Verdict<C>{c.tone, c.code})) << c.name;
    }
}

// This follows one state through the view as it changes. Without a sync summary it is ready and
// the hosts are not gated; once a summary exists it is synced and they are gated; a running sync
// then hides the synced result without clearing the summary.
TEST_F(StateView, ReachableAndVerifiedIsReadyThenSyncedOnceASummaryExists) {
    auto state = fresh();
    state.gateway_status = GatewayStatus{GatewayStatus::Reachable{12}};
    state.verified_identity = view_test_identity();
    auto out = view(state);
    EXPECT_EQ(out.overall, (payload::Verdict<payload::OverallCode>{Tone::Ok, payload::OverallCode::Ready}));
    EXPECT_TRUE(out.signed_in);
    EXPECT_FALSE(out.hosts_gated);
    state.last_sync_summary = "2026-12-16T09:30:00Z (manifest 7)";
    out = view(state);
    EXPECT_EQ(out.overall, (payload::Verdict<payload::OverallCode>{Tone::Ok, payload::OverallCode::Synced}));
    EXPECT_TRUE(out.hosts_gated);
    state.sync_in_flight = true;
    EXPECT_EQ(view(state).overall, (payload::Verdict<payload::OverallCode>{Tone::Probing, payload::OverallCode::Syncing}));
}

// The worst signal decides: an error beats a warning, which beats an informational check, which
// beats a passed one. The tone and the code are separate answers. Checks of Ok and Info give the
// code healthy with an unknown tone, while having no signal at all gives the same tone with the
// code "not checked".
TEST_F(StateView, HealthIsTheWorstSignalPresent) {
    using C = payload::HealthCode;
    struct Case {
        const char* name;
        // Each signal lives in a different field of the state, so a case carries a function that
        // sets its own field instead of a column for each of them.
        std::function<void(state::AppState&)> setup;
        std::vector<AgentVerdict> verdicts;
        bool attention;
        Tone tone;
        C code;
    };
    const auto report = [](std::vector<validate::CheckLevel> levels) {
        // The levels are captured by value because the inner function runs later, in the loop
        // below, when the parameter of the outer one is gone. A capture by reference would dangle.
        return [levels](state::AppState& state) {
            validate::ValidationReport r;
            // The checks share one name and value, so the level is the one thing that can decide
            // the verdict. An empty list still leaves a report in the state, and that counts as
            // healthy with an Ok tone, unlike having no report.
            for (const auto level : levels) r.add(level, "check", "value");
            state.last_validation = r;
        };
    };
    const auto none = [](state::AppState&) {};
    // Configured providers add no signal: a list with one configured provider stays "not checked".
    // A single unconfigured one is enough for a warning, even beside a configured one.
    const auto provider = [](bool configured) {
        gateway::profile_fetch::ProviderHealth p;
        p.name = "p";
        p.credential = "c";
        p.configured = configured;
        return p;
    };
    using L = validate::CheckLevel;
    // Some inputs must not count. A malformed plugin count of 0 is the same as no count, and a
    // host that is merely down raises nothing, while one needing a reapply or a restart gives a
    // warning. In the last case that warning outranks the informational check next to it.
    const Case cases[] = {
        {"nothing", none, {}, false, Tone::Unknown, C::NotChecked},
        {"checks all info", report({L::Info, L::Info}), {}, false, Tone::Unknown, C::Healthy},
        {"checks ok", report({L::Ok, L::Ok}), {}, false, Tone::Ok, C::Healthy},
        {"ok and info checks", report({L::Ok, L::Info}), {}, false, Tone::Unknown, C::Healthy},
        {"a warning check", report({L::Ok, L::Warn}), {}, false, Tone::Warn, C::Attention},
        {"a failed check", report({L::Fail, L::Warn}), {}, false, Tone::Err, C::Failing},
        {"an empty report", report({}), {}, false, Tone::Ok, C::Healthy},
        {"stale catalog",
         [](state::AppState& s) { s.catalog.freshness = state::GatewayProbeRecord::Stale{"down", 5}; }, {}, false,
         Tone::Warn, C::Attention},
        {"unconfigured provider", [&](state::AppState& s) { s.catalog.providers = {provider(true), provider(false)}; },
         {}, false, Tone::Warn, C::Attention},
        {"configured providers", [&](state::AppState& s) { s.catalog.providers = {provider(true)}; }, {}, false,
         Tone::Unknown, C::NotChecked},
        {"start-up fault", [](state::AppState& s) { s.startup_faults = {{"proxy", "bind failed"}}; }, {}, false,
         Tone::Err, C::Failing},
        {"credential error", [](state::AppState& s) { s.credential_error = "refused"; }, {}, false, Tone::Err,
         C::Failing},
        {"malformed plugins", [](state::AppState& s) { s.malformed_plugin_count = 2; }, {}, false, Tone::Err,
         C::Failing},
        {"no malformed plugins", [](state::AppState& s) { s.malformed_plugin_count = 0; }, {}, false, Tone::Unknown,
         C::NotChecked},
        {"last sync needs attention", none, {}, true, Tone::Err, C::Failing},
        {"a host needing reapply", none, {view_test_verdict(AgentState::NeedsReapply)}, false, Tone::Warn,
         C::Attention},
        {"a host down only", none, {view_test_verdict(AgentState::Down)}, false, Tone::Unknown, C::NotChecked},
        {"sync diagnostics",
         [](state::AppState& s) {
             // Diagnostics in the last sync's report are a warning. The sync needing attention is
             // a different input, the flag passed to the verdict, and that one is an error.
             sync::summary::SyncSummary summary;
             summary.diagnostics = {"slow"};
             s.last_sync_report = summary;
         },
         {}, false, Tone::Warn, C::Attention},
        {"info checks and a warning host", report({L::Info}), {view_test_verdict(AgentState::RestartNeeded)}, false,
         Tone::Warn, C::Attention},
    };
    for (const auto& c : cases) {
        auto state = fresh();
        c.setup(state);
        EXPECT_EQ(health_verdict(state, c.verdicts, c.attention), (payload::Verdict<C>{c.tone, c.code})) << c.name;
    }
}

// Among results a gateway refusal is worst, then an unreachable proxy, then success. The probe in
// flight matters only while there are no results: "no servers" is itself a result, so it keeps its
// warning although that case is probing.
TEST_F(StateView, McpToneIsTheWorstResultOrWaitsForTheProbe) {
    struct Case {
        const char* name;
        std::vector<McpAuthState> states;
        bool probing;
        Tone tone;
    };
    const Case cases[] = {
        {"no results", {}, false, Tone::Warn},
        {"no results while probing", {}, true, Tone::Probing},
        {"authenticated and unreachable proxy", {McpAuthState::Authenticated, McpAuthState::ProxyUnreachable}, false,
         Tone::Unknown},
        {"adding a gateway refusal",
         {McpAuthState::Authenticated, McpAuthState::ProxyUnreachable, McpAuthState::GatewayUnauthorized}, false,
         Tone::Err},
        {"no servers", {McpAuthState::NoServers}, true, Tone::Warn},
        {"authenticated", {McpAuthState::Authenticated}, false, Tone::Ok},
    };
    for (const auto& c : cases) {
        auto state = fresh();
        for (const auto s : c.states) {
            proxy::mcp_probe::McpServerAuth result;
            // The results of a case share one id on purpose of the size check below: the view must
            // pass on each result, without merging those with equal ids.
            result.id = "srv";
            result.state = s;
            state.mcp_auth.push_back(result);
        }
        state.mcp_auth_probe_in_flight = c.probing;
        const auto out = view(state);
        EXPECT_EQ(out.mcp_auth_tone, c.tone) << c.name;
        EXPECT_EQ(out.mcp_auth.size(), c.states.size()) << c.name;
    }
}

// Providers are taken in order and a model belongs to the first that lists it. Here m2 appears
// under anthropic, so openai keeps just m3. The row without clients is dropped together with its
// model m9. An unconfigured row is still listed, with its issue.
TEST_F(StateView, TheCatalogListsEachModelOnceAndCountsConfiguredRows) {
    using P = models::ModelProtocol;
    state::GatewayProbeRecord record;
    record.providers = {
        {"anthropic", "a", {P::Claude}, true, {"m1", "m2"}, std::nullopt, std::nullopt, false},
        {"clientless", "x", {}, true, {"m9"}, std::nullopt, std::nullopt, false},
        {"openai", "o", {P::OpenAi}, true, {"m2", "m3"}, std::nullopt, std::nullopt, false},
        {"bedrock", "b", {P::Claude, P::Gemini}, false, {"m4"}, "no key", std::nullopt, false},
    };
    record.has_result = true;
    record.fetched_at_unix = 1700000000;
    record.freshness = state::GatewayProbeRecord::Fresh{};
    // The payload is compared as a whole tree, so an extra or missing key fails too. The desktop
    // models are m1 and m2: m3 comes from a provider without the Claude protocol, and m4 from one
    // that has it but is not configured.
    const auto out = inference_catalog_payload(record);
    EXPECT_EQ(J(out), J::parse(R"({
        "providers": [
            {"name": "anthropic", "clients": ["claude"], "configured": true, "models": ["m1", "m2"], "config_issue": null},
            {"name": "openai", "clients": ["openai"], "configured": true, "models": ["m3"], "config_issue": null},
            {"name": "bedrock", "clients": ["claude", "gemini"], "configured": false, "models": ["m4"], "config_issue": "no key"}
        ],
        "total": 3, "desktop_models": ["m1", "m2"], "freshness": {"state": "fresh"},
        "verdict": {"tone": "ok", "code": "ready"}, "fetched_at_unix": 1700000000})"));

    // Just the freshness changes, and the record still has its models. Stale data is therefore
    // reported as a warning and not as a catalog that is still waited for.
    record.freshness = state::GatewayProbeRecord::Stale{"gateway down", 1700000100};
    EXPECT_EQ(inference_catalog_payload(record).verdict,
              (payload::Verdict<payload::CatalogCode>{Tone::Warn, payload::CatalogCode::Stale}));
}

TEST_F(StateView, CopiedKeysBrandTextsAndTheOmittedCredentialError) {
    auto state = fresh();
    state.cached_token = payload::CachedTokenPayload{3600, 41};
    state.gateway_url = "https://gw.example";
    state.skill_count = 3;
    const auto out = view(state);
    const J tree(out);
    // Without an error the key is absent, not null, so a reader has to test for the key. Other
    // optional values, such as a provider's config_issue, are written as null.
    EXPECT_FALSE(tree.contains("credential_error"));
    EXPECT_EQ(tree["cached_token"], J::parse(R"({"ttl_seconds": 3600, "length": 41})"));
    EXPECT_EQ(tree["gateway_url"], "https://gw.example");
    EXPECT_EQ(tree["skill_count"], 3);
    EXPECT_EQ(out.app_name, brand::current().display_name);
    EXPECT_EQ(out.docs_url, brand::current().docs_url);
    // An attached context serves no proxy: the counters are zeros, whatever the state holds.
    EXPECT_EQ(out.proxy_stats, payload::ProxyStatsPayload{});
    // This pins the key order of the payload. Sorted keys would put cached_token before
    // gateway_url, so the tree must keep the order in which the keys were written.
    EXPECT_EQ(tree.begin().key(), "gateway_url");

    state.credential_error = "refused";
    EXPECT_EQ(J(view(state))["credential_error"], "refused");
}

// A host is offered first and becomes a row once it is enabled, which the test brings about by
// naming it in the last sync's hosts. The offered list is asked for its ids so that no host name
// is fixed here.
TEST_F(StateView, OnlyEnabledHostsAreRowsAndCountInTheFleets) {
    auto state = fresh();
    const auto all = hosts::all_host_verdicts(state, sources().rows);
    // The check must stop the test, because front() on an empty list below would be undefined
    // behaviour.
    ASSERT_FALSE(all.empty()) << "the sync-only hosts are offered";
    auto out = view(state);
    EXPECT_TRUE(out.host_apps.empty());
    EXPECT_EQ(out.agent_fleet["all"]["total"], 0);

    state.last_sync_hosts = {all.front().first};
    out = view(state);
    ASSERT_EQ(out.host_apps.size(), 1u);
    EXPECT_EQ(out.host_apps.front().id, all.front().first);
    EXPECT_TRUE(out.host_apps.front().enabled);
    EXPECT_EQ(out.agent_fleet["all"]["total"], 1);
}

// The order is off, error, conflicts, pending, synced. A drive that is not enabled is off even
// with an error recorded, and an error hides conflicts. Pending covers both a drive that never
// completed a pass and one that has uploads waiting after a pass.
TEST(DriveStatusPayload, VerdictAndCountsFollowTheDriveStatus) {
    using C = payload::DriveCode;
    namespace ds = drive::status;
    const rfc3339::Time passed{std::chrono::seconds{1700000000}};
    // The parsed id is dereferenced without a check, so this text has to remain a valid revision
    // id.
    const drive::conflict::ConflictNotice conflict{
        "notes.md", "notes (conflict).md", *identifiers::DocumentRevisionId::parse("6f9619ff-8b86-4d01-b42d-00cf4fc964ff"),
        passed};
    struct Case {
        const char* name;
        std::function<void(ds::DriveStatus&)> setup;
        Tone tone;
        C code;
    };
    const Case cases[] = {
        {"not enabled", [](ds::DriveStatus& s) { s.last_error = "x"; }, Tone::Unknown, C::Off},
        {"error over conflicts",
         [&](ds::DriveStatus& s) {
             s.enabled = true;
             s.synced_at = passed;
             s.conflicts = {conflict};
             s.last_error = "store refused";
         },
         Tone::Err, C::Error},
        {"conflicts",
         [&](ds::DriveStatus& s) {
             s.enabled = true;
             s.synced_at = passed;
             s.conflicts = {conflict};
         },
         Tone::Warn, C::Conflicts},
        {"never passed", [](ds::DriveStatus& s) { s.enabled = true; }, Tone::Probing, C::Pending},
        {"pending uploads",
         [&](ds::DriveStatus& s) {
             s.enabled = true;
             s.synced_at = passed;
             s.pending_uploads = 2;
         },
         Tone::Probing, C::Pending},
        {"synced",
         [&](ds::DriveStatus& s) {
             s.enabled = true;
             s.synced_at = passed;
         },
         Tone::Ok, C::Synced},
    };
    for (const auto& c : cases) {
        ds::DriveStatus status;
        c.setup(status);
        EXPECT_EQ(drive_status_payload(status).verdict, (payload::Verdict<C>{c.tone, c.code})) << c.name;
    }

    ds::DriveStatus status;
    status.enabled = true;
    status.root = "/home/u/Drive";
    status.synced_at = passed;
    // The status counts uploads in 64 bits and the payload in 32. This is 4294967296, one more
    // than fits, and it is expected as 4294967295; a plain narrowing would wrap it to 0 and show
    // no uploads.
    status.pending_uploads = std::uint64_t{1} << 32;
    status.conflicts = {conflict};
    // One editor is editing and one is viewing, so the editing count is 1 although both are
    // listed. The second has no path, which is written as null.
    status.editors = {{"d-1", "u-1", "notes.md", passed, proxy::drive_signal::PresenceState::Editing, {}},
                      {"d-2", "u-2", std::nullopt, passed, proxy::drive_signal::PresenceState::Viewing, {}}};
    EXPECT_EQ(J(drive_status_payload(status)), J::parse(R"({
        "verdict": {"tone": "warn", "code": "conflicts"}, "root": "/home/u/Drive", "synced_at_unix": 1700000000,
        "pending_uploads": 4294967295, "editing_count": 1,
        "conflicts": [{"path": "notes.md", "sibling": "notes (conflict).md",
                       "head_revision_id": "6f9619ff-8b86-4d01-b42d-00cf4fc964ff", "detected_at_unix": 1700000000}],
        "editors": [{"document_id": "d-1", "path": "notes.md", "user_id": "u-1", "editing": true, "seen_at_unix": 1700000000},
                    {"document_id": "d-2", "path": null, "user_id": "u-2", "editing": false, "seen_at_unix": 1700000000}],
        "last_error": null})"));
    // The largest value that fits passes unchanged, and so does 4294967294 below. The second one
    // shows that the limit is applied to values above the range and does not pull its neighbours
    // up to the maximum.
    status.pending_uploads = (std::uint64_t{1} << 32) - 1;
    EXPECT_EQ(drive_status_payload(status).pending_uploads, std::numeric_limits<std::uint32_t>::max());
    status.pending_uploads = (std::uint64_t{1} << 32) - 2;
    EXPECT_EQ(drive_status_payload(status).pending_uploads, 4294967294u);
}

}  // namespace
}  // namespace ostrel::gui::command::general
