/*
 * Exercises the latch that records why a sign-in is needed and holds that reason until something
 * releases it. Each test gets a fresh credential directory in `home`, engages the latch with a
 * reason, changes the disk or calls rearm(), and then asks is_latched(), which compares the
 * present credentials with those found at engagement. Subscriptions show what the latch publishes
 * and LogCapture what it logs. Where a test looks at a release alone, it subscribes and starts
 * capturing after the latch is engaged.
 */
#include "proxy/sign_in_latch.hpp"

#include <gtest/gtest.h>

#include "proxy/token_home.hpp"
#include "support/log_capture.hpp"

namespace ostrel::proxy {
namespace {

constexpr auto kGateway = "https://gw.example";

class SignInLatchTest : public ::testing::Test {
protected:
    // Each test starts with a readable PAT on disk, which gives the latch an identity to remember
    // when it engages.
    void SetUp() override { home.configure(kGateway, "ostrel_pat_first"); }

    testing::TokenHome home;
};

TEST_F(SignInLatchTest, TheFirstReasonStaysAndIsLoggedOnce) {
    SignInLatch latch(home.env());
    // Subscribed before the latch engages, so the engagement itself counts as an unseen change.
    auto sub = latch.subscribe();
    const testing::LogCapture capture;
    latch.latch("/v1/messages rejected a credential issued 3s ago");
    // Ignored altogether: the message, the published value and the single warning below all keep
    // the first reason.
    latch.latch("second reason");

    EXPECT_EQ(latch.message(), "/v1/messages rejected a credential issued 3s ago");
    const auto warned = capture.with_message("token cache latched: sign-in required");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].target, "nimbrel_ostrel::proxy::sign_in_latch");
    EXPECT_EQ(warned[0].field("reason"), "/v1/messages rejected a credential issued 3s ago");
    EXPECT_TRUE(sub.has_changed());
    EXPECT_EQ(sub.current(), "/v1/messages rejected a credential issued 3s ago");
    // The same credentials on disk keep it engaged.
    EXPECT_TRUE(latch.is_latched());
}

TEST_F(SignInLatchTest, ANewPatOnDiskReleasesIt) {
    SignInLatch latch(home.env());
    latch.latch("refused");
    auto sub = latch.subscribe();
    const testing::LogCapture capture;
    home.write_pat("ostrel_pat_second");

    // The write touched only the file; this call notices the new identity, releases the latch and
    // logs, which is why the captured lines are counted after it.
    EXPECT_FALSE(latch.is_latched());
    EXPECT_EQ(capture.with_message("credentials changed on disk; sign-in latch released").size(), 1u);
    EXPECT_EQ(capture.with_message("token cache re-armed").size(), 1u);
    EXPECT_EQ(latch.message(), std::nullopt);
    EXPECT_TRUE(sub.has_changed());
    EXPECT_FALSE(latch.is_latched());
}

// A `login` in another process, even with the same PAT, releases a latch engaged before it;
// one noted before the latch engaged does not.
TEST_F(SignInLatchTest, ASignInNotedSinceItEngagedReleasesIt) {
    // Noted before the latch engages, so it belongs to the state the latch starts from and must
    // not release it.
    ASSERT_TRUE(note_sign_in(home.env()));
    SignInLatch latch(home.env());
    latch.latch("refused");
    EXPECT_TRUE(latch.is_latched());
    const testing::LogCapture capture;
    // With an unchanged PAT the identity comparison finds nothing new, so the release below can
    // come only from the noted sign-in, as its log line confirms.
    home.write_pat("ostrel_pat_first");  // the same credentials again

    ASSERT_TRUE(note_sign_in(home.env()));
    EXPECT_FALSE(latch.is_latched());
    EXPECT_EQ(capture.with_message("sign-in noted; sign-in latch released").size(), 1u);
    EXPECT_EQ(latch.message(), std::nullopt);
    // Engaging again takes the current note as the new starting point; the sign-in that released
    // the latch before does not release it twice.
    latch.latch("refused again");
    EXPECT_TRUE(latch.is_latched());
}

TEST_F(SignInLatchTest, RearmWhenNotLatchedLogsAndPublishesNothing) {
    SignInLatch latch(home.env());
    auto sub = latch.subscribe();
    const testing::LogCapture capture;
    latch.rearm();
    EXPECT_FALSE(sub.has_changed());
    EXPECT_TRUE(capture.events().empty());

    latch.latch("refused");
    // A second subscription, taken after the engagement, so that the change it reports is the one
    // made by rearm().
    auto later = latch.subscribe();
    latch.rearm();
    EXPECT_TRUE(later.has_changed());
    EXPECT_EQ(later.current(), std::nullopt);
    EXPECT_FALSE(latch.is_latched());
}

TEST_F(SignInLatchTest, DeferralsWarnOncePerReasonAndARenewalEndsThem) {
    SignInLatch latch(home.env());
    const testing::LogCapture capture;
    latch.note_renewed();  // nothing pending: nothing said
    // Ten deferrals for one reason and one for another give two warnings. The first note_renewed()
    // after them reports the recovery; the second finds nothing pending.
    for (int i = 0; i < 10; ++i) latch.defer("gateway returned status 503");
    latch.defer("connection refused");
    latch.note_renewed();
    latch.note_renewed();

    const auto deferred = capture.with_message("credential refresh deferred; will retry");
    ASSERT_EQ(deferred.size(), 2u);
    EXPECT_EQ(deferred[0].field("reason"), "gateway returned status 503");
    EXPECT_EQ(deferred[1].field("reason"), "connection refused");
    EXPECT_EQ(capture.with_message("gateway reachable again; credential renewed without sign-in").size(), 1u);
    EXPECT_EQ(latch.message(), std::nullopt);  // deferring never latches
}

TEST_F(SignInLatchTest, ALatchTakenWithAnUnreadableIdentityHoldsUntilRearmed) {
    // Root reads files whatever their permission bits, so the unreadable PAT needs an unprivileged
    // user, and switching to one needs root.
    OSTREL_REQUIRE_ROOT();
    home.give_to_nobody();
    testing::run_as_nobody([&] {
        SignInLatch latch(home.env());
        // The PAT becomes unreadable after construction but before engagement: the message shows
        // that the identity is read when the latch engages.
        home.pat_readable(false);
        latch.latch("refused");
        const auto message = latch.message();
        ASSERT_TRUE(message);
        EXPECT_TRUE(message->starts_with("refused; credential identity unavailable: authentication unavailable: "))
            << *message;
        EXPECT_TRUE(latch.is_latched());

        // No identity was recorded at engagement, so a readable file offers nothing to compare
        // with and cannot prove a change.
        home.pat_readable(true);  // repaired, the same credentials
        EXPECT_TRUE(latch.is_latched());
        home.write_pat("ostrel_pat_second");  // even new ones: only a rearm releases it
        EXPECT_TRUE(latch.is_latched());
        latch.rearm();
        EXPECT_FALSE(latch.is_latched());
    });
}

}  // namespace
}  // namespace ostrel::proxy
