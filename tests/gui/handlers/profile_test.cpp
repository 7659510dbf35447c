// "profile.fetch" against the test gateway in a scratch HOME: signed out, the 30-second edge of
// the cached token on an injected clock, the whole view, whoami failing, and the failures that
// answer an error (usage, profile, an unreadable credential cache).
#include "gui/handlers/profile.hpp"

#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "gateway/identity/endpoints.hpp"
#include "gui/support/page_harness.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/log_capture.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using J = json::Value;
using ProfileClock = ostrel::auth::cache::Clock;

// Cached as the gateway token, so the tests can both recognise it in request headers and search
// for it where it must not appear.
constexpr std::string_view kProfileBearer = "profile-bearer-canary-0123456789";

// The gateway is not a member: each test that needs one builds its own, which lets it change
// routes before calling start().
class ProfileFetchHandler : public testing::PageHarness {
protected:
    // The lifetime counts from stored_at. The default is evaluated at each call, so a token cached
    // without it starts its lifetime at that moment.
    static void cache_token(std::uint64_t ttl, ProfileClock::time_point stored_at = ProfileClock::now()) {
        cache_gateway_token(std::string(kProfileBearer), ttl, stored_at);
    }

    // If no reply arrives, the failure is recorded and a null value is returned, so the empty
    // optional is not read.
    J fetch_from_page(std::uint64_t id) {
        send(id, "profile.fetch", J::object());
        EXPECT_TRUE(deliver_until([&] { return reply(id).has_value(); }));
        return reply(id).value_or(J());
    }

    // What the snapshot says of the signed-in user before the request.
    void remember_identity() {
        // Written straight into the state, with no sign-in. The identity values differ from those
        // whoami gives, so a view shows which source each field came from. The token length of 812
        // and lifetime of 2400 match neither the 32-character bearer nor the 3600 seconds it is
        // cached for, so they can come from the snapshot alone.
        app().state().write([](state::GuiState::Locked& l) {
            state::VerifiedIdentity identity;
            identity.email = "ada@snapshot.test";
            identity.user_id = "user-snapshot";
            identity.tenant_id = "tenant-snapshot";
            identity.exp_unix = 1'800'000'000;
            identity.verified_at_unix = 1'700'000'100;
            l.state.verified_identity = identity;
            l.state.cached_token = payload::CachedTokenPayload{.ttl_seconds = 2400, .length = 812};
        });
    }

    static void expect_error(const J& answer, const std::string& prefix) {
        // A fatal assertion in a helper leaves just the helper; the calling test carries on
        // afterwards.
        ASSERT_FALSE(answer.at("ok").get<bool>()) << answer.dump();
        const auto& error = answer.at("error");
        EXPECT_EQ(error.at("scope"), "identity");
        EXPECT_EQ(error.at("code"), "internal");
        // Callers may pass just the start of the message, since the rest can depend on the system,
        // as with an unreadable cache.
        EXPECT_TRUE(error.at("message").get<std::string>().starts_with(prefix)) << error.dump();
        EXPECT_FALSE(error.contains("detail"));
    }

    std::string page_text() const {
        std::string all;
        for (const auto& script : scripts) all += script;
        return all;
    }

    std::vector<testing::RecordedRequest> whoami_requests(const testing::TestGateway& gateway) const {
        return gateway.requests_to(gateway::identity::whoami_path());
    }
};

