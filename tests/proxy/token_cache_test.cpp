/*
 * Tests the cache that hands out gateway tokens, renews them through a token source and latches
 * when a sign-in is needed. Most tests use the real session source against a fake gateway:
 * AuthRoutes mints tokens numbered gw-1, gw-2 and so on, and a request count shows whether the
 * gateway was asked. The cache reads its time from `now`, which advance() moves by hand, whereas
 * the limit on a source call and the refresh task's period run in real time. The test thread
 * itself drives the runtime, so spawned coroutines make progress only inside run() or run_for().
 */
#include "proxy/token_cache.hpp"

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "net/client_fixture.hpp"
#include "proxy/refresh.hpp"
#include "proxy/token_home.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::AuthAccount;
using testing::AuthRoutes;
using testing::RecordedRequest;
using testing::Response;

constexpr auto kSession = "sess_0896c272-16d3-5f73-8a57-93586ae42d50";
// Used both to replace the exchange's answer and to count the requests that reached it.
constexpr auto kPatPath = "/v1/auth/ostrel/pat";

// The refusal given by a latched cache without a window; one with a window names the GUI instead.
std::string no_jwt() {
    return fmt::format("authentication unavailable: no JWT available — sign in with `{} login`",
                       brand::current().app_slug);
}

// A job running on the test's runtime, cancelled and finished before the runtime goes.
class RunningTask {
public:
    // co_spawn only queues the job, which starts when the test next runs the runtime. The handler
    // keeps its own reference to `ended_`, so it can still write the flag if the destructor gave
    // up waiting.
    RunningTask(testing::AsyncRuntime& runtime, tasks::Job job) : runtime_(runtime) {
        asio::co_spawn(runtime.io, std::move(job),
                       asio::bind_cancellation_slot(stop_.slot(), [ended = ended_](std::exception_ptr,
                                                                                    std::expected<void, std::string>) {
                           *ended = true;
                       }));
    }
    ~RunningTask() {
        // The cancellation is posted so that it is emitted from within the runtime, where the job
        // runs. restart() is needed because an io_context that has stopped runs nothing until it
        // is called.
        asio::post(runtime_.io, [this] { stop_.emit(asio::cancellation_type::all); });
        runtime_.io.restart();
        // Waits for the job to finish, at most 3000 x 10 ms = 30 s, because `stop_` must outlive
        // the coroutine bound to its slot.
        for (int i = 0; i < 3000 && !*ended_; ++i) runtime_.io.run_for(10ms);
    }

private:
    testing::AsyncRuntime& runtime_;
    asio::cancellation_signal stop_;
    std::shared_ptr<bool> ended_ = std::make_shared<bool>(false);
};

class TokenCacheTest : public testing::HttpClientFixture {
protected:
    // The gateway takes the PAT exchange and never answers.
    void hang_pat_exchange() {
        // Replaces the route that was there before; a later AuthRoutes replaces this one in turn,
        // which lets a test go on to a working gateway.
        gateway.route("POST", kPatPath, [](const RecordedRequest&) {
            Response hung;
            hung.fault = testing::Fault::Hang;
            return hung;
        });
    }

    void SetUp() override {
        // The base goes first: the gateway and make_client() belong to it, and the home needs the
        // gateway's address.
        HttpClientFixture::SetUp();
        http = make_client();
        // The PAT is stored with a trailing newline although the gateway expects account.pat
        // without it, so reading has to trim it.
        home.configure(gateway.base_url(), account.pat + "\n");
    }

    // With the session token source unless `source` is given.
    std::shared_ptr<TokenCache> make_cache(steady_clock::duration limit = 10s, TokenSource source = {},
                                           bool window = false) {
        TokenCacheOptions options;
        options.window = window;
        // The lambda copies the pointer, not the time, so advance() moves the clock of caches that
        // already exist.
        options.clock = [now = now] { return *now; };
        // Measured in real time: a test with a hung gateway passes a short limit and never
        // advances `now`.
        options.source_limit = limit;
        options.env = home.env();
        if (!source) source = session_token_source(kSession, http, home.env());
        return std::make_shared<TokenCache>(runtime.executor(), runtime.blocking_executor(), std::move(source),
                                            std::move(options));
    }

