// "gateway.probe" through the command table against the test gateway in a scratch HOME: a
// reachable gateway with a personal access token, a stopped one, no credential at all, a
// failing profile, overlapping requests, cancel, a gateway changed while the probe ran, the
// injected clock's latency and the two notifications the outcome settles.
#include "gui/handlers/gateway_probe.hpp"
#include "gui/handlers/sign_in_latch.hpp"

#include <atomic>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "gui/support/page_harness.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;
using payload::GatewayStatus;

// Sends "gateway.probe" as the page would, pumps events until the reply is there, then compares
// the reply with the stored state, logs and notifications. Tests that need a probe to be still
// running hold back the answer to /health. Tests of how an outcome is settled use no network: they
// take the probe slot by hand and dispatch a finished event built by outcome_for. Where a gateway
// runs, it is started before its address is configured, and the probe comes last.
class GatewayProbe : public testing::PageHarness {
protected:
    // A reply that does not come fails the test here and yields a null value, so the caller never
    // dereferences an empty optional.
    J probe_from_page(std::uint64_t id) {
        send(id, "gateway.probe", J::object());
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        return reply(id).value_or(J());
    }

    GatewayStatus status() const { return state::snapshot(app_state()).gateway_status; }
    // The cast lets the const helpers above reach app(), which is not const.
    state::GuiState& app_state() const { return const_cast<GatewayProbe*>(this)->app().state(); }

    // Everything the page was sent, as one text.
    std::string page_text() const {
        // Replies and events are joined, so one search covers both.
        std::string all;
        for (const auto& script : scripts) all += script;
        return all;
    }

    // GET /health answers only once `release` is set; the returned guard sets it, so declared
    // after the gateway it lets the answer go before the gateway stops.
    using HealthHold = std::unique_ptr<std::atomic<bool>, void (*)(std::atomic<bool>*)>;
    static HealthHold hold_health(testing::TestGateway& gateway, std::atomic<bool>& release) {
        // The flag is captured by reference and read while the gateway serves a request, so it is
        // atomic and has to be declared before the gateway to outlive it.
        gateway.route("GET", "/health", [&release](const testing::RecordedRequest&) {
            while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(5));
            return testing::Response{200, {}, "{}"};
        });
        // The pointer frees nothing; its deleter just sets the flag. That also happens when a
        // failed ASSERT leaves the test early, where a handler still looping could otherwise never
        // answer.
        return HealthHold(&release, [](std::atomic<bool>* flag) { *flag = true; });
    }

    // Builds what a finished probe would report. The fixed time lets a test recognise the stamp in
    // the state, and the catalog is a failure, so these outcomes bring no profile data.
    static state::GatewayProbeOutcome outcome_for(std::string gateway, GatewayStatus status,
                                                  std::optional<state::VerifiedIdentity> identity = std::nullopt) {
        state::GatewayProbeOutcome outcome;
        outcome.gateway_url = std::move(gateway);
        outcome.status = std::move(status);
        outcome.identity = std::move(identity);
        outcome.probed_at_unix = 1'700'000'000;
        outcome.catalog = std::unexpected(std::string("not fetched"));
        return outcome;
    }
};