TEST_F(ProfileFetchHandler, SignedOutIsAnsweredQuietlyWithoutAnyRequest) {
    testing::TestGateway gateway;
    testing::add_identity_routes(gateway);
    gateway.start();
    // A gateway is configured but no token is cached, which is what makes this the signed-out
    // case.
    configure_signed_gateway(gateway.base_url());
    const testing::LogCapture capture;

    const auto answer = fetch_from_page(1);
    // Signed out still counts as an error in the reply. The quiet part is checked below: no error
    // event, no activity line, and a "skipped" log entry in place of "failed".
    EXPECT_EQ(answer, emit::reply_payload(std::unexpected(
                          OstrelError::of(ErrorScope::Identity, ErrorCode::Internal, "not authenticated"))));
    EXPECT_TRUE(page_events("error").empty());
    for (const auto& line : activity_lines()) EXPECT_FALSE(line.starts_with("profile fetch")) << line;
    EXPECT_EQ(capture.with_message("profile fetch skipped: not authenticated yet").size(), 1u);
    EXPECT_TRUE(capture.with_message("profile fetch failed").empty());

    // Asked without a page to answer: nothing reaches the page at all.
    scripts.clear();
    dispatch::gui_dispatch(app(), UiEvent{e::ProfileFetchRequested{}});
    // With no reply to wait for, the log entry is the sign that the job has finished. The count is
    // 2 because the same capture already holds the entry from the first request.
    ASSERT_TRUE(deliver_until(
        [&] { return capture.with_message("profile fetch skipped: not authenticated yet").size() == 2; }));
    EXPECT_TRUE(scripts.empty());
    // Covers both requests: without a token the job must stop before it contacts the gateway.
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(ProfileFetchHandler, ATokenWithThirtySecondsLeftCountsAsSignedOutAndOneWithThirtyOneIsUsed) {
    testing::TestGateway gateway;
    testing::add_identity_routes(gateway);
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    // Stored an hour ahead of the real clock, so the profile's own cache lookup finds it fresh
    // and only the job's injected clock sits on the edge.
    const auto stored_at = ProfileClock::now() + std::chrono::hours(1);
    // With 31 seconds of life, a clock one second past stored_at leaves 30 and the token is
    // refused, while a clock at stored_at leaves 31 and it is used.
    cache_token(31, stored_at);
    // start_fetch is called directly to pass it a clock, so the page's mount is noted by hand.
    app().note_mount(kPageMount);

    handlers::profile::start_fetch(app(), ReplyTarget{kPageMount, 1}, [stored_at] { return stored_at + std::chrono::seconds(1); });
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    expect_error(*reply(1), "not authenticated");
    // Has to be checked before the second fetch, which does send requests.
    EXPECT_TRUE(gateway.requests().empty());

    handlers::profile::start_fetch(app(), ReplyTarget{kPageMount, 2}, [stored_at] { return stored_at; });
    ASSERT_TRUE(deliver_until([&] { return reply(2).has_value(); }));
    ASSERT_TRUE(reply(2)->at("ok").get<bool>()) << reply(2)->dump();
    const auto bearer = "Bearer " + std::string(kProfileBearer);
    ASSERT_EQ(whoami_requests(gateway).size(), 1u);
    EXPECT_EQ(whoami_requests(gateway)[0].headers.get("authorization"), bearer);
    ASSERT_EQ(gateway.requests_to("/v1/ostrel/profile/usage").size(), 1u);
    // The usage request must carry the same cached token as whoami.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile/usage")[0].headers.get("authorization"), bearer);
}

TEST_F(ProfileFetchHandler, TheViewJoinsWhoamiTheSnapshotTheProfileAndTheUsageAndChangesNothing) {
    testing::TestGateway gateway;
    testing::IdentityAnswers answers;
    // "team" is not one of the view's own identity fields, so it must turn up under "extra" and
    // not be lost.
    answers.whoami = {{"user_id", "user-7"},        {"tenant_id", "tenant-1"}, {"email", "ada@example.test"},
                      {"display_name", "Ada"},      {"provider", "okta"},      {"roles", {"member", "admin"}},
                      {"team", "core"}};
    testing::add_identity_routes(gateway, answers);
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    cache_token(3600);
    remember_identity();
    // The count before the fetch, compared afterwards to show that reading the profile publishes
    // no state.
    const auto published = publications;
    const testing::LogCapture capture;

    const auto answer = fetch_from_page(1);
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    const auto& view = answer.at("value");
    std::vector<std::string> keys;
    for (const auto& [key, _] : view.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"gateway", "identity", "ostrel_profile", "usage"}));
    EXPECT_EQ(view.at("gateway"), gateway.base_url());
    // Where both sources have a value, whoami wins: the email, user and tenant are its own. The
    // expiry, verification time, token length and token lifetime come from the snapshot.
    EXPECT_EQ(view.at("identity").dump(),
              J({{"email", "ada@example.test"},
                 {"user_id", "user-7"},
                 {"tenant_id", "tenant-1"},
                 {"display_name", "Ada"},
                 {"provider", "okta"},
                 {"roles", {"member", "admin"}},
                 {"exp_unix", 1'800'000'000},
                 {"verified_at_unix", 1'700'000'100},
                 {"token_length", 812},
                 {"token_ttl_seconds", 2400},
                 {"extra", {{"team", "core"}}}})
                  .dump());
    EXPECT_EQ(view.at("ostrel_profile").at("inference_gateway_base_url"), "https://inference.example.test");
    EXPECT_EQ(view.at("ostrel_profile").at("models"), J({"model-a"}));
    EXPECT_EQ(view.at("usage").at("d1").at("requests"), 3);
    EXPECT_EQ(view.at("usage").at("d30").at("cost_microdollars"), 120000);

    // The answer goes to the asking page only: no event, no publication.
    EXPECT_TRUE(page_events().empty());
    EXPECT_EQ(publications, published);
    // The view reports the token's length and lifetime, but the token itself must not reach the
    // page or the log.
    EXPECT_EQ(page_text().find(kProfileBearer), std::string::npos);
    for (const auto& event : capture.events()) {
        EXPECT_EQ(event.message.find(kProfileBearer), std::string::npos);
        for (const auto& [name, shown] : event.fields) EXPECT_EQ(shown.find(kProfileBearer), std::string::npos) << name;
    }
}

TEST_F(ProfileFetchHandler, AFailingWhoamiLeavesTheSnapshotIdentity) {
    testing::TestGateway gateway;
    testing::add_identity_routes(gateway);
    // Both whoami paths are made to fail, so neither can answer in place of the other. They are
    // set after the standard routes, whose answers they replace.
    for (const auto* path : {"/v1/ostrel/whoami", "/api/public/ostrel/whoami"})
        gateway.route("GET", path, [](const testing::RecordedRequest&) {
            return testing::Response::json(503, {{"message", "identity store down"}});
        });
    gateway.start();
    configure_signed_gateway(gateway.base_url());
    cache_token(3600);
    remember_identity();
    const testing::LogCapture capture;

    const auto answer = fetch_from_page(1);
    ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
    // Whoami failing does not fail the fetch. Email, user and tenant fall back to the snapshot,
    // and what just whoami could supply is null or empty.
    EXPECT_EQ(answer.at("value").at("identity").dump(),
              J({{"email", "ada@snapshot.test"},
                 {"user_id", "user-snapshot"},
                 {"tenant_id", "tenant-snapshot"},
                 {"display_name", nullptr},
                 {"provider", nullptr},
                 {"roles", J::array()},
                 {"exp_unix", 1'800'000'000},
                 {"verified_at_unix", 1'700'000'100},
                 {"token_length", 812},
                 {"token_ttl_seconds", 2400},
                 {"extra", J::object()}})
                  .dump());
    // The answer looks like a success, so this log entry is where the cause can be found. It must
    // carry the gateway's own message.
    const auto warned = capture.with_message("whoami enrichment failed; falling back to snapshot identity");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_NE(warned[0].field("error").value_or("").find("identity store down"), std::string::npos);
}

TEST_F(ProfileFetchHandler, WithoutWhoamiOrSnapshotEveryIdentityFieldIsEmpty) {
    // Called directly with a default state and no whoami answer, so no gateway or job is involved.
    const auto identity = handlers::profile::profile_identity(state::AppState{}, std::nullopt);
    // Missing values are present as null, with an empty list for roles and an empty object for
    // extra, so a reader of the view finds the same keys whatever is known.
    EXPECT_EQ(J(identity).dump(), J({{"email", nullptr},
                                     {"user_id", nullptr},
                                     {"tenant_id", nullptr},
                                     {"display_name", nullptr},
                                     {"provider", nullptr},
                                     {"roles", J::array()},
                                     {"exp_unix", nullptr},
                                     {"verified_at_unix", nullptr},
                                     {"token_length", nullptr},
                                     {"token_ttl_seconds", nullptr},
                                     {"extra", J::object()}})
                                      .dump());
}

TEST_F(ProfileFetchHandler, AFailingUsageProfileOrCredentialCacheAnswersAnErrorWithAnActivityLine) {
    enum class Breaks { Usage, Profile, CredentialCache };
    // The prefixes show which step failed. A usage failure has "gateway: " in front of the status
    // text, while a profile failure starts with the status text itself.
    const std::pair<Breaks, std::string> cases[] = {
        {Breaks::Usage, "gateway: gateway returned status 500 from profile_usage: usage store down"},
        {Breaks::Profile, "gateway returned status 500 from profile: profile store down"},
        {Breaks::CredentialCache, "profile: credential cache: "},
    };
    std::uint64_t id = 0;
    for (const auto& [breaks, prefix] : cases) {
        SCOPED_TRACE(prefix);
        // A new gateway for each case, so a route broken for one case is not still broken in the
        // next.
        testing::TestGateway gateway;
        testing::add_identity_routes(gateway);
        if (breaks == Breaks::Usage)
            gateway.route("GET", "/v1/ostrel/profile/usage", [](const testing::RecordedRequest&) {
                return testing::Response::json(500, {{"message", "usage store down"}});
            });
        if (breaks == Breaks::Profile)
            gateway.route("GET", "/v1/ostrel/profile", [](const testing::RecordedRequest&) {
                return testing::Response::json(500, {{"message", "profile store down"}});
            });
        gateway.start();
        configure_signed_gateway(gateway.base_url());
        const auto cache = *ostrel::auth::cache::cache_path();
        // Removes what an earlier case left, whether a token file or a folder, so that each case
        // sets up its own cache.
        std::filesystem::remove_all(cache);
        // A folder at the cache's path makes the cache present but unreadable. Simply leaving the
        // file out would be the signed-out case, which gives a different answer.
        if (breaks == Breaks::CredentialCache) std::filesystem::create_directories(cache);
        else cache_token(3600);
        // Scripts pile up over the loop; clearing them makes the count of one error event below
        // apply to this case alone.
        scripts.clear();
        const testing::LogCapture capture;

        const auto answer = fetch_from_page(++id);
        expect_error(answer, prefix);
        const auto message = answer.at("error").at("message").get<std::string>();
        const auto errors = page_events("error");
        ASSERT_EQ(errors.size(), 1u);
        // The event and the reply must carry the same error object, and the activity line and the
        // log entry below repeat its message word for word.
        EXPECT_EQ(errors[0].payload, answer.at("error"));
        EXPECT_EQ(activity_lines().back(), "profile fetch failed: " + message);
        const auto logged = capture.with_message("profile fetch failed");
        ASSERT_EQ(logged.size(), 1u);
        EXPECT_EQ(logged[0].field("error"), message);
        std::filesystem::remove_all(cache);
    }
}

}  // namespace
}  // namespace ostrel::gui