    // The token, or the error's text.
    std::string refresh(TokenCache& cache) {
        // The argument is the validity a caller needs, in seconds: a cached token serves only
        // while its age plus 300 is below its lifetime.
        const auto got = runtime.run(cache.refresh(300));
        return got ? got->token : got.error().text();
    }

    // The outcomes (token or error text) of `count` refreshes started at once, as they finish.
    std::vector<std::string> refresh_at_once(TokenCache& cache, std::size_t count) {
        std::vector<std::string> outcomes;
        for (std::size_t i = 0; i < count; ++i) {
            asio::co_spawn(runtime.io, cache.refresh(300), [&](std::exception_ptr, TokenResult got) {
                outcomes.push_back(got ? got->token : got.error().text());
                // The last caller to finish stops the runtime, so run_for() returns early instead
                // of using up its 30 s.
                if (outcomes.size() == count) runtime.io.stop();
            });
        }
        runtime.io.restart();
        runtime.io.run_for(30s);
        return outcomes;
    }

    void advance(steady_clock::duration by) { *now += by; }

    // Counts requests that arrived, including refused and hung ones, whereas minted() counts only
    // the tokens given out.
    std::size_t exchanges() const { return gateway.requests_to(kPatPath).size(); }

    testing::TokenHome home;
    AuthAccount account;
    // Starts from the real time but then moves only through advance(), so ages come out exact
    // however slow the machine is.
    std::shared_ptr<steady_clock::time_point> now = std::make_shared<steady_clock::time_point>(steady_clock::now());
    // A client that only fills the member until SetUp() puts the working one in its place.
    net::HttpClient http = net::HttpClient::unavailable({net::HttpError::Kind::Build, "unset"}, {});
};

TEST_F(TokenCacheTest, ConcurrentCallersShareOneExchange) {
    const AuthRoutes routes(gateway, account);
    const testing::LogCapture capture;
    const auto cache = make_cache();
    constexpr std::size_t kCallers = 16;
    // The first caller performs the exchange and the other fifteen wait for it, hence sixteen
    // times gw-1 from one minted token and one log line.
    const auto tokens = refresh_at_once(*cache, kCallers);
    ASSERT_EQ(tokens.size(), kCallers);
    for (const auto& t : tokens) EXPECT_EQ(t, "gw-1");
    EXPECT_EQ(routes.minted(), 1u);
    EXPECT_EQ(capture.with_message("token cache refresh").size(), 1u);
    // Neither the token nor the PAT may appear in any field of any event logged during the
    // renewal.
    for (const auto& event : capture.events()) {
        for (const auto& [name, value] : event.fields) {
            EXPECT_EQ(value.find("gw-1"), std::string::npos) << event.message;
            EXPECT_EQ(value.find(account.pat), std::string::npos) << event.message;
        }
    }
}

TEST_F(TokenCacheTest, TheDiskIsReadOnlyOnceAVerificationIsFiveSecondsOld) {
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    ASSERT_EQ(refresh(*cache), "gw-1");

    AuthAccount second = account;
    second.pat = "ostrel_pat_replaced";
    const AuthRoutes replaced(gateway, second);  // the gateway now takes the new PAT only
    home.write_pat(second.pat);
    const testing::LogCapture capture;
    // 4999 ms is 4 whole seconds, below the five after which the credentials on disk are looked at
    // again.
    advance(4999ms);
    EXPECT_EQ(refresh(*cache), "gw-1");  // verified 4 whole seconds ago: the disk is not read
    EXPECT_EQ(capture.with_message("token cache hit").size(), 1u);
    EXPECT_EQ(capture.with_message("token cache hit")[0].field("cached_age_secs"), "4");

    // The total is now 5000 ms: the cache reads the disk, finds another PAT, drops its token and
    // renews.
    advance(1ms);
    // The new account numbers its own tokens, so the text is gw-1 once more; only the two minted()
    // counts below tell the tokens apart.
    EXPECT_EQ(refresh(*cache), "gw-1") << "renewed with the new PAT";
    EXPECT_EQ(capture.with_message("credentials changed on disk; discarding cached token").size(), 1u);
    EXPECT_EQ(replaced.minted(), 1u);
    EXPECT_EQ(routes.minted(), 1u);
}