TEST_F(GatewayProbe, AReachableGatewayWithAPatAnswersTheIdentityOfTheMintedTokenAndLeaksNoSecret) {
    testing::TestGateway gateway;
    testing::AuthAccount account;
    account.pat = "ostrel_pat_canary0123456789ab";
    account.user = "user-canary";
    const testing::AuthRoutes auth(gateway, account);
    testing::add_identity_routes(gateway);
    gateway.start();
    configure_gateway(gateway.base_url(), account.pat);
    // Capturing starts after the gateway is configured, so the log checks below cover the probe
    // and not the setup.
    const testing::LogCapture capture;

    const auto answer = probe_from_page(1);
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    const auto& value = answer.at("value");
    std::vector<std::string> keys;
    for (const auto& [key, _] : value.items()) keys.push_back(key);
    // Compares the complete list, so an added, missing or reordered key fails too.
    EXPECT_EQ(keys, (std::vector<std::string>{"state", "latencyMs", "identity"}));
    EXPECT_EQ(value.at("state"), "reachable");
    // The user id comes from the test account. Fields without a value are present as null instead
    // of being left out.
    EXPECT_EQ(value.at("identity"),
              (J{{"email", nullptr}, {"user_id", "user-canary"}, {"tenant_id", nullptr}, {"exp_unix", nullptr}}));
    // One minted token serves the whole probe, the identity as well as the catalog.
    EXPECT_EQ(auth.minted(), 1u);

    const auto stored = state::snapshot(app().state());
    EXPECT_TRUE(stored.gateway_status.reachable());
    ASSERT_TRUE(stored.verified_identity);
    EXPECT_EQ(stored.verified_identity->user_id, "user-canary");
    EXPECT_TRUE(stored.catalog.has_result);
    EXPECT_FALSE(stored.credential_error);
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::GatewayProbe));
    // These are lower bounds, so further change events or publications do not break the test.
    EXPECT_GE(page_events("gateway.changed").size(), 2u);
    EXPECT_GE(publications, 1);

    // Each string is looked for in the page scripts, in log messages and their fields, and in the
    // activity lines.
    for (const auto& secret : std::vector<std::string>{account.pat, "gw-1"}) {
        EXPECT_EQ(page_text().find(secret), std::string::npos) << secret;
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.message.find(secret), std::string::npos) << secret;
            for (const auto& [name, shown] : event.fields) EXPECT_EQ(shown.find(secret), std::string::npos) << name;
        }
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << secret;
    }
}

TEST_F(GatewayProbe, AStoppedGatewayAnswersUnreachableWithoutAnErrorEventButATimerProbePushesOne) {
    std::string silent;
    {
        // Starting a gateway and dropping it again yields a well-formed address at which this
        // gateway no longer answers.
        testing::TestGateway gone;
        gone.start();
        silent = gone.base_url();
    }
    configure_gateway(silent, "ostrel_pat_0123456789abcdef");
    const auto answer = probe_from_page(1);
    ASSERT_FALSE(answer.at("ok").get<bool>()) << answer.dump();
    const auto& error = answer.at("error");
    EXPECT_EQ(error.at("scope"), "gateway");
    EXPECT_EQ(error.at("code"), "unreachable");
    // Kept in a local because get_if returns a pointer into it; a pointer into the temporary from
    // status() would dangle.
    const auto now = status();
    const auto* down = std::get_if<GatewayStatus::Unreachable>(&now.value);
    ASSERT_NE(down, nullptr);
    EXPECT_EQ(error.at("message"), down->reason);
    EXPECT_FALSE(state::snapshot(app().state()).catalog.has_result);
    // The page asked for this probe and got the failure as its reply, so no error event is added.
    EXPECT_TRUE(page_events("error").empty());

    // This request carries no reply target, so the failure has no reply to travel in and is pushed
    // as an error event.
    dispatch::gui_dispatch(app(), UiEvent{e::GatewayProbeRequested{}});
    ASSERT_TRUE(deliver_until([&] { return !page_events("error").empty(); }));
    EXPECT_EQ(page_events("error").front().payload.at("code"), "unreachable");
}

