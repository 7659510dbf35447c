// Token sign-in and sign-out from the page, against the test gateway with real configuration
// and credential files in a scratch HOME: the follow-up of a sign-in (first-use run or sync),
// a blank token, a sign-in cancelled after its writes landed, a refused token, a foreign-owned
// configuration folder, sign-out, and a token canary that must show up nowhere but the
// private PAT file.
#include "gui/handlers/auth/mod.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/edit.hpp"
#include "gui/first_run/record.hpp"
#include "gui/first_use.hpp"
#include "gui/support/credential_files.hpp"
#include "gui/support/page_harness.hpp"
#include "identifiers/uuid.hpp"
#include "proxy/token_cache.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;

// A well-formed personal access token that is easy to look for.
std::string sign_in_canary() { return std::string(buildinfo::pat_prefix()) + "CANARYsecret0123456789abcdef.CANARYtail"; }

// Signs in and out with a token through the page's requests, while the gateway, the configuration
// and the credential files are real enough to be read back. The two things a sign-in may start
// next are replaced by counters, so a test can tell which one was chosen without running either.
// The answer to a request comes before that follow-up, which is why tests call
// `settle_gateway_probe` before they look at the counters.
class SignIn : public testing::PageHarness {
protected:
    SignIn() {
        // What a sign-in starts next, counted where the first-use run and the sync would begin.
        handlers.first_run_start = [this](GuiApp&) { ++first_runs_started; };
        // `inner` takes a copy of the present handler before the assignment replaces it, so the
        // wrapper passes events on to the original and does not call itself. A sync request is
        // counted and goes no further.
        handlers.handle_request = [this, inner = handlers.handle_request](GuiApp& app, UiEvent event) -> std::optional<UiEvent> {
            if (event.as<e::SyncRequested>()) {
                ++syncs_requested;
                return std::nullopt;
            }
            return inner(app, std::move(event));
        };
        // The token has to be in the account before the routes are built from it, or the gateway
        // would not know it.
        account.pat = sign_in_canary();
        auth_routes.emplace(gateway, account);
        gateway.start();
    }