TEST_F(TokenCacheTest, AVerifiedEntryIsReverifiedAndServedWithoutTheSource) {
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    ASSERT_EQ(refresh(*cache), "gw-1");
    // Far past the five seconds, so the disk is read again; the credentials are the same and the
    // entry stays. The age logged is 10 x 60 = 600 s.
    advance(10min);
    const testing::LogCapture capture;
    const auto bearer = runtime.run(cache->bearer(300));
    ASSERT_TRUE(bearer);
    EXPECT_EQ(bearer->token, "gw-1");
    EXPECT_EQ(capture.with_message("token cache hit")[0].field("cached_age_secs"), "600");
    EXPECT_EQ(exchanges(), 1u);
}

TEST_F(TokenCacheTest, ATokenOfThreeHundredSecondsOrLessIsNeverUsable) {
    account.ttl = 300;
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    // A fresh token is returned to the caller that renewed it even though it is already too
    // short-lived to be served from the cache.
    EXPECT_EQ(refresh(*cache), "gw-1");
    // 0 + 300 is not below 300. bearer() reports that and leaves renewing to refresh(): the two
    // tokens minted in this test both come from refresh().
    EXPECT_FALSE(runtime.run(cache->bearer(300)));
    EXPECT_TRUE(runtime.run(cache->bearer(299)));  // 0 s old: 0 + 299 < 300
    EXPECT_EQ(refresh(*cache), "gw-2");
    EXPECT_EQ(routes.minted(), 2u);
}

TEST_F(TokenCacheTest, ARejectionWithinTwoMinutesLatchesAndALaterOneAdvisesARetry) {
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    ASSERT_EQ(refresh(*cache), "gw-1");
    // Exactly two minutes still counts as early: a token refused this soon points to the
    // credentials, so the latch engages and no retry is advised.
    advance(120s);
    EXPECT_FALSE(runtime.run(cache->invalidate("/v1/messages")));
    EXPECT_EQ(cache->latch().message(), "/v1/messages rejected a credential issued 120s ago");
    // Latched and nothing cached: refused at once, without asking the gateway.
    EXPECT_EQ(refresh(*cache), no_jwt());
    EXPECT_EQ(exchanges(), 1u);

    // The rejection emptied the cache, and the latch would refuse a renewal; releasing it lets the
    // next refresh fill the cache again.
    cache->latch().rearm();
    ASSERT_EQ(refresh(*cache), "gw-1");  // the credential cache on disk still holds it
    // The token is now more than 120 s old, so its rejection passes for ordinary ageing: true
    // tells the caller to renew and try again, and the latch stays open.
    advance(120500ms);
    const testing::LogCapture capture;
    EXPECT_TRUE(runtime.run(cache->invalidate("/v1/messages")));
    const auto invalidated = capture.with_message("token cache invalidated (upstream rejected JWT)");
    ASSERT_EQ(invalidated.size(), 1u);
    EXPECT_EQ(invalidated[0].field("endpoint"), "/v1/messages");
    EXPECT_EQ(cache->latch().message(), std::nullopt);
    EXPECT_FALSE(runtime.run(cache->invalidate("/v1/messages")));  // nothing cached any more
    EXPECT_EQ(cache->latch().message(), std::nullopt);
}

TEST_F(TokenCacheTest, OfTwoConcurrentRejectionsOnlyOneDecides) {
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    ASSERT_EQ(refresh(*cache), "gw-1");
    // One second past the two minutes, so that the rejection which finds the entry answers true.
    advance(121s);
    std::vector<bool> answers;
    for (int i = 0; i < 2; ++i)
        asio::co_spawn(runtime.io, cache->invalidate("/v1/ostrel/stream"), [&](std::exception_ptr, bool retry) {
            answers.push_back(retry);
            if (answers.size() == 2) runtime.io.stop();
        });
    runtime.io.restart();
    runtime.io.run_for(30s);
    // The order in which they finish does not matter, so the answers are sorted, false before
    // true, ahead of the comparison.
    std::sort(answers.begin(), answers.end());
    EXPECT_EQ(answers, (std::vector<bool>{false, true}));
}