TEST_F(GatewayProbe, NoCredentialRemovesTheCacheFileAndLeavesTheCatalogSignedOut) {
    testing::TestGateway gateway;
    const testing::AuthRoutes auth(gateway);
    testing::add_identity_routes(gateway);
    gateway.start();
    configure_gateway(gateway.base_url());
    const auto cache = *ostrel::auth::cache::cache_path();
    std::filesystem::create_directories(cache.parent_path());
    // The file has to exist beforehand, or its absence after the probe would prove nothing.
    testing::write_file(cache, "{}");

    const auto answer = probe_from_page(1);
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    // Being signed out is not a failure: the gateway still counts as reachable, and the identity
    // is null.
    EXPECT_EQ(answer.at("value").at("identity"), J(nullptr));
    EXPECT_FALSE(std::filesystem::exists(cache));
    const auto stored = state::snapshot(app().state());
    EXPECT_FALSE(stored.verified_identity);
    EXPECT_FALSE(stored.catalog.has_result);
    EXPECT_EQ(auth.minted(), 0u);
}

TEST_F(GatewayProbe, AFailingProfileOnlyLeavesTheCatalogWithoutAResult) {
    testing::TestGateway gateway;
    testing::AuthAccount account;
    account.user = "user-7";
    const testing::AuthRoutes auth(gateway, account);
    // Only the profile route fails. The identity does not depend on it, so the probe still
    // succeeds and just the catalog stays empty.
    gateway.route("GET", "/v1/ostrel/profile", [](const testing::RecordedRequest&) {
        return testing::Response{500, {}, R"({"error":"broken"})"};
    });
    gateway.start();
    configure_gateway(gateway.base_url(), account.pat);
    const auto answer = probe_from_page(1);
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    EXPECT_EQ(answer.at("value").at("identity").at("user_id"), "user-7");
    const auto stored = state::snapshot(app().state());
    EXPECT_TRUE(stored.gateway_status.reachable());
    EXPECT_FALSE(stored.catalog.has_result);
}

TEST_F(GatewayProbe, ASecondRequestWhileOneRunsIsAnsweredInFlight) {
    std::atomic<bool> release = false;
    testing::TestGateway gateway;
    // With /health held back the first probe cannot finish, so the overlap does not depend on
    // timing.
    const auto held = hold_health(gateway, release);
    gateway.start();
    configure_gateway(gateway.base_url());
    send(1, "gateway.probe", J::object());
    deliver();
    EXPECT_TRUE(status().probing());
    send(2, "gateway.probe", J::object());
    deliver();
    // The second request is answered at once and starts no probe of its own; the first keeps its
    // own reply.
    EXPECT_EQ(reply(2), (J{{"ok", true}, {"value", {{"inFlight", true}}}}));
    // Has to come before the wait below, since the first reply cannot arrive while the health
    // answer is held.
    release = true;
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_EQ(reply(1)->at("value").at("state"), "reachable");
}

TEST_F(GatewayProbe, CancelEndsTheProbeAndRestoresThePreviousStatus) {
    std::atomic<bool> release = false;
    testing::TestGateway gateway;
    const auto held = hold_health(gateway, release);
    gateway.start();
    configure_gateway(gateway.base_url());
    const auto before = status();
    // Baseline for the check at the end. status() has already called app(), so the app's own share
    // of the context is counted in.
    const auto holders = context.use_count();
    send(1, "gateway.probe", J::object());
    deliver();
    ASSERT_TRUE(status().probing());
    send(2, "cancel", J{{"scope", "gateway-probe"}});
    // The flag is still unset, so this reply comes from the cancel and not from the gateway's
    // answer.
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_EQ(reply(1), (J{{"ok", true}, {"value", {{"state", "cancelled"}}}}));
    EXPECT_EQ(status(), before);
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::GatewayProbe));

    // The cancelled probe abandoned its request: it lets go of the context while the gateway
    // still holds the answer back.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The reply can arrive before the job has let go of the context, so the count is polled. The
    // time limit turns a context that is never released into a failed check instead of a hang.
    while (context.use_count() > holders && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(context.use_count(), holders);
}

