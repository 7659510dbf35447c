// The automatic update's guard, throttle and heartbeat path, with the last sync on real files
// and the test gateway answering.
#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "digest.hpp"
#include "gateway/gateway_client_fixture.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "update/automatic.hpp"

namespace ostrel::update::automatic {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Instant = std::chrono::steady_clock::time_point;

TEST(Due, ThrottlesEachTriggerByItsMinimum) {
    const Instant start{std::chrono::hours(100)};
    struct Case {
        GuardState state;
        UpdateTrigger trigger;
        std::chrono::nanoseconds since;
        std::optional<std::string> skip;
    };
    const std::string recently = "an automatic update was attempted recently";
    const std::string running = "an automatic update is already running";
    // The state is the last attempt, if there was one, and whether a run is in progress. A minimum
    // counts as passed at its exact end: Schedule is refused at 21,600 s less 1 ns and allowed at
    // 21,600 s (6 hours), and Unsupported is allowed at 1,800 s. Wake passes after one second, but
    // a run in progress blocks even Wake, however long ago the attempt was.
    const std::vector<Case> cases = {
        {{std::nullopt, false}, UpdateTrigger::Schedule, 0s, std::nullopt},
        {{start, false}, UpdateTrigger::Schedule, 60s, recently},
        {{start, false}, UpdateTrigger::Schedule, 21'600s - 1ns, recently},
        {{start, false}, UpdateTrigger::Schedule, 21'600s, std::nullopt},
        {{start, false}, UpdateTrigger::Unsupported, 1'799s, recently},
        {{start, false}, UpdateTrigger::Unsupported, 1'800s, std::nullopt},
        {{start, false}, UpdateTrigger::Wake, 1s, std::nullopt},
        {{start, true}, UpdateTrigger::Wake, 100'000s, running},
        {{std::nullopt, true}, UpdateTrigger::Schedule, 0s, running},
    };
    for (const auto& c : cases) {
        const auto skip = due(c.state, c.trigger, start + c.since);
        EXPECT_EQ(skip ? std::optional(skip->text()) : std::nullopt, c.skip)
            << trigger_name(c.trigger) << " after " << c.since.count() << "ns";
    }
}

// The heartbeat path as a coroutine with a result, for the fixture to wait on.
boost::asio::awaitable<bool> heartbeat(std::shared_ptr<Guard> guard, gateway::GatewayClient gateway) {
    // The by-value parameters keep the guard and the client in the coroutine's own frame, so
    // callers may pass temporaries.
    co_await stage_required(std::move(guard), std::move(gateway), "bearer");
    co_return true;
}

// Gives each test its own home, executable and gateway, with a clock that moves only when the test
// changes now. Tests call record_mode to choose the update mode, then use either begin_run
// directly or the heartbeat coroutine; without record_mode no mode has been synced and automatic
// updates stay off.
class AutomaticTest : public testing::GatewayClientFixture {
protected:
    void SetUp() override {
        routes.install(gateway);
        GatewayClientFixture::SetUp();
        // The same base_url() goes into the config here and into record_mode's file, so the
        // recorded sync belongs to the configured gateway.
        home.config(gateway.base_url(), "", false);
        fs::create_directories(dir / "bin");
        testing::write_file(dir / "bin" / "ostrel", "previous build");
        fs::permissions(dir / "bin" / "ostrel", fs::perms(0755));
    }

    void record_mode(std::string_view mode) {
        const auto file = *basedirs::metadata_dir(home.env()) / "last-sync.json";
        fs::create_directories(file.parent_path());
        // The doubled braces are fmt's escapes for literal ones; the file holds one JSON object
        // with the gateway's URL and the mode.
        testing::write_file(file, fmt::format(R"({{"gateway": "{}", "auto_update": "{}"}})", gateway.base_url(), mode));
    }

    // Each call makes a new Guard that knows of no earlier attempt, so a test of the throttle has
    // to keep one and share it. The clock reads now through this at each call, so the guard must
    // not be used after the fixture is gone.
    std::shared_ptr<Guard> guard(const fs::path& executable) {
        return std::make_shared<Guard>(Surroundings{
            .clock = [this] { return now; },
            .env = home.env(),
            .placement = Placement{executable, dir / "updates"},
        });
    }
    std::shared_ptr<Guard> guard() { return guard(dir / "bin" / "ostrel"); }

    testing::ManifestRoutes routes;
    testing::CredentialHome home;
    testing::TempDir dir;
    Instant now{std::chrono::hours(1)};
};

TEST_F(AutomaticTest, GrantsOnlyWhatTheModeAndTheThrottleAllow) {
    const auto shared = guard();
    {
        // A refusal for the mode is not counted as an attempt: the Schedule run below is granted
        // with the clock unmoved.
        const auto skip = begin_run(shared, UpdateTrigger::Schedule);
        ASSERT_FALSE(skip);
        EXPECT_EQ(skip.error().text(), "automatic updates are off: withheld (no manifest synced yet)");
    }
    record_mode("staged");
    {
        auto ticket = begin_run(shared, UpdateTrigger::Schedule);
        ASSERT_TRUE(ticket) << ticket.error().text();
        // The ticket marks the run as in progress for as long as it lives, so even Wake is refused
        // here; leaving the scope gives it back.
        const auto busy = begin_run(shared, UpdateTrigger::Wake);
        ASSERT_FALSE(busy);
        EXPECT_EQ(busy.error().text(), "an automatic update is already running");
    }
    // Only 60 s of the 6 hours have passed, so Schedule is still held back. Wake is granted
    // because no ticket is held and the throttle lets it through.
    now += 60s;
    const auto soon = begin_run(shared, UpdateTrigger::Schedule);
    ASSERT_FALSE(soon);
    EXPECT_EQ(soon.error().text(), "an automatic update was attempted recently");
    EXPECT_TRUE(begin_run(shared, UpdateTrigger::Wake));
}

TEST_F(AutomaticTest, HeartbeatPathWithUpdatesDisabledOnlyWarns) {
    record_mode("disabled");
    testing::LogCapture logs;
    run(heartbeat(guard(), client()));
    const auto warned = logs.with_message("a newer ostrel is required; update manually");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("reason"), "automatic updates are off: Disabled (delivered by the gateway)");
    // The mode comes from the recorded sync, so a disabled one is settled without asking the
    // gateway.
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(AutomaticTest, HeartbeatPathWithNothingNewerWarnsOnceThenWaits) {
    record_mode("staged");
    routes.set_release({{"version", "0.74.0"}, {"sha256", std::string(64, 'a')}, {"size", 1}});
    const auto shared = guard();
    testing::LogCapture logs;
    run(heartbeat(shared, client()));
    // Ten minutes is below the 30-minute minimum of the Unsupported trigger, so the second
    // heartbeat neither asks the gateway again nor repeats the warning.
    now += 10min;
    run(heartbeat(shared, client()));
    EXPECT_EQ(logs.with_message("the gateway reports this ostrel as unsupported but offers no newer release").size(), 1u);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/latest").size(), 1u);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/latest")[0].query, "platform=linux");
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/download/linux").empty());
}

TEST_F(AutomaticTest, HeartbeatPathStagesANewerRelease) {
    record_mode("staged");
    const std::string bytes = "the new build";
    // Digest and size are taken from the same bytes the download serves, so that the two agree.
    routes.set_release({{"version", "0.75.0"}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}});
    routes.set_download(testing::Response{.status = 200, .headers = {}, .body = bytes});
    const auto shared = guard();
    testing::LogCapture logs;
    run(heartbeat(shared, client()));
    EXPECT_EQ(testing::read_file(dir / "bin" / "ostrel"), bytes);
    const auto staged = logs.with_message("automatic update staged; the next launch runs it");
    ASSERT_EQ(staged.size(), 1u);
    EXPECT_EQ(staged[0].field("trigger"), "Unsupported");
    EXPECT_EQ(logs.with_message("required ostrel release staged for the next launch").size(), 1u);
    // The ticket went back: only the throttle holds the next attempt.
    EXPECT_EQ(begin_run(shared, UpdateTrigger::Schedule).error().text(), "an automatic update was attempted recently");
    EXPECT_TRUE(begin_run(shared, UpdateTrigger::Wake));
}

// A folder the executable cannot be replaced in fails the probe before the gateway is asked.
TEST_F(AutomaticTest, HeartbeatPathStopsAtTheProbe) {
    record_mode("staged");
    // SetUp creates only bin, so this parent folder does not exist, which the probe reports as not
    // writable.
    const auto unreachable = dir / "missing" / "ostrel";
    testing::LogCapture logs;
    run(heartbeat(guard(unreachable), client()));
    const auto failed = logs.with_message("a newer ostrel is required but staging it failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].field("error"),
              unreachable.string() + " is not writable; reinstall to a per-user location, or re-run as root (sudo or pkexec)");
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace ostrel::update::automatic