TEST_F(TokenCacheTest, WhileLatchedAUsableTokenIsStillHandedOut) {
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    ASSERT_EQ(refresh(*cache), "gw-1");
    cache->latch().latch("refused elsewhere");
    // Old enough for the disk to be read again, so the token is served after a full check. The
    // latch bars renewals, not the use of a token that is still good.
    advance(30s);
    EXPECT_EQ(refresh(*cache), "gw-1");
    EXPECT_EQ(exchanges(), 1u);
}

TEST_F(TokenCacheTest, ARefusedPatLatchesAndTheGatewayIsNotAskedAgain) {
    // The home was set up with the earlier PAT, so changing the account here makes the gateway
    // refuse what is on disk.
    account.pat = "ostrel_pat_not_this_one";
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    const testing::LogCapture capture;
    const auto refused = runtime.run(cache->refresh(300));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().requires_sign_in());
    EXPECT_EQ(cache->latch().message(), refused.error().text());
    // The second call is answered by the latch with its own text, no longer the gateway's refusal,
    // and the exchange count stays at one.
    EXPECT_EQ(refresh(*cache), no_jwt());
    EXPECT_EQ(exchanges(), 1u);
    EXPECT_EQ(capture.with_message("token cache latched: sign-in required").size(), 1u);
    for (const auto& event : capture.events())
        for (const auto& [name, value] : event.fields)
            EXPECT_EQ(value.find("ostrel_pat_0123456789abcdef"), std::string::npos) << event.message;

    // A new PAT on disk releases the latch; the gateway accepts it.
    AuthAccount accepted = account;
    accepted.pat = "ostrel_pat_issued_again";
    const AuthRoutes fixed(gateway, accepted);
    // The next refresh notices the changed PAT and releases the latch by itself; no rearm is
    // called.
    home.write_pat(accepted.pat);
    EXPECT_EQ(refresh(*cache), "gw-1");
    EXPECT_EQ(cache->latch().message(), std::nullopt);
}

TEST_F(TokenCacheTest, AServerErrorDefersOnceAndTheRecoveryIsNoted) {
    // A 500 says nothing about the credentials, so the failure counts as transient and must not
    // ask the user to sign in.
    gateway.route("POST", kPatPath, [](const RecordedRequest&) { return Response::json(500, {{"error", "busy"}}); });
    const auto cache = make_cache();
    const testing::LogCapture capture;
    for (int i = 0; i < 3; ++i) {
        const auto failed = runtime.run(cache->refresh(300));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().is_transient()) << failed.error().text();
    }
    EXPECT_EQ(exchanges(), 3u);  // deferring is no latch: every call asks again
    EXPECT_EQ(cache->latch().message(), std::nullopt);
    // The three failures carry the same reason and so give one warning, although each of them
    // reached the gateway.
    EXPECT_EQ(capture.with_message("credential refresh deferred; will retry").size(), 1u);

    const AuthRoutes routes(gateway, account);
    EXPECT_EQ(refresh(*cache), "gw-1");
    EXPECT_EQ(capture.with_message("gateway reachable again; credential renewed without sign-in").size(), 1u);
}

TEST_F(TokenCacheTest, AHungExchangeTimesOutAndLeavesTheLatchAlone) {
    hang_pat_exchange();
    // The source is given 500 ms of real time. The error text names 10s regardless, since it is
    // not built from this limit.
    const auto cache = make_cache(500ms);
    const testing::LogCapture capture;
    EXPECT_EQ(refresh(*cache), "authentication timed out after 10s");
    EXPECT_EQ(cache->latch().message(), std::nullopt);
    // A time-out is neither a deferral nor a refusal: it reaches the caller and leaves no trace in
    // the latch.
    EXPECT_TRUE(capture.with_message("credential refresh deferred; will retry").empty());
    EXPECT_TRUE(capture.with_message("token cache latched: sign-in required").empty());
    // The renewal lock was let go: the next call renews again.
    const AuthRoutes routes(gateway, account);
    EXPECT_EQ(refresh(*cache), "gw-1");
}