TEST_F(GatewayProbe, AProbeRunningWhenTheAppGoesIsCancelledAndAwaited) {
    std::atomic<bool> release = false;
    testing::TestGateway gateway;
    const auto held = hold_health(gateway, release);
    gateway.start();
    configure_gateway(gateway.base_url());
    (void)app();
    const auto holders = context.use_count();
    send(1, "gateway.probe", J::object());
    deliver();
    ASSERT_TRUE(status().probing());
    // Shows that the running probe does hold the context; without this the last check could pass
    // for no reason.
    EXPECT_GT(context.use_count(), holders);
    // A new run drops the old app: its job has ended, not merely been told to.
    restart_app();
    // Checked at once, with no polling as in the cancel test, because the restart itself must have
    // waited for the job.
    EXPECT_EQ(context.use_count(), holders);
}

TEST_F(GatewayProbe, AnOutcomeForAnotherGatewayIsDiscardedAndTheStatusRestored) {
    testing::TestGateway gateway;
    gateway.start();
    configure_gateway(gateway.base_url());
    const testing::LogCapture capture;
    const auto before = status();
    // Sets up by hand what a running probe leaves in the state: a probing status here and a taken
    // slot on the next line. The status to be restored was read before this.
    state::mark_gateway_probing(app().state());
    (void)state::start_in_flight(app().state(), state::InFlightKind::GatewayProbe);
    app().note_mount(kPageMount);
    // The outcome says reachable, but its address differs from the configured one, so neither its
    // status nor its latency may be stored.
    dispatch::gui_dispatch(
        app(), UiEvent{e::GatewayProbeFinished{outcome_for("https://old.example.test", GatewayStatus{GatewayStatus::Reachable{5}}),
                                               ReplyTarget{kPageMount, 4}}});
    EXPECT_EQ(reply(4), (J{{"ok", true}, {"value", {{"state", "superseded"}}}}));
    EXPECT_EQ(status(), before);
    // Stamped all the same, so the timer does not ask again at once.
    EXPECT_EQ(state::snapshot(app().state()).last_probe_at_unix, 1'700'000'000);
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::GatewayProbe));
    const auto lines = capture.with_message("gateway probe outcome discarded: gateway changed while it ran");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].field("probed"), "https://old.example.test");
    EXPECT_EQ(lines[0].field("current"), gateway.base_url());
}