    // `secret` in no page script, log event, activity line or file others may read.
    void expect_nowhere(const std::string& secret, const testing::LogCapture& capture) const {
        // The secret is looked for in every script the page has been sent so far, so this check
        // belongs at the end of a test.
        for (const auto& script : scripts) EXPECT_EQ(script.find(secret), std::string::npos) << script;
        for (const auto& event : capture.events()) {
            EXPECT_EQ(event.message.find(secret), std::string::npos) << event.message;
            // A log event can carry the secret in a field while its message is clean, so both are
            // searched.
            for (const auto& [name, shown] : event.fields) EXPECT_EQ(shown.find(secret), std::string::npos) << name;
        }
        for (const auto& line : activity_lines()) EXPECT_EQ(line.find(secret), std::string::npos) << line;
        for (const auto& entry : std::filesystem::recursive_directory_iterator(dir.path())) {
            // `is_regular_file` follows links, so links need a test of their own to be left out.
            if (!entry.is_regular_file() || entry.is_symlink()) continue;
            // The mask keeps the bits for group and others. A file with mode 0600 gives 0 and is
            // skipped, since it may hold the token, while one with 0644 gives 044 and is searched.
            if ((testing::mode_of(entry.path()) & 077) == 0) continue;
            EXPECT_EQ(testing::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
        }
    }

    testing::TestGateway gateway;
    testing::AuthAccount account;
    std::optional<testing::AuthRoutes> auth_routes;
    int first_runs_started = 0;
    int syncs_requested = 0;
};

TEST_F(SignIn, APatSignInWritesThePrivateCredentialStartsTheFirstUseRunAndLeaksTheTokenNowhere) {
    // Has to exist before the request, so that what is logged during the sign-in is captured.
    const testing::LogCapture capture;
    // The token is sent with spaces before it and a line break after it. The file is later
    // compared with the bare token, which shows that both were trimmed.
    const auto answer = answer_to(1, "login", J{{"token", "  " + account.pat + "\n"}, {"gateway", gateway.base_url()}});
    EXPECT_EQ(answer, (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Signing in…"));
    EXPECT_TRUE(line_shown("Signed in — fetching your plugins…"));
    EXPECT_EQ(testing::read_file(testing::signed_in_pat_file()), account.pat);
    EXPECT_EQ(testing::mode_of(testing::signed_in_pat_file()), 0600u);
    EXPECT_NE(testing::read_file(testing::signed_in_config_file()).find(gateway.base_url()), std::string::npos);
    // The slot is already free when the answer arrives, so the page can start another sign-in
    // right away.
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::Login));

    // No first-run record and no run under way: the run starts, no sync yet.
    ASSERT_TRUE(settle_gateway_probe());
    EXPECT_EQ(first_runs_started, 1);
    EXPECT_EQ(syncs_requested, 0);
    // The automatic sync is still to be had after this path; the next test shows the path that
    // uses it up.
    EXPECT_FALSE(app().automatic_sync_taken());

    const auto spans = capture.with_message("on_login_requested");
    ASSERT_EQ(spans.size(), 1u);
    std::vector<std::string> fields;
    // Only the names are gathered, and the loop below asks that the expected ones are among them,
    // so further fields do no harm.
    for (const auto& [name, shown] : spans[0].fields) fields.push_back(name);
    for (const auto* expected : {"gateway", "reply_to", "has_gateway"})
        EXPECT_NE(std::find(fields.begin(), fields.end(), expected), fields.end()) << expected;
    EXPECT_EQ(spans[0].field("gateway"), gateway.base_url());
    EXPECT_EQ(spans[0].field("has_gateway"), "true");

    // Let the probe the sign-in started finish before looking at everything it wrote.
    ASSERT_TRUE(settle_gateway_probe());
    expect_nowhere(account.pat, capture);
}

TEST_F(SignIn, ASignInWithTheFirstRunRecordedOrUnderWaySyncsInstead) {
    // Either condition alone has to turn the follow-up into a sync: a record on disk in the first
    // round, a run in progress in the second.
    for (const bool recorded : {true, false}) {
        SCOPED_TRACE(recorded ? "recorded" : "under way");
        // Each round needs an app whose automatic sync has not been taken yet. The counters belong
        // to the fixture and survive the restart.
        restart_app();
        if (recorded) {
            first_run::record::FirstRunRecord record{"2026-01-01T00:00:00+00:00", "1.0.0", {}, true};
            J text;
            to_json(text, record);
            testing::write_file_in(*basedirs::metadata_dir() / first_use::kFirstRunFile, text.dump());
        } else {
            // Without this the first round's record would decide the second round too, and the run
            // in progress would go untested.
            std::filesystem::remove(*basedirs::metadata_dir() / first_use::kFirstRunFile);
            state::begin_first_run(app().state(), {}, 1'700'000'000);
        }
        const auto answer = answer_to(recorded ? 1 : 2, "login", J{{"token", account.pat}, {"gateway", gateway.base_url()}});
        EXPECT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
        ASSERT_TRUE(settle_gateway_probe());
        // The count goes on across the rounds, so it is 1 after the first and 2 after the second.
        EXPECT_EQ(syncs_requested, recorded ? 1 : 2);
        EXPECT_EQ(first_runs_started, 0);
        EXPECT_TRUE(app().automatic_sync_taken());
    }
}

TEST_F(SignIn, ABlankTokenIsRefusedWithoutAJob) {
    app().note_mount(kPageMount);
    // The event is dispatched directly and the reply is read straight afterwards. The refusal is
    // thus given while the event is handled, with no job to wait for.
    dispatch::gui_dispatch(app(), UiEvent{e::LoginRequested{" \t ", "", ReplyTarget{kPageMount, 1}}});
    const J refusal{{"scope", "identity"}, {"code", "invalid_args"}, {"message", "Enter a personal access token."}};
    EXPECT_EQ(reply(1), (J{{"ok", false}, {"error", refusal}}));
    // The same error goes out twice, as the reply to the request and as an event of its own.
    EXPECT_EQ(page_events("error").back().payload, refusal);
    EXPECT_TRUE(line_shown("Enter a personal access token."));
    // This line appears when a sign-in starts, so its absence shows that none did.
    EXPECT_FALSE(line_shown("Signing in…"));
    EXPECT_FALSE(state::in_flight_busy(app().state(), state::InFlightKind::Login));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_pat_file()));
}