// Callers queued behind one renewal get its outcome: one time-out for all of them, one
// exchange at the gateway, never a cancelled run's text, and no latch.
TEST_F(TokenCacheTest, CallersQueuedBehindAHungRenewalShareItsTimeOut) {
    hang_pat_exchange();
    const auto cache = make_cache(500ms);
    const testing::LogCapture capture;
    constexpr std::size_t kCallers = 4;
    // One caller starts the exchange and three wait behind it. If each began its own once the lock
    // was free, the gateway would see four requests and the last caller would wait about 2 s.
    const auto outcomes = refresh_at_once(*cache, kCallers);
    ASSERT_EQ(outcomes.size(), kCallers);
    for (const auto& outcome : outcomes) EXPECT_EQ(outcome, "authentication timed out after 10s");
    EXPECT_EQ(exchanges(), 1u);
    EXPECT_EQ(cache->latch().message(), std::nullopt);
    EXPECT_TRUE(capture.with_message("token cache latched: sign-in required").empty());

    // A caller arriving afterwards renews afresh.
    const AuthRoutes routes(gateway, account);
    EXPECT_EQ(refresh(*cache), "gw-1");
}

TEST_F(TokenCacheTest, TheLatchedTextNamesTheWayToSignIn) {
    account.pat = "ostrel_pat_not_this_one";
    const AuthRoutes routes(gateway, account);
    const auto windowless = make_cache();
    // The first refresh serves only to engage the latch; the text under test comes from the
    // second.
    runtime.run(windowless->refresh(300));
    EXPECT_EQ(refresh(*windowless), no_jwt());
    // A cache has a latch of its own, so this one must be refused by the gateway before it shows
    // its text.
    const auto windowed = make_cache(10s, {}, true);
    runtime.run(windowed->refresh(300));
    EXPECT_EQ(refresh(*windowed), fmt::format("authentication unavailable: no JWT available — sign in via {} GUI",
                                              brand::current().display_name));
}

TEST_F(TokenCacheTest, CredentialsChangedDuringTheRenewalStoreNothing) {
    const AuthRoutes routes(gateway, account);
    // The token comes back from the gateway, and by then another PAT is on disk.
    const auto session = session_token_source(kSession, http, home.env());
    const auto cache = make_cache(10s, [&](std::uint64_t min) -> asio::awaitable<TokenResult> {
        auto got = co_await session(min);
        // Written between the gateway's answer and the cache's storing of it, so the identity
        // taken before the renewal no longer matches the one found afterwards.
        home.write_pat("ostrel_pat_written_meanwhile");
        co_return got;
    });
    EXPECT_EQ(refresh(*cache), "authentication unavailable: credentials changed during token refresh");
    EXPECT_EQ(routes.minted(), 1u);
    // The token was minted but is not kept: stored, it would pass for a token of credentials it
    // was not issued for.
    EXPECT_FALSE(runtime.run(cache->has_entry()));
    EXPECT_EQ(cache->latch().message(), std::nullopt);
}

TEST_F(TokenCacheTest, ResetDropsTheEntryRearmsAndBumpsTheGeneration) {
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    auto resets = cache->subscribe_resets();
    ASSERT_EQ(refresh(*cache), "gw-1");
    cache->latch().latch("refused");
    {
        const testing::LogCapture capture;
        // reset() yields no value, so a small coroutine gives run() one to return. The lambda's
        // captures live in a temporary that lasts until the end of this statement, and run() has
        // finished by then.
        runtime.run([&]() -> asio::awaitable<bool> {
            co_await cache->reset();
            co_return true;
        }());
        EXPECT_EQ(capture.with_message("token cache invalidated (upstream rejected JWT)").size(), 1u);
    }
    EXPECT_FALSE(runtime.run(cache->has_entry()));
    EXPECT_EQ(cache->latch().message(), std::nullopt);
    EXPECT_EQ(cache->reset_generation(), 1u);
    EXPECT_TRUE(resets.has_changed());
    // The change is already there, so changed() returns its generation without waiting. It also
    // marks it as seen, so the later has_changed() speaks for the second reset.
    EXPECT_EQ(runtime.run(resets.changed()), 1u);

    const testing::LogCapture capture;
    runtime.run([&]() -> asio::awaitable<bool> {
        co_await cache->reset();
        co_return true;
    }());
    // With nothing cached there is no invalidation to log, yet the generation still rises and
    // subscribers are told.
    EXPECT_TRUE(capture.with_message("token cache invalidated (upstream rejected JWT)").empty());
    EXPECT_EQ(cache->reset_generation(), 2u);
    EXPECT_TRUE(resets.has_changed());
}