TEST_F(GatewayProbe, TheLatencyIsTakenOnTheInjectedClock) {
    testing::TestGateway gateway;
    gateway.start();
    configure_gateway(gateway.base_url());
    auto reads = std::make_shared<std::atomic<int>>(0);
    const auto start = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
    handlers::gateway_probe::start_probe(app(), std::nullopt, [reads, start] {
        // The first reading gives the start and each later one 1500 ms more, so the latency is
        // 1500 however often the clock is read after that. The counter is shared so that copies of
        // the clock count together.
        return start + (reads->fetch_add(1) == 0 ? std::chrono::nanoseconds(0) : std::chrono::milliseconds(1500));
    });
    ASSERT_TRUE(deliver_until([&] { return status().reachable(); }));
    EXPECT_EQ(std::get<GatewayStatus::Reachable>(status().value).latency_ms, 1500u);

    using handlers::gateway_probe::latency_ms;
    // Fractions are dropped, not rounded: 999,999 ns is 0 ms, and 2 s plus 7,999,999 ns is 2007
    // ms.
    EXPECT_EQ(latency_ms(std::chrono::nanoseconds(999'999)), 0u);
    EXPECT_EQ(latency_ms(std::chrono::seconds(2) + std::chrono::nanoseconds(7'999'999)), 2007u);
    // The largest nanosecond count, 9,223,372,036,854,775,807, divided by a million still fits the
    // result.
    EXPECT_EQ(latency_ms(std::chrono::nanoseconds::max()), 9'223'372'036'854u);
}

TEST_F(GatewayProbe, TheUnreachableNoticeWaitsForAFirstSyncAndShowsOncePerOutage) {
    configure_gateway("https://gateway.example.test");
    // Read back from the state so the outcomes carry exactly the current address; otherwise they
    // would be discarded as belonging to another gateway.
    const auto url = state::snapshot(app().state()).gateway_url;
    // Takes the slot first, as a real probe would, then delivers the outcome without a reply
    // target.
    const auto finish = [&](GatewayStatus status) {
        (void)state::start_in_flight(app().state(), state::InFlightKind::GatewayProbe);
        dispatch::gui_dispatch(app(), UiEvent{e::GatewayProbeFinished{outcome_for(url, std::move(status)), std::nullopt}});
    };
    const GatewayStatus down{GatewayStatus::Unreachable{"connection refused"}};
    // No sync has succeeded yet, so this outage stays silent. It does not use up the notice
    // either: the next one, after the summary is set, still shows.
    finish(down);
    EXPECT_TRUE(toolkit.notifications.empty());

    app().state().write([](state::GuiState::Locked& l) { l.state.last_sync_summary = "synced"; });
    finish(down);
    // The same outage goes on, so the second failure adds nothing.
    finish(down);
    const auto name = std::string(brand::current().display_name);
    const auto expected = fmt::format("{} cannot reach the gateway | Agent traffic is ungoverned until it comes back: connection refused", name);
    EXPECT_EQ(toolkit.notifications, std::vector<std::string>{expected});
    // A reachable outcome ends the outage, so the next failure is a new one and notifies again.
    finish(GatewayStatus{GatewayStatus::Reachable{3}});
    finish(down);
    EXPECT_EQ(toolkit.notifications, (std::vector<std::string>{expected, expected}));
}

TEST_F(GatewayProbe, TheExpiryNoticeShowsInsideADayWithoutAPat) {
    configure_gateway("https://gateway.example.test");
    const auto url = state::snapshot(app().state()).gateway_url;
    const auto now = static_cast<std::int64_t>(feedback::unix_now().seconds);
    // The argument is the number of seconds left until the session expires; a negative one means
    // it already has.
    const auto finish = [&](std::int64_t left) {
        state::VerifiedIdentity identity;
        identity.user_id = "user-7";
        // A minute of slack either way keeps the edge cases on their side of the line.
        identity.exp_unix = now + left;
        (void)state::start_in_flight(app().state(), state::InFlightKind::GatewayProbe);
        dispatch::gui_dispatch(app(), UiEvent{e::GatewayProbeFinished{
                                          outcome_for(url, GatewayStatus{GatewayStatus::Reachable{3}}, identity), std::nullopt}});
    };
    const auto name = std::string(brand::current().display_name);
    const auto expected = fmt::format(
        "{} session expires soon | Sign in again from the account menu to keep syncing without interruption.", name);
    // 86,340 seconds are left, just under a day, so the notice shows. The repeat on the next line
    // adds none.
    finish(86'400 - 60);
    finish(86'400 - 60);
    EXPECT_EQ(toolkit.notifications, std::vector<std::string>{expected});
    // With 86,461 seconds left the session is outside the day again, which makes a new notice
    // possible. The next call, five seconds past expiry, then shows it, so an expired session
    // counts as inside the day.
    finish(86'401 + 60);
    finish(-5);
    EXPECT_EQ(toolkit.notifications, (std::vector<std::string>{expected, expected}));

    app().state().write([](state::GuiState::Locked& l) { l.state.pat_present = true; });
    // Moves out of the day once more first, so the silence at ten seconds left is due to the
    // access token and not to a notice already shown.
    finish(86'401 + 60);
    finish(10);
    EXPECT_EQ(toolkit.notifications.size(), 2u);
}

TEST_F(GatewayProbe, WithoutAServingProxyTheLatchReadsAsNotHeld) {
    // No proxy is started here, so there is no latch state to point to, and the check below has to
    // read null as not held.
    EXPECT_EQ(handlers::auth::sign_in_latch_state(*context), nullptr);
    EXPECT_FALSE(handlers::auth::sign_in_latched(*context));
}

}  // namespace
}  // namespace ostrel::gui