TEST_F(SignIn, CancellingASignInWhoseWritesLandedReportsSuccess) {
    // The configuration lock held here stops the sign-in after it wrote the PAT file, so the
    // cancellation surely comes before the work ends.
    std::filesystem::create_directories(testing::signed_in_config_file().parent_path());
    // Mode 0700, so the folder the sign-in finds is open to its owner alone.
    std::filesystem::permissions(testing::signed_in_config_file().parent_path(), std::filesystem::perms::owner_all);
    // Close-on-exec keeps the descriptor out of child processes. A child that inherited it would
    // go on holding the lock after the test had closed its own copy.
    const int lock = ::open(config::edit_lock_path(testing::signed_in_config_file()).c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // A `flock` lock belongs to the open file and not to the process. It therefore blocks the
    // sign-in as well, although that runs in the same process and opens the lock file for itself.
    ASSERT_EQ(::flock(lock, LOCK_EX), 0);
    send(1, "login", J{{"token", account.pat}, {"gateway", gateway.base_url()}});
    deliver();
    // Polls for the token file every 5 milliseconds and gives up after 30 seconds. The assertion
    // after the loop tells the two ways out apart.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!std::filesystem::exists(testing::signed_in_pat_file()) && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(std::filesystem::exists(testing::signed_in_pat_file()));
    send(2, "cancel", J{{"scope", "login"}});
    deliver();
    // The cancellation is answered while the sign-in is still waiting for the lock, and it reports
    // that there was something to cancel.
    EXPECT_EQ(reply(2), (J{{"ok", true}, {"value", {{"cancelled", true}}}}));
    ::close(lock);

    // Closing the descriptor gave up the lock, so the sign-in can write the configuration and
    // finish.
    ASSERT_TRUE(deliver_until([&] { return reply(1).has_value(); }));
    EXPECT_EQ(reply(1), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Signed in — fetching your plugins…"));
    // Credentials that are already stored count for more than the cancellation: the page is told
    // of a success, and no line claims the opposite.
    EXPECT_FALSE(line_shown("Sign-in cancelled."));
    EXPECT_NE(testing::read_file(testing::signed_in_config_file()).find(gateway.base_url()), std::string::npos);
    ASSERT_TRUE(settle_gateway_probe());
}

TEST_F(SignIn, FailuresAnswerByKind) {
    app().note_mount(kPageMount);
    // A token that is not a personal access token fails in the job.
    const auto refused = answer_to(1, "login", J{{"token", "not-a-token"}});
    // An ASSERT, because the lines below read members that only a failed answer has.
    ASSERT_FALSE(refused.at("ok").get<bool>());
    const auto& error = refused.at("error");
    EXPECT_EQ(error.at("scope"), "identity");
    EXPECT_EQ(error.at("code"), "unauthorized");
    EXPECT_EQ(error.at("message"),
              fmt::format("Sign-in failed: auth: token must start with `{}`", buildinfo::pat_prefix()));
    // The prefix is checked before anything is written, so a refused token leaves no file behind.
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_pat_file()));

    // A configuration folder another account owns names the folder and the owner's name.
    const config::ConfigEditError foreign{config::ConfigEditError::ForeignOwner{"/home/x/.config/ostrel", "S-1-22-1-65534"}};
    // The failure is built by hand in its full nesting, a configuration error within a setup error
    // within an authentication error, since no second account is at hand to own a folder. The
    // handler has to look through all the layers to choose its answer.
    dispatch::gui_dispatch(
        app(), UiEvent{e::LoginFinished{std::unexpected(GuiError{GuiError::Auth{ostrel::auth::setup::SignInSetupError{
                                                ostrel::auth::setup::SignInSetupError::ConfigWrite{foreign}}}}),
                                        ReplyTarget{kPageMount, 2}}});
    // The code differs from the "unauthorized" above because signing in again would not help. The
    // owner goes in as an identifier and comes out as the account name `nobody`.
    const J elevation{{"scope", "identity"},
                      {"code", "elevation_required"},
                      {"message", "The configuration folder /home/x/.config/ostrel was created by another account "
                                  "(nobody). Repair it as administrator, or delete the folder and sign in again."}};
    EXPECT_EQ(reply(2), (J{{"ok", false}, {"error", elevation}}));

    // A cancelled sign-in answers success with the line.
    dispatch::gui_dispatch(app(), UiEvent{e::LoginFinished{std::unexpected(GuiError{GuiError::Cancelled{}}),
                                                           ReplyTarget{kPageMount, 3}}});
    // The cancellation arrives as an error value but is answered with `ok` and an empty value, so
    // the page shows a line and no error.
    EXPECT_EQ(reply(3), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Sign-in cancelled."));
}

TEST_F(SignIn, SignOutRemovesTheCredentialAndClearsTheIdentity) {
    ASSERT_TRUE(answer_to(1, "login", J{{"token", account.pat}, {"gateway", gateway.base_url()}}).at("ok").get<bool>());
    ASSERT_TRUE(std::filesystem::exists(testing::signed_in_pat_file()));
    ASSERT_TRUE(settle_gateway_probe());
    // Fills in an identity and a cached token by hand, so that the checks after the sign-out have
    // something to see cleared.
    app().state().write([](state::GuiState::Locked& l) {
        l.state.verified_identity = state::VerifiedIdentity{};
        l.state.cached_token = payload::CachedTokenPayload{};
    });
    // Stands for a sign-in still in progress, which a sign-out has to stop so that it cannot store
    // a credential afterwards.
    const auto slot = state::start_in_flight(app().state(), state::InFlightKind::Login);

    EXPECT_EQ(answer_to(2, "logout", J::object()), (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(slot->is_cancelled());
    EXPECT_TRUE(line_shown("Signing out…"));
    EXPECT_TRUE(line_shown("Signed out"));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_pat_file()));
    EXPECT_EQ(testing::read_file(testing::signed_in_config_file()).find("[pat]"), std::string::npos);
    // Taken after the answer, so it shows the state that the page is left with.
    const auto now = state::snapshot(app().state());
    EXPECT_FALSE(now.verified_identity);
    EXPECT_FALSE(now.cached_token);
    EXPECT_FALSE(now.pat_present);

    // Signing out again finds nothing to remove and still succeeds.
    EXPECT_EQ(answer_to(3, "logout", J::object()), (J{{"ok", true}, {"value", J::object()}}));
}

TEST_F(SignIn, TheLatchWatcherTurnsACredentialTheGatewayRejectedIntoOneMessage) {
    ASSERT_TRUE(answer_to(1, "login", J{{"token", account.pat}, {"gateway", gateway.base_url()}}).at("ok").get<bool>());
    ASSERT_TRUE(settle_gateway_probe());
    // Gives the last check of this test an identity that can be lost.
    app().state().write([](state::GuiState::Locked& l) { l.state.verified_identity = state::VerifiedIdentity{}; });
    proxy::TokenCacheOptions options;
    options.window = true;
    // Shared, because the watcher and the test have to look at the same cache: the test makes it
    // fail and the watcher reports it.
    auto cache = std::make_shared<proxy::TokenCache>(
        context->executor(), context->blocking_executor(),
        proxy::session_token_source(identifiers::new_session_id(), context->http_client()), options);
    // The watcher is attached while the credential still works, so it is already there when the
    // latch engages.
    handlers::auth::watch_sign_in_latch(app(), cache);
    // Started only after the sign-in, so the warning counted below can come only from the
    // rejection.
    const testing::LogCapture capture;

    // A token minted, then refused by the gateway while still fresh: the latch engages.
    namespace asio = boost::asio;
    // Blocks this thread until the refresh is done, which works because the executor runs on other
    // threads. The token has to be minted before the gateway revokes it, or there would be no
    // fresh one to refuse.
    ASSERT_TRUE(asio::co_spawn(context->executor(), cache->refresh(300), asio::use_future).get());
    auth_routes->revoke_tokens();
    // False means that no usable token came out of it, and from here on the latch holds the
    // reason.
    EXPECT_FALSE(asio::co_spawn(context->executor(), cache->invalidate("/v1/messages"), asio::use_future).get());
    const auto reason = cache->latch().message();
    ASSERT_TRUE(reason);

    // The watcher reports through the app's event queue, so the error has to be delivered before
    // it can be read.
    ASSERT_TRUE(deliver_until([&] { return !page_events("error").empty(); }));
    // The reason is taken from the latch, so only the sentence around it and the gateway's address
    // are fixed here.
    const auto message = fmt::format("{} rejected this ostrel's credentials ({}). Sign in again to resume.",
                                     gateway.base_url(), *reason);
    EXPECT_EQ(page_events("error").back().payload,
              (J{{"scope", "identity"}, {"code", "unauthorized"}, {"message", message}}));
    EXPECT_TRUE(line_shown(message));
    const auto warned = capture.with_message("credential rejected; waiting for the user to sign in");
    // One rejection has to give one warning, however many steps noticed it.
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("reason"), *reason);
    // The identity shown as verified is dropped along with the message, so the page does not go on
    // presenting the user as signed in.
    EXPECT_FALSE(state::snapshot(app().state()).verified_identity);
}

}  // namespace
}  // namespace ostrel::gui
