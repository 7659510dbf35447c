// The GUI state's operations on a state built as the GUI run builds it: each case sets a state
// up, runs one operation and checks the fields it must change and those it must leave.
#include "gui/state.hpp"

#include <atomic>
#include <functional>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "gui/state/state_home.hpp"

namespace ostrel::gui::state {
namespace {

using proxy::mcp_probe::McpAuthState;
using proxy::mcp_probe::McpServerAuth;
namespace u = handlers::update;

// Exercises the operations that change or read the shared GUI state, mainly by comparing snapshots
// taken around a call. The small builders at the top make probe outcomes, identities and server
// entries with fixed numbers that later checks repeat. A table covers the short operations, each
// on a state of its own; longer tests follow the rules that need several steps, such as probe
// generations, cancel tokens and the first run. One test reads from a second thread while runs are
// being started, to show that a snapshot sees a start whole or not at all.
GatewayStatus reachable(std::uint64_t ms) { return GatewayStatus{GatewayStatus::Reachable{ms}}; }
GatewayStatus unreachable(std::string reason) { return GatewayStatus{GatewayStatus::Unreachable{std::move(reason)}}; }

// The fixed values come back in the view check of the last test, so change both together.
VerifiedIdentity identity(std::string email) { return VerifiedIdentity{std::move(email), "u-1", "t-1", 1900, 1800}; }

// The 1700 is the probe time that must appear as last_probe_at_unix. Providers are an empty list
// and not an error, and the credential error is unset; a case that needs one adds it afterwards.
GatewayProbeOutcome outcome(GatewayStatus status, std::optional<VerifiedIdentity> id) {
    return GatewayProbeOutcome{std::move(status), 1700, std::move(id), "https://gw.example",
                               std::vector<gateway::profile_fetch::ProviderHealth>{}, std::nullopt};
}

// An empty error text leaves the field unset, which differs from an entry holding an empty error.
McpServerAuth mcp(std::string id, McpAuthState state, std::string error = "") {
    McpServerAuth entry;
    entry.id = std::move(id);
    entry.state = state;
    if (!error.empty()) entry.error = std::move(error);
    return entry;
}

// Reduces the entries to id and state in stored order, so a comparison also pins the order and the
// number of servers.
std::vector<std::pair<std::string, McpAuthState>> mcp_states(const AppState& state) {
    std::vector<std::pair<std::string, McpAuthState>> out;
    for (const auto& entry : state.mcp_auth) out.emplace_back(entry.id, entry.state);
    return out;
}

// before sets the state up, operation makes the calls under test and after checks a snapshot.
// Expectations on return values sit inside the functions that make the calls.
struct StoreCase {
    const char* name;
    std::function<void(GuiState&)> before;
    std::function<void(GuiState&)> operation;
    std::function<void(const AppState&)> after;
};

class GuiStateStore : public testing::GuiStateHome {};

TEST_F(GuiStateStore, EachOperationChangesItsFieldsAndNothingElse) {
    const std::vector<StoreCase> cases = {
        {"probing twice stashes the status before the first call; restore puts it back",
         [](GuiState& s) { apply_gateway_probe(s, outcome(reachable(5), identity("a@x"))); },
         [](GuiState& s) {
             // The second call finds the status already Probing. It must not stash that over
             // reachable(5), or the restore below would bring back Probing.
             mark_gateway_probing(s);
             mark_gateway_probing(s);
             EXPECT_TRUE(snapshot(s).gateway_status.probing());
             restore_gateway_status(s);
         },
         [](const AppState& a) { EXPECT_EQ(a.gateway_status, reachable(5)); }},
        {"restore without a stash changes nothing", [](GuiState&) {},
         [](GuiState& s) { restore_gateway_status(s); },
         [](const AppState& a) { EXPECT_EQ(a.gateway_status, GatewayStatus{}); }},
        {"an unreachable outcome keeps the identity and empties the stash",
         [](GuiState& s) {
             apply_gateway_probe(s, outcome(reachable(5), identity("a@x")));
             mark_gateway_probing(s);
         },
         [](GuiState& s) {
             // The outcome arrives while reachable(5) is stashed. It must also empty the stash, or
             // the restore that follows would put the old status over the failure.
             auto failed = outcome(unreachable("down"), std::nullopt);
             failed.credential_error = "rejected";
             apply_gateway_probe(s, std::move(failed));
             restore_gateway_status(s);
         },
         [](const AppState& a) {
             EXPECT_EQ(a.gateway_status, unreachable("down"));
             // An unreachable gateway says nothing about who is signed in, so the last known
             // identity stays.
             EXPECT_EQ(a.verified_identity, identity("a@x"));
             EXPECT_EQ(a.last_probe_at_unix, 1700);
             EXPECT_EQ(a.credential_error, "rejected");
         }},
        {"a reachable outcome without identity clears it",
         [](GuiState& s) { apply_gateway_probe(s, outcome(reachable(5), identity("a@x"))); },
         [](GuiState& s) { apply_gateway_probe(s, outcome(reachable(7), std::nullopt)); },
         [](const AppState& a) {
             EXPECT_EQ(a.gateway_status, reachable(7));
             // Here the gateway did answer and gave no identity, so the old one may not stay as it
             // does after an unreachable outcome.
             EXPECT_FALSE(a.verified_identity);
         }},
        {"clear_verified_identity and clear_catalog",
         [](GuiState& s) { apply_gateway_probe(s, outcome(reachable(5), identity("a@x"))); },
         [](GuiState& s) {
             clear_verified_identity(s);
             clear_catalog(s);
         },
         [](const AppState& a) {
             EXPECT_FALSE(a.verified_identity);
             // The catalog goes back to its default record, while the gateway status is left as
             // the probe set it.
             EXPECT_EQ(a.catalog, GatewayProbeRecord{});
             EXPECT_EQ(a.gateway_status, reachable(5));
         }},
        {"take_sync_queued reads and clears", [](GuiState& s) { set_sync_queued(s, true); },
         [](GuiState& s) {
             // The first take returns the flag and lowers it, so a queued sync is handed out once.
             EXPECT_TRUE(take_sync_queued(s));
             EXPECT_FALSE(take_sync_queued(s));
         },
         [](const AppState& a) { EXPECT_FALSE(a.sync_queued); }},
        {"set_last_validation stamps the time",
         [](GuiState&) {},
         [](GuiState& s) {
             validate::ValidationReport report;
             // fail() is what raises any_failed, which the check then finds in the stored report.
             report.fail("label", "value");
             set_last_validation(s, std::move(report), 1234);
         },
         [](const AppState& a) {
             ASSERT_TRUE(a.last_validation);
             EXPECT_TRUE(a.last_validation->any_failed);
             EXPECT_EQ(a.last_validation_at_unix, 1234);
         }},
        {"progress of the available version starts the download",
         [](GuiState& s) { set_update_state(s, {u::Available{"2.0.0", std::nullopt}}); },
         [](GuiState& s) { set_update_progress(s, "2.0.0", 10); },
         [](const AppState& a) { EXPECT_EQ(a.update, (u::UpdateUiState{u::Downloading{"2.0.0", 10}})); }},
        {"progress of another version is ignored",
         [](GuiState& s) { set_update_state(s, {u::Downloading{"2.0.0", 10}}); },
         [](GuiState& s) { set_update_progress(s, "2.0.1", 50); },
         [](const AppState& a) { EXPECT_EQ(a.update, (u::UpdateUiState{u::Downloading{"2.0.0", 10}})); }},
        {"pending device action and setup complete",
         [](GuiState&) {},
         [](GuiState& s) {
             set_pending_device_action(s, payload::DeviceAction::Purge);
             set_setup_complete(s, true);
             set_sync_in_flight(s, true);
         },
         [](const AppState& a) {
             EXPECT_EQ(a.pending_device_action, payload::DeviceAction::Purge);
             // Marking the setup complete shows in agents_onboarded; there is no separate field to
             // check.
             EXPECT_TRUE(a.agents_onboarded);
             EXPECT_TRUE(a.sync_in_flight);
         }},
        {"an inconclusive probe keeps a stored conclusive state; a conclusive one replaces an inconclusive",
         [](GuiState& s) {
             set_mcp_auth_results(s, {mcp("a", McpAuthState::Authenticated), mcp("b", McpAuthState::ProbeTimeout)});
             // The first begin raises the flag and the second is refused, so probes do not
             // overlap.
             EXPECT_TRUE(begin_mcp_probe(s));
             EXPECT_FALSE(begin_mcp_probe(s));
         },
         [](GuiState& s) {
             // The timeout for a may not hide its stored Authenticated, while b goes from a
             // timeout to a conclusive state. Nothing is stored for c, so even its inconclusive
             // LocalError is added.
             upsert_mcp_auth(s, mcp("a", McpAuthState::ProbeTimeout));
             upsert_mcp_auth(s, mcp("b", McpAuthState::Authenticated));
             upsert_mcp_auth(s, mcp("c", McpAuthState::LocalError));
         },
         [](const AppState& a) {
             EXPECT_EQ(mcp_states(a), (std::vector<std::pair<std::string, McpAuthState>>{
                                          {"a", McpAuthState::Authenticated},
                                          {"b", McpAuthState::Authenticated},
                                          {"c", McpAuthState::LocalError}}));
             EXPECT_FALSE(a.mcp_auth_probe_in_flight);
         }},
        {"a new result list keeps stored conclusive entries and drops servers it lacks",
         [](GuiState& s) {
             set_mcp_auth_results(s, {mcp("A", McpAuthState::Authenticated), mcp("C", McpAuthState::NotRegistered)});
             EXPECT_TRUE(begin_mcp_probe(s));
         },
         [](GuiState& s) {
             // A comes back inconclusive, so its stored Authenticated entry wins; B is new and is
             // added; C is not in the new list and is dropped, although its state was conclusive.
             set_mcp_auth_results(s, {mcp("A", McpAuthState::LocalError, "boom"), mcp("B", McpAuthState::Authenticated)});
         },
         [](const AppState& a) {
             EXPECT_EQ(mcp_states(a), (std::vector<std::pair<std::string, McpAuthState>>{
                                          {"A", McpAuthState::Authenticated}, {"B", McpAuthState::Authenticated}}));
             // The stored entry is kept whole: the text boom from the rejected result must not be
             // attached to it.
             EXPECT_FALSE(a.mcp_auth.front().error);
             EXPECT_FALSE(a.mcp_auth_probe_in_flight);
         }},
        {"host marks and generated profiles create the host entry",
         [](GuiState&) {},
         [](GuiState& s) {
             // The state holds no host entries at this point, so both setters must cope with a
             // missing one, and the second must reuse the entry the first created.
             set_host_mark(s, HostKind::Codex, 1, 77);
             set_last_generated_profile(s, HostKind::Codex, {"/p", 3, "pay", "prof"});
         },
         [](const AppState& a) {
             const auto& host = a.hosts.at(HostKind::Codex);
             EXPECT_EQ(host.mark, (HostMark{1, 77}));
             EXPECT_EQ(host.last_generated_profile, (integration::GeneratedProfile{"/p", 3, "pay", "prof"}));
             EXPECT_EQ(a.hosts.size(), 1u);
         }},
        {"the proxy probe flag: begin sets it once, the marker 255 clears it",
         [](GuiState& s) {
             // Same rule as for the server probe: the first begin wins and the second is refused
             // while the flag is up.
             EXPECT_TRUE(begin_proxy_probe(s));
             EXPECT_FALSE(begin_proxy_probe(s));
         },
         [](GuiState& s) { fail_host_probe(s, kProxyProbeMarker, 0); },
         [](const AppState& a) { EXPECT_FALSE(a.proxy_probe_in_flight); }},
        {"set_proxy_health stores the probe and clears the flag",
         [](GuiState& s) { begin_proxy_probe(s); },
         [](GuiState& s) {
             // The flag was raised in the setup and no separate call lowers it, so storing the
             // result has to do so.
             proxy_probe::http::ProxyHealth health;
             health.state = proxy_probe::http::HealthState::Listening;
             health.url = "http://127.0.0.1:1";
             set_proxy_health(s, health);
         },
         [](const AppState& a) {
             EXPECT_FALSE(a.proxy_probe_in_flight);
             EXPECT_EQ(a.proxy_health.state, proxy_probe::http::HealthState::Listening);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new state over the same context, so nothing set by one case can reach
        // the next.
        auto fresh = GuiState::create(context);
        c.before(*fresh);
        // Taken after the setup, so the closing checks measure the operation alone.
        const auto before = snapshot(*fresh);
        c.operation(*fresh);
        const auto after = snapshot(*fresh);
        c.after(after);
        // Fields no case touches stay as the reload left them.
        EXPECT_EQ(after.gateway_url, before.gateway_url);
        EXPECT_EQ(after.first_run, before.first_run);
    }
}

TEST_F(GuiStateStore, UpdateProgressOnlyFromAvailableOrDownloadingOfTheSameVersion) {
    // Every phase that carries a version has 2.0.0, the same as the progress call, so the phase
    // alone decides. Available becomes Downloading at 42 and drops its notes link, Downloading
    // moves from 5 to 42, and the other phases stay as they were.
    const std::vector<std::pair<u::UpdateUiState, bool>> table = {
        {{u::Unknown{}}, false},          {{u::Current{}}, false},
        {{u::Available{"2.0.0", "https://notes"}}, true}, {{u::Downloading{"2.0.0", 5}}, true},
        {{u::Installing{"2.0.0"}}, false}, {{u::Ready{"2.0.0"}}, false},
        {{u::Failed{"2.0.0"}}, false},
    };
    for (const auto& [phase, moves] : table) {
        SCOPED_TRACE(u::phase_word(phase));
        set_update_state(*shared, phase);
        set_update_progress(*shared, "2.0.0", 42);
        const auto expected = moves ? u::UpdateUiState{u::Downloading{"2.0.0", 42}} : phase;
        EXPECT_EQ(snapshot(*shared).update, expected);
    }
}

TEST_F(GuiStateStore, CatalogTurnsStaleOnErrorsForItsGatewayAndResetsForAnother) {
    GatewayProbeRecord record;
    gateway::profile_fetch::ProviderHealth provider;
    provider.name = "p1";
    provider.configured = true;
    const std::vector<gateway::profile_fetch::ProviderHealth> providers = {provider};
    // A success stores the providers and the time 100, which the later failures must not touch.
    record.record("https://a", 100, providers);
    EXPECT_EQ(record.freshness, (decltype(record.freshness){GatewayProbeRecord::Fresh{}}));

    record.record("https://a", 200, std::unexpected(std::string("first failure")));
    record.record("https://a", 300, std::unexpected(std::string("second failure")));
    // The time stays at 200, when the catalog first went stale, while the text is that of the
    // latest failure at 300.
    EXPECT_EQ(record.freshness, (decltype(record.freshness){GatewayProbeRecord::Stale{"second failure", 200}}));
    EXPECT_EQ(record.providers, providers);
    EXPECT_EQ(record.fetched_at_unix, 100u);

    // One success is enough to end the stale state, and the fetch time moves on to 400.
    record.record("https://a", 400, providers);
    EXPECT_EQ(record.freshness, (decltype(record.freshness){GatewayProbeRecord::Fresh{}}));
    EXPECT_EQ(record.fetched_at_unix, 400u);

    // The failure belongs to another gateway, so the providers of the first are dropped. With
    // nothing left to be stale, the record equals a default one that has just the new URL.
    record.record("https://b", 500, std::unexpected(std::string("other gateway")));
    GatewayProbeRecord reset;
    reset.gateway_url = "https://b";
    EXPECT_EQ(record, reset);
}

TEST_F(GuiStateStore, AnOlderHostProbeGenerationStoresNothing) {
    // Passing false starts a probe even while one is running and raises the generation, here from
    // 1 to 2. Passing true, as further down, starts nothing while a probe is in flight.
    EXPECT_EQ(begin_host_probe(*shared, HostKind::Codex, false).generation, 1u);
    const auto newer = begin_host_probe(*shared, HostKind::Codex, false);
    EXPECT_TRUE(newer.started);
    EXPECT_EQ(newer.generation, 2u);
    EXPECT_FALSE(begin_host_probe(*shared, HostKind::Codex, true).started);

    integration::HostAppSnapshot probed;
    probed.display_name = "Codex";
    // Generation 1 was overtaken by 2, so its late result is refused; the late failure after it
    // must not lower the flag of the newer probe either.
    EXPECT_FALSE(finish_host_probe(*shared, HostKind::Codex, 1, probed, {}));
    fail_host_probe(*shared, static_cast<std::uint8_t>(HostKind::Codex), 1);
    auto host = snapshot(*shared).hosts.at(HostKind::Codex);
    EXPECT_TRUE(host.probe_in_flight);
    EXPECT_FALSE(host.snapshot);

    // Sets code 1, so the finishing probe has a code to move; the 9 is there to show that the
    // other half of the mark is kept.
    set_host_mark(*shared, HostKind::Codex, 1, 9);
    // Code 1 with status 1 and detail present becomes 2 by the rule the profile code table checks,
    // giving the mark {2, 9}.
    EXPECT_TRUE(finish_host_probe(*shared, HostKind::Codex, 2, probed, {.status = 1, .detail_present = true}));
    host = snapshot(*shared).hosts.at(HostKind::Codex);
    EXPECT_FALSE(host.probe_in_flight);
    ASSERT_TRUE(host.snapshot);
    EXPECT_EQ(host.snapshot->display_name, "Codex");
    EXPECT_EQ(host.mark, (HostMark{2, 9}));

    begin_host_probe(*shared, HostKind::Codex, false);
    // This was the third begin for the host, so 3 is the current generation and the failure
    // counts.
    fail_host_probe(*shared, static_cast<std::uint8_t>(HostKind::Codex), 3);
    EXPECT_FALSE(snapshot(*shared).hosts.at(HostKind::Codex).probe_in_flight);
}

// Feeds the pure function old codes and probe results without building a state.
TEST(GuiStateProfileCode, FollowsTheMarkTable) {
    struct Row {
        std::uint8_t old_code;
        std::uint8_t status;
        bool detail;
        std::uint8_t result;
    };
    // Columns are old code, status, detail and result. Code 0 stays 0 in both its rows. Code 1
    // rises to 2 on status 1 with detail, stays 1 on that status without detail, and falls to 0 on
    // status 2 with detail. Code 2 survives statuses 1 and 2 and falls to 0 on status 0.
    const std::vector<Row> table = {
        {0, 1, true, 0},  {0, 2, false, 0}, {1, 1, true, 2},  {1, 2, true, 0},  {1, 0, false, 1},
        {1, 1, false, 1}, {2, 1, false, 2}, {2, 2, true, 2},  {2, 0, true, 0},  {2, 0, false, 0},
    };
    for (const auto& row : table) {
        // The codes are bytes, which a stream would print as characters, so they are cast to int.
        SCOPED_TRACE(::testing::Message() << int(row.old_code) << " " << int(row.status) << " " << row.detail);
        EXPECT_EQ(profile_state_code(row.old_code, {row.status, row.detail}), row.result);
    }
}

TEST_F(GuiStateStore, FirstRunSettersChangeTheRunBlock) {
    begin_first_run(*shared, {{HostKind::Codex, "Codex"}, {HostKind::OpenCode, "OpenCode"}}, 1000);
    EXPECT_TRUE(first_run_active(*shared));
    set_first_run_host(*shared, HostKind::Codex, FirstRunStatus::Failed, "boom");
    // Hermes is not part of this run, so the call must neither add an entry nor change another
    // host.
    set_first_run_host(*shared, HostKind::Hermes, FirstRunStatus::Done, "not in the run");
    set_first_run_sync(*shared, FirstRunStatus::Installing);
    set_first_run_phase(*shared, FirstRunPhase::Probing);
    auto run = snapshot(*shared).first_run;
    // The hosts keep the order they were given in, and OpenCode still has the Pending status it
    // started with.
    EXPECT_EQ(run.hosts, (std::vector<FirstRunHost>{{"Codex", "boom", HostKind::Codex, FirstRunStatus::Failed},
                                                    {"OpenCode", std::nullopt, HostKind::OpenCode, FirstRunStatus::Pending}}));
    EXPECT_EQ(run.started_at, 1000u);
    EXPECT_EQ(run.sync, FirstRunStatus::Installing);
    EXPECT_EQ(run.phase, FirstRunPhase::Probing);
    // Codex has failed, which counts as settled but not as done; OpenCode is still pending and
    // keeps the run unsettled.
    EXPECT_TRUE(any_host_unsettled(run.hosts));
    EXPECT_FALSE(any_host_done(run.hosts));

    set_first_run_host(*shared, HostKind::OpenCode, FirstRunStatus::Done, std::nullopt);
    // Ending the run lowers active and raises done, and the phase is the one passed in.
    end_first_run(*shared, FirstRunPhase::Complete);
    run = snapshot(*shared).first_run;
    EXPECT_FALSE(run.active);
    EXPECT_TRUE(run.done);
    EXPECT_EQ(run.phase, FirstRunPhase::Complete);
    // One failed host and one done host leave nothing unsettled, and a single done host is enough
    // for any_host_done.
    EXPECT_FALSE(any_host_unsettled(run.hosts));
    EXPECT_TRUE(any_host_done(run.hosts));
    EXPECT_FALSE(first_run_active(*shared));

    // A new run clears what the last one left.
    begin_first_run(*shared, {{HostKind::Hermes, "Hermes"}}, 2000);
    run = snapshot(*shared).first_run;
    EXPECT_EQ(run.phase, FirstRunPhase::Syncing);
    EXPECT_EQ(run.sync, FirstRunStatus::Pending);
    EXPECT_EQ(run.hosts.size(), 1u);
    EXPECT_FALSE(run.error);
}

TEST_F(GuiStateStore, InFlightSlotsCancelTheOlderTokenOnlyWhenTakenOut) {
    const auto first = start_in_flight(*shared, InFlightKind::Sync);
    EXPECT_TRUE(in_flight_busy(*shared, InFlightKind::Sync));
    // A sync alone does not make this check busy; the gateway kinds started further down do.
    EXPECT_FALSE(in_flight_kind3_busy(*shared));
    // Starting again in an occupied slot cancels the token that was there before handing out the
    // new one.
    const auto second = start_in_flight(*shared, InFlightKind::Sync);
    EXPECT_TRUE(first->is_cancelled());
    EXPECT_FALSE(second->is_cancelled());

    // Clearing is for work that has ended: the slot is emptied without cancelling its token, so
    // the cancel after it finds nothing and returns false.
    clear_in_flight(*shared, InFlightKind::Sync);
    EXPECT_FALSE(second->is_cancelled());
    EXPECT_FALSE(cancel_in_flight(*shared, InFlightKind::Sync));

    const auto login = start_in_flight(*shared, InFlightKind::Login);
    EXPECT_TRUE(cancel_in_flight(*shared, InFlightKind::Login));
    EXPECT_TRUE(login->is_cancelled());
    EXPECT_FALSE(in_flight_busy(*shared, InFlightKind::Login));

    const auto probe = start_in_flight(*shared, InFlightKind::GatewayProbe);
    const auto gateway = start_in_flight(*shared, InFlightKind::SetGateway);
    EXPECT_TRUE(in_flight_kind3_busy(*shared));
    // Cancels the tokens in both slots and empties them, which is why the busy check turns false.
    cancel_all_in_flight(*shared);
    EXPECT_TRUE(probe->is_cancelled());
    EXPECT_TRUE(gateway->is_cancelled());
    EXPECT_FALSE(in_flight_kind3_busy(*shared));

    EXPECT_EQ(kind_name(InFlightKind::Sync), "sync");
    EXPECT_EQ(kind_name(InFlightKind::Login), "login");
    EXPECT_EQ(kind_name(InFlightKind::SetGateway), "set gateway");
    EXPECT_EQ(kind_name(InFlightKind::GatewayProbe), "gateway probe");
}

TEST_F(GuiStateStore, AJobWaitingOnTheOlderTokenWakesWhenTheNewerStarts) {
    boost::asio::io_context io;
    const auto older = start_in_flight(*shared, InFlightKind::Sync);
    bool woke = false;
    // The token and the flag are passed as parameters and not captured: the coroutine keeps its
    // own copies of parameters, while captures would live in the temporary lambda, which is gone
    // before the job resumes.
    boost::asio::co_spawn(
        io,
        [](std::shared_ptr<tasks::CancelToken> token, bool* flag) -> boost::asio::awaitable<void> {
            co_await token->cancelled();
            *flag = true;
        }(older, &woke),
        boost::asio::detached);
    // Runs what is ready without blocking, which brings the job to its wait; the flag must still
    // be down there.
    io.poll();
    EXPECT_FALSE(woke);
    // The returned token is not needed; starting is what cancels the older one and lets the
    // waiting job go on.
    start_in_flight(*shared, InFlightKind::Sync);
    io.run();
    EXPECT_TRUE(woke);
}

TEST_F(GuiStateStore, ASnapshotNeverSeesHalfOfAFirstRunStart) {
    // These are shared between the two threads without a lock, so they are atomic.
    std::atomic<bool> stop = false;
    std::atomic<int> torn = 0;
    std::atomic<int> seen = 0;
    std::thread reader([&] {
        while (!stop) {
            const auto run = snapshot(*shared).first_run;
            // Before the first start there is no run to judge, so such a snapshot is not counted.
            if (!run.active) continue;
            ++seen;
            // The two runs differ in start time and host count together, so time 1 with one host,
            // for example, could come only from a start seen halfway.
            const bool whole_a = run.started_at == 1 && run.hosts.size() == 3;
            const bool whole_b = run.started_at == 2 && run.hosts.size() == 1;
            if (!(whole_a || whole_b) || run.phase != FirstRunPhase::Syncing) ++torn;
        }
    });
    const std::vector<FirstRunHostSpec> three = {
        {HostKind::Codex, "Codex"}, {HostKind::OpenCode, "OpenCode"}, {HostKind::Hermes, "Hermes"}};
    // Goes on past 4000 rounds until the reader has seen 100 active runs; otherwise a reader
    // thread that starts late could let the test pass without having looked.
    for (int i = 0; i < 4000 || seen < 100; ++i) {
        begin_first_run(*shared, three, 1);
        begin_first_run(*shared, {{HostKind::ClaudeDesktop, "Desktop"}}, 2);
        // Sets the phase a new run already has, which adds another writer without making a whole
        // run look torn.
        set_first_run_phase(*shared, FirstRunPhase::Syncing);
    }
    // The reader loops until this is set, so it has to come before the join.
    stop = true;
    reader.join();
    EXPECT_EQ(torn, 0);
}

TEST_F(GuiStateStore, RecentActivityKeepsTheNewestEntriesOldestFirst) {
    feedback::ActivityLog log;
    for (int i = 1; i <= 120; ++i) log.info("line " + std::to_string(i));
    // A limit above the number of lines held returns all 120.
    const auto all = recent_activity(log, 500);
    ASSERT_EQ(all.size(), 120u);
    EXPECT_EQ(all.front().line, "line 1");
    EXPECT_EQ(all.back().line, "line 120");
    const auto last = recent_activity(log, 2);
    ASSERT_EQ(last.size(), 2u);
    // With a limit of 2 the newest lines, 119 and 120, are kept, and the older of them still comes
    // first.
    EXPECT_EQ(last.front().line, "line 119");
}

TEST_F(GuiStateStore, SnapshotsAreCopiesAndViewsReadThem) {
    apply_gateway_probe(*shared, outcome(reachable(5), identity("a@x")));
    set_mcp_auth_results(*shared, {mcp("a", McpAuthState::Authenticated), mcp("b", McpAuthState::GatewayUnauthorized)});
    set_desktop_unlisted_mcp(*shared, {"b"});
    const auto copy = snapshot(*shared);
    // Changes the state after the copy was taken; the copy must still have its identity.
    clear_verified_identity(*shared);
    EXPECT_TRUE(copy.verified_identity);

    EXPECT_EQ(verified_identity_view(copy), (payload::VerifiedIdentityPayload{"a@x", "u-1", "t-1", 1900, 1800}));
    EXPECT_FALSE(verified_identity_view(snapshot(*shared)));

    const auto view = mcp_view(copy);
    ASSERT_EQ(view.servers.size(), 2u);
    // Just b was named as unlisted for the desktop, so the mark must be set per server and not for
    // the list.
    EXPECT_FALSE(view.servers[0].desktop_tools_unlisted);
    EXPECT_TRUE(view.servers[0].shows_tools);
    EXPECT_TRUE(view.servers[1].desktop_tools_unlisted);
    EXPECT_TRUE(view.servers[1].needs_sign_in);
    // The unauthorized b decides the tone of the whole view, although a is authenticated.
    EXPECT_EQ(view.tone, payload::Tone::Err);
    EXPECT_FALSE(view.probing);
}

}  // namespace
}  // namespace ostrel::gui::state