TEST_F(TokenCacheTest, AnUnreadableIdentityDiscardsTheEntryAndFailsTheRenewal) {
    // As root the PAT would stay readable whatever its permissions, so the body runs as an
    // unprivileged user.
    OSTREL_REQUIRE_ROOT();
    home.give_to_nobody();
    testing::run_as_nobody([&] {
        testing::IoRuntime own;
        TokenCacheOptions options;
        options.clock = [now = now] { return *now; };
        options.env = home.env();
        // This source never touches the disk, so the failures below can come only from the cache's
        // own reading of the identity.
        const auto canned = [](std::uint64_t) -> asio::awaitable<TokenResult> {
            co_return auth::HelperOutput{"gw-canned", 3600, {}};
        };
        // No new thread in the forked child: the parent's other threads may have left locks of
        // the allocator held at the fork, which a fresh thread would wait on for ever.
        TokenCache cache(own.executor(), own.executor(), canned, std::move(options));
        const auto stored = own.run(cache.refresh(300));
        ASSERT_TRUE(stored);

        home.pat_readable(false);
        // Makes the last verification five seconds old; before that the cache would serve the
        // token without noticing the unreadable file.
        advance(5s);
        const testing::LogCapture capture;
        EXPECT_FALSE(own.run(cache.bearer(300)));
        const auto warned = capture.with_message("credential identity unreadable; cached token discarded");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_TRUE(warned[0].field("error")->starts_with("authentication unavailable: "));
        EXPECT_FALSE(own.run(cache.has_entry()));

        // The source would still succeed, but a token cannot be tied to credentials that cannot be
        // read, so the renewal fails.
        const auto failed = own.run(cache.refresh(300));
        ASSERT_FALSE(failed);
        EXPECT_TRUE(failed.error().as<ProxyError::CredentialIdentity>()) << failed.error().text();
        EXPECT_EQ(cache.latch().message(), std::nullopt);  // an identity failure never latches
    });
}

TEST_F(TokenCacheTest, TheRefreshTaskRenewsOnlyATokenThatExists) {
    account.ttl = 300;  // never usable: every look renews
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    // Declared after the cache and the routes, so it is destroyed first and the job ends while
    // both still exist.
    const RunningTask task(runtime, refresh::run(cache, 10ms));
    runtime.io.restart();
    // Room for about ten looks; with no entry in the cache none of them may ask the gateway.
    runtime.io.run_for(100ms);
    EXPECT_EQ(routes.minted(), 0u) << "the task never obtains a first token";

    // Puts the first token in; from here on each look finds it too short-lived and renews it.
    ASSERT_EQ(refresh(*cache), "gw-1");
    runtime.io.restart();
    // Ends as soon as two renewals have followed the first token, with a ceiling of 30 s for a
    // slow machine.
    for (int i = 0; i < 3000 && routes.minted() < 3; ++i) runtime.io.run_for(10ms);
    EXPECT_GE(routes.minted(), 3u);

    gateway.route("POST", kPatPath, [](const RecordedRequest&) { return Response::json(500, {{"error", "busy"}}); });
    const testing::LogCapture capture;
    runtime.io.restart();
    // A failed renewal does not end the task; it only leaves a debug line, which the loop waits
    // for.
    for (int i = 0; i < 3000 && capture.with_message("token refresh tick did not renew").empty(); ++i)
        runtime.io.run_for(10ms);
    const auto failed = capture.with_message("token refresh tick did not renew");
    ASSERT_FALSE(failed.empty());
    EXPECT_EQ(failed[0].target, "nimbrel_ostrel::proxy::refresh");
    EXPECT_EQ(failed[0].level, obs::Level::Debug);
}

TEST_F(TokenCacheTest, TheRefreshTasksFirstLookComesOnePeriodAfterItsStart) {
    account.ttl = 300;
    const AuthRoutes routes(gateway, account);
    const auto cache = make_cache();
    ASSERT_EQ(refresh(*cache), "gw-1");
    // The token is never usable, so a look made right at the start would mint a second one within
    // the 200 ms below; with a period of one hour the count stays at one.
    const RunningTask task(runtime, refresh::run(cache, 1h));
    runtime.io.restart();
    runtime.io.run_for(200ms);
    EXPECT_EQ(routes.minted(), 1u);
}

}  // namespace
}  // namespace ostrel::proxy
