// The drive loop against the test store over real sockets, on a real Drive folder, with the
// interval's clock in the test's hands: the loop is seen idle when it sleeps on that clock.
#include "drive/run_loop.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <gtest/gtest.h>

#include "drive_session.hpp"
#include "proxy/token_home.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::drive::run {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using std::chrono::steady_clock;
using testing::DriveRoute;

// A monotonic clock that moves only when the test says, and tells the test when the loop
// sleeps on it (everything ready has been taken).
class ManualLoopClock {
public:
    steady_clock::time_point now() const { return state_->time.get(); }
    // Reads the time and sets it in two steps, so two threads must not advance the clock at once.
    void advance(steady_clock::duration by) { state_->time.set(now() + by); }

    // Both functions hold the state by shared_ptr, so a loop still asleep keeps it alive even if
    // the ManualLoopClock itself is gone.
    LoopClock clock() const {
        return LoopClock{[state = state_] { return state->time.get(); },
                         [state = state_](steady_clock::time_point deadline) { return sleep(state, deadline); }};
    }

    // Sleeps started so far.
    std::size_t sleeps() const {
        const std::lock_guard lock(state_->mutex);
        return state_->started;
    }
    // The deadline of the sleep running now, if one runs.
    std::optional<steady_clock::time_point> sleeping_until() const {
        const std::lock_guard lock(state_->mutex);
        return state_->deadline;
    }

private:
    struct State {
        tasks::Watched<steady_clock::time_point> time{steady_clock::time_point{} + 1000h};
        mutable std::mutex mutex;
        std::size_t started = 0;
        std::optional<steady_clock::time_point> deadline;
    };

    // Marks a sleep for as long as the sleeping coroutine's frame holds it, so the deadline is
    // cleared on a normal end and on cancellation alike. The started count is not taken back,
    // which lets a test tell a new sleep from the one it already knew.
    struct SleepMark {
        SleepMark(State& s, steady_clock::time_point deadline) : state(s) {
            const std::lock_guard lock(state.mutex);
            ++state.started;
            state.deadline = deadline;
        }
        ~SleepMark() {
            const std::lock_guard lock(state.mutex);
            state.deadline.reset();
        }
        State& state;
    };

    static asio::awaitable<void> sleep(std::shared_ptr<State> state, steady_clock::time_point deadline) {
        // Subscribes before the mark makes the sleep visible: a test that sees the mark may
        // advance the clock straight away, and that change must find a subscriber. The loop
        // compares again after each change, so an advance short of the deadline leaves the sleeper
        // asleep.
        auto changes = state->time.subscribe();
        const SleepMark mark(*state, deadline);
        while (changes.current() < deadline)
            if (!co_await changes.changed()) co_return;
    }

    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Takes the token by value because a coroutine keeps its parameters in its frame; a reference
// could dangle by the time the body runs. The requested minimum lifetime is ignored.
asio::awaitable<proxy::TokenResult> fixed_token(std::string token, std::uint64_t) {
    co_return auth::HelperOutput{std::move(token), 3600, {}};
}

// Everything one loop runs against; a test builds it where it runs (a case run as nobody
// builds its own in the child, whose threads the parent's would not be).
class DriveLoopRig {
public:
    // The order matters: the session is started first because the home's configuration uses the
    // account and the token source copies the token as it stands then. The cache reads the same
    // manual clock as the loop, so advancing that clock ages tokens too.
    void set_up() {
        testing::start_drive_session(gateway, account, runtime, token, client);
        home.configure(gateway.base_url(), account.pat + "\n");
        proxy::TokenCacheOptions options;
        options.clock = [clock = loop_clock.clock()] { return clock.now(); };
        options.env = home.env();
        tokens = std::make_shared<proxy::TokenCache>(
            runtime.executor(), runtime.blocking_executor(),
            [token = token](std::uint64_t min) { return fixed_token(token, min); }, std::move(options));
    }

    // Waits for the loop to finish because its completion handler writes to this rig, which must
    // still exist then. A case that did not start the loop returns at once.
    void tear_down() {
        if (!running) return;
        // A cancellation signal is not thread safe, so it is emitted from a handler on the context
        // that runs the loop.
        asio::post(runtime.io, [this] { stop.emit(asio::cancellation_type::terminal); });
        run_until([this] { return !running; });
    }

    // Moves the signal receiver out of the rig, so one rig can feed one loop. A case that wants
    // another receiver has to replace it before start().
    LoopInputs inputs(std::chrono::milliseconds watch_debounce = std::chrono::hours(1)) {
        return LoopInputs{
            .handle = handle,
            .folder = folder,
            .device_id = *identifiers::DriveDeviceId::parse("device-7"),
            .device_name = "laptop-7",
            .http = client.http,
            .gateway = std::make_shared<proxy::handle::RuntimeConfigCell>(
                proxy::handle::RuntimeConfig{std::make_shared<const std::string>(gateway.base_url())}),
            .blocking = runtime.blocking_executor(),
            .tokens = tokens,
            .signals = std::move(receiver),
            .lock_file = dir / "metadata" / std::string(kLockFileName),
            .lock = std::make_shared<tasks::Mutex>(runtime.executor()),
            // Unless a case asks, cycles come from the test alone: the watcher's reports would add some.
            .options = {.interval = kLoopInterval, .clock = loop_clock.clock(), .watch_debounce = watch_debounce},
        };
    }

    // Sets running before the spawn and clears it however the loop ends. An exception is dropped
    // here; a loop that died that way shows as a run_until that times out. The loop makes progress
    // while a case runs the context, not between those calls.
    void start(std::chrono::milliseconds watch_debounce = std::chrono::hours(1)) {
        running = true;
        asio::co_spawn(runtime.io, run_loop(inputs(watch_debounce)),
                       asio::bind_cancellation_slot(stop.slot(), [this](std::exception_ptr, auto) { running = false; }));
    }

    // Runs the runtime on this thread until `done` holds; fails the test after a generous limit.
    template <class Predicate>
    void run_until(Predicate done) {
        // A context that ran out of work stays stopped until it is restarted. Then come up to 3000
        // slices of 10 ms, about 30 s, with the predicate checked between slices. The ASSERT
        // leaves this function but not the calling case, which goes on to its own checks.
        runtime.io.restart();
        for (int i = 0; i < 3000 && !done(); ++i) runtime.io.run_for(10ms);
        ASSERT_TRUE(done()) << "the loop did not get there";
    }

    // Until the loop sleeps again after `since` sleeps: nothing ready is left for it.
    void until_idle(std::size_t since) {
        // Needs both halves: the count alone would accept a sleep that has already ended, and the
        // deadline alone would accept the sleep from before the wake.
        run_until([&] { return loop_clock.sleeps() > since && loop_clock.sleeping_until(); });
    }
    // Takes the count at the call, so it suits a signal or wake that was just queued and that the
    // context has not yet run.
    void until_idle() { until_idle(loop_clock.sleeps()); }

    // Until the loop has slept through `quiet` of real time without another cycle: what a
    // watcher still had to report has come in and been dealt with.
    void until_settled(std::chrono::milliseconds quiet) {
        // The quiet time is measured on the real clock, since a file watcher reports in real time
        // while the manual clock stands still. The window starts over whenever the loop is awake
        // or has begun another sleep. With 500 ms of quiet, a cycle after 400 ms means waiting
        // another full 500 ms.
        auto sleeps = loop_clock.sleeps();
        auto since = steady_clock::now();
        run_until([&] {
            if (!loop_clock.sleeping_until() || loop_clock.sleeps() != sleeps) {
                sleeps = loop_clock.sleeps();
                since = steady_clock::now();
                return false;
            }
            return steady_clock::now() - since >= quiet;
        });
    }

    // Passes run so far: each fetches the proposals once.
    std::size_t passes() const { return requests_to(testing::kDriveProposalsPath); }
    std::size_t requests_to(std::string_view path) const {
        std::size_t n = 0;
        for (const auto& request : store.received())
            if (request.path == path) ++n;
        return n;
    }

    void signal(proxy::drive_signal::DriveSignal s) { proxy::drive_signal::send(sender, std::move(s)); }
    void local_change(const fs::path& path) { signal({proxy::drive_signal::LocalChange{path.string()}}); }

    testing::AuthAccount account = [] {
        testing::AuthAccount a;
        a.user = "canary-loop-user";
        return a;
    }();
    // Declaration order is load-bearing from here on: the routes are built on the gateway and
    // account, and the handle and channel on the runtime's executor. Destruction runs in reverse,
    // so what is built on another member goes first.
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account};
    testing::DriveRoutes store{gateway, auth};
    testing::AsyncRuntime runtime;
    testing::TokenHome home;
    testing::TempDir dir;
    fs::path folder = dir / "Drive";
    std::string token;
    // A placeholder that cannot send requests, needed because the member must be initialised
    // before the session exists; set_up() passes it on to be filled.
    client::DriveClient client{
        net::HttpClient::unavailable(net::HttpError{net::HttpError::Kind::Build, "set up later"}, {}), "", "", {}};
    ManualLoopClock loop_clock;
    std::shared_ptr<status::DriveHandle> handle = std::make_shared<status::DriveHandle>(runtime.executor());
    std::shared_ptr<proxy::TokenCache> tokens;
    proxy::drive_signal::Channel channel = proxy::drive_signal::channel(runtime.executor());
    proxy::drive_signal::Sender sender = channel.sender;
    std::optional<proxy::drive_signal::Receiver> receiver{std::move(channel.receiver)};
    asio::cancellation_signal stop;
    bool running = false;
};

// Wraps the rig for the ordinary cases; the case run as nobody builds a DriveLoopRig directly and
// so calls set_up() and tear_down() itself.
class DriveLoopTest : public ::testing::Test, protected DriveLoopRig {
protected:
    void SetUp() override { set_up(); }
    void TearDown() override { tear_down(); }
};

TEST_F(DriveLoopTest, FirstCycleAtOnceAndAMissedTickComesOnceThenAFullPeriodLater) {
    store.web_create("a.md", "alpha");
    // Holding the first download keeps the first cycle unfinished, so time can pass in the middle
    // of it. The wait below uses 0 ms because blocking this thread would also stop the loop that
    // has to send the request.
    const auto held = store.pause_next_blob();
    const auto start_time = loop_clock.now();
    start();
    run_until([&] { return held->wait_started(0ms); });
    EXPECT_EQ(loop_clock.now(), start_time) << "the first cycle did not wait for a tick";

    // The cycle takes 50 s: two ticks fall due meanwhile.
    loop_clock.advance(50s);
    held->release();
    until_idle(0);
    EXPECT_EQ(passes(), 2u) << "one overdue cycle at once, no burst";
    // The next tick counts from the late cycle, not from the old grid: ticks at 20 s and 40 s were
    // missed, one cycle ran at 50 s, and the next is due at 70 s rather than 60 s.
    EXPECT_EQ(loop_clock.sleeping_until(), start_time + 70s);

    loop_clock.advance(19s);
    // At 69 s no new sleep is expected, so until_idle would time out. Polling runs what is ready
    // and returns, which is enough to show that no cycle started.
    runtime.io.restart();
    runtime.io.poll();
    EXPECT_EQ(passes(), 2u);
    // The count is taken before the clock moves, so the sleep that follows the tick is sure to be
    // counted as a new one.
    const auto sleeps = loop_clock.sleeps();
    loop_clock.advance(1s);
    until_idle(sleeps);
    EXPECT_EQ(passes(), 3u);
    EXPECT_EQ(loop_clock.sleeping_until(), start_time + 90s);
}

TEST_F(DriveLoopTest, WakesDuringACycleCollapseIntoOneMore) {
    store.web_create("a.md", "alpha");
    const auto held = store.pause_next_blob();
    start();
    run_until([&] { return held->wait_started(0ms); });
    // Three wakes arrive while the first cycle is held. They are kept as a single request, so the
    // total is two passes, not four.
    for (int i = 0; i < 3; ++i) handle->wake().notify();
    held->release();
    until_idle(0);
    EXPECT_EQ(passes(), 2u);

    const auto sleeps = loop_clock.sleeps();
    handle->wake().notify();
    until_idle(sleeps);
    EXPECT_EQ(passes(), 3u) << "a wake while idle runs one cycle";
}

TEST_F(DriveLoopTest, BeaconsAtMostOncePerDocumentEveryTenSecondsAndOnlyForDocuments) {
    const auto document_id = store.web_create("a.md", "alpha");
    start();
    until_idle(0);
    ASSERT_TRUE(fs::exists(folder / "a.md"));

    // A file the state holds nothing for (a lock file the drive never syncs): no beacon.
    testing::write_file(folder / "~$a.md", "lock");
    // The signals are sent by hand because the default debounce of one hour keeps the watcher's
    // reports out of this case. Both files exist, so what separates them is whether the state has
    // an entry.
    local_change(folder / "a.md");
    local_change(folder / "~$a.md");
    until_idle();
    ASSERT_EQ(store.presence().size(), 1u);
    // Comparing dumps is independent of the order written here, because nlohmann::json sorts
    // object keys. The source_ref is the device id given in inputs().
    EXPECT_EQ(store.presence()[0].dump(),
              nlohmann::json({{"document_id", document_id},
                              {"state", "editing"},
                              {"source_kind", "ostrel"},
                              {"source_ref", "device-7"}})
                  .dump());

    loop_clock.advance(4s);
    local_change(folder / "a.md");
    until_idle();
    EXPECT_EQ(store.presence().size(), 1u) << "4 s after the last beacon";

    // The clock is now 4 + 7 = 11 s past the first beacon but 7 s past the edit that was held
    // back. A second beacon therefore shows that the ten seconds count from the last one sent, not
    // from the last edit.
    loop_clock.advance(7s);
    local_change(folder / "a.md");
    until_idle();
    EXPECT_EQ(store.presence().size(), 2u) << "11 s after the first";

    // The pass count carries this check: a further beacon for a.md would be held back by the ten
    // second limit anyway. The first path merely shares the folder's name as a prefix; the second
    // leads back into the folder through "..", and is still treated as outside.
    const auto before = passes();
    local_change(dir / "Drive-other" / "a.md");
    local_change(folder / ".." / "Drive" / "a.md");
    until_idle();
    EXPECT_EQ(passes(), before) << "an edit outside the folder calls for no cycle";
    EXPECT_TRUE(handle->take_pending().empty());
    EXPECT_EQ(store.presence().size(), 2u);
}

TEST_F(DriveLoopTest, AnEditSurvivesACycleThatFailsBeforeAnnouncingIt) {
    store.web_create("a.md", "alpha");
    start();
    until_idle(0);
    testing::Response broken;
    broken.status = 500;
    // The first cycle has already taken the manifest and a cursor, so the next pass asks for
    // changes and meets this 500 before it reaches the beacon.
    store.script(DriveRoute::Changes, broken);
    const testing::LogCapture capture;
    local_change(folder / "a.md");
    until_idle();
    EXPECT_TRUE(store.presence().empty());
    ASSERT_EQ(capture.with_message("drive sync cycle failed").size(), 1u);
    EXPECT_TRUE(handle->status()->snapshot().last_error);

    // A bare wake names no path, so the beacon that follows can come only from the edit kept
    // across the failed cycle.
    handle->wake().notify();
    until_idle();
    EXPECT_EQ(store.presence().size(), 1u) << "the next cycle announced the kept edit";
    EXPECT_FALSE(handle->status()->snapshot().last_error) << "cleared by the successful pass";
}

TEST_F(DriveLoopTest, AnEmptyStoreCreatesNothingUntilADocumentAppears) {
    const testing::LogCapture capture;
    start();
    until_idle(0);
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(requests_to(testing::kDriveManifestPath), 1u);
    // Compares with a default status, so the drive must also not show itself as enabled or synced
    // while there is nothing to sync.
    EXPECT_EQ(handle->status()->snapshot(), status::DriveStatus{}) << "no error shown";
    EXPECT_TRUE(capture.with_message("drive sync cycle failed").empty());

    store.web_create("a.md", "alpha");
    const auto sleeps = loop_clock.sleeps();
    loop_clock.advance(kLoopInterval);
    until_idle(sleeps);
    EXPECT_TRUE(fs::is_regular_file(folder / "a.md"));
    const auto created = capture.with_message("drive folder created");
    // The capture has run since before the first cycle, so a count of one also shows that the
    // empty cycle did not announce a folder.
    ASSERT_EQ(created.size(), 1u);
    EXPECT_EQ(created[0].level, obs::Level::Info);
    EXPECT_EQ(created[0].field("documents"), "1");
    const auto now = handle->status()->snapshot();
    EXPECT_TRUE(now.enabled);
    EXPECT_EQ(now.root, folder);
    EXPECT_TRUE(now.synced_at);
    EXPECT_FALSE(now.last_error);
}

TEST_F(DriveLoopTest, AClosedSignalChannelLeavesTheLoopPollingWithOneDebugLine) {
    const testing::LogCapture capture;
    auto queue = std::make_shared<proxy::drive_signal::Queue>(runtime.executor(), proxy::drive_signal::kCapacity);
    // Replaces the rig's receiver with one on a queue closed before the loop starts. The rig's own
    // sender still belongs to the first channel, so signal() would not reach this loop.
    receiver.emplace(queue);
    queue->close();
    start();
    until_idle(0);
    const auto sleeps = loop_clock.sleeps();
    loop_clock.advance(kLoopInterval);
    until_idle(sleeps);
    EXPECT_EQ(requests_to(testing::kDriveManifestPath), 2u) << "the tick still runs cycles";
    const auto closed = capture.with_message("drive signal channel closed; the loop polls only");
    // One line after two cycles shows the closed channel is reported once. That the loop fell
    // asleep at all shows it does not spin on a channel that is always ready to say it is closed.
    ASSERT_EQ(closed.size(), 1u);
    EXPECT_EQ(closed[0].level, obs::Level::Debug);
}

// How a failed cycle ends, one store answer at a time.
TEST_F(DriveLoopTest, ADisabledStoreTurnsTheDriveOffWithoutAWarning) {
    fs::create_directories(folder);
    // Enabled and failed are set beforehand so that the final checks prove both were cleared; on a
    // fresh status they would hold without the loop doing anything.
    handle->status()->set_enabled(folder);
    handle->status()->set_error("an earlier failure");
    store.set_disabled(true);
    const testing::LogCapture capture;
    start();
    until_idle(0);
    const auto disabled = capture.with_message("drive disabled on the server");
    ASSERT_EQ(disabled.size(), 1u);
    EXPECT_EQ(disabled[0].level, obs::Level::Debug);
    EXPECT_EQ(disabled[0].field("endpoint"), std::string(client::kManifestLabel));
    EXPECT_TRUE(capture.with_message("drive sync cycle failed").empty());
    const auto now = handle->status()->snapshot();
    EXPECT_FALSE(now.enabled);
    EXPECT_FALSE(now.last_error);
}

TEST_F(DriveLoopTest, ARejectedCredentialInvalidatesTheTokenBeforeTheWarning) {
    fs::create_directories(folder);
    // A token old enough that the rejection is the gateway's word, not a fresh token's fault.
    ASSERT_TRUE(runtime.run(tokens->refresh(300)));
    // The cache shares this clock, so the token is 200 s old when the loop presents it.
    loop_clock.advance(200s);
    testing::Response rejected;
    rejected.status = 401;
    store.script(DriveRoute::Manifest, rejected);
    const testing::LogCapture capture;
    start();
    until_idle(0);

    // Keeps just the two messages of interest, in logging order. Comparing the whole vector also
    // fails if either one appears twice.
    std::vector<std::string> order;
    for (const auto& event : capture.events())
        if (event.message == "token cache invalidated (upstream rejected JWT)" ||
            event.message == "drive sync cycle failed")
            order.push_back(event.message);
    EXPECT_EQ(order, (std::vector<std::string>{"token cache invalidated (upstream rejected JWT)",
                                               "drive sync cycle failed"}));
    const auto failed = capture.with_message("drive sync cycle failed");
    ASSERT_EQ(failed.size(), 1u);
    EXPECT_EQ(failed[0].level, obs::Level::Warn);
    const auto text = "gateway rejected the credential at " + std::string(client::kManifestLabel);
    EXPECT_EQ(failed[0].field("error"), text);
    EXPECT_EQ(failed[0].field("root"), folder.string());
    EXPECT_EQ(handle->status()->snapshot().last_error, text);
    // The log line alone would not prove the token was dropped, so the cache itself is asked.
    EXPECT_FALSE(runtime.run(tokens->has_entry()));
    // Looks for the token in the fields of each captured event. An empty token would be found at
    // position 0 and fail the check, so it cannot pass for want of a token.
    for (const auto& event : capture.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(token), std::string::npos) << event.message;
}

TEST_F(DriveLoopTest, WhileTheSignInLatchHoldsCyclesTouchNothing) {
    store.web_create("a.md", "alpha");
    // Latched before the start, with a document waiting in the store, so that even the first cycle
    // has something it must leave alone.
    tokens->latch().latch("signed out for the test");
    auto changes = handle->status()->subscribe();
    start();
    until_idle(0);
    handle->wake().notify();
    // The first idle point was sleep one; waiting for a count above one makes sure the wake was
    // really handled before the checks.
    until_idle(1);
    EXPECT_TRUE(store.received().empty()) << "no request reached the store";
    EXPECT_FALSE(changes.has_changed());
    EXPECT_FALSE(fs::exists(folder));
}

TEST_F(DriveLoopTest, AnEditIsCommittedAndAnnouncedBeforeAnyTickButTheDrivesOwnDownloadsAreNot) {
    store.web_create("a.md", "alpha");
    const auto edited_id = store.web_create("b.md", "bravo");
    fs::create_directories(folder);  // so the first cycle starts the watcher before it downloads
    // A debounce of 50 ms turns the real watcher on for this case, in place of the signals other
    // cases send by hand.
    start(50ms);
    until_idle(0);
    ASSERT_EQ(testing::read_file(folder / "a.md"), "alpha");

    // From here the interval's clock stands still: only the watcher can call for a cycle.
    testing::write_file(folder / "b.md", "bravo, edited");
    // Waits for the new bytes at the head and for a beacon together, because either may become
    // visible first.
    run_until([&] {
        const auto head = store.document_at("b.md");
        return head && store.blob(head->content_sha256) == "bravo, edited" && !store.presence().empty();
    });
    // The loop may already sleep by now, so no further sleep is awaited: the reports of its own
    // downloads have until ten quiet windows to bring a second beacon.
    until_settled(500ms);
    ASSERT_EQ(store.presence().size(), 1u) << "the downloaded a.md is nobody's edit";
    EXPECT_EQ(store.presence()[0].at("document_id"), edited_id);
    EXPECT_EQ(store.presence()[0].at("state"), "editing");
}

// The suite runs as root, whom no folder refuses; the refusal needs an ordinary user.
TEST(DriveLoopAsNobody, AFolderTheWatcherCannotReadWarnsEveryCycleWhileTheTickGoesOn) {
    OSTREL_REQUIRE_ROOT();
    testing::run_as_nobody([] {
        DriveLoopRig rig;
        rig.set_up();
        rig.store.web_create("a.md", "alpha");
        fs::create_directories(rig.folder);
        // The folder was made in this child, so it belongs to the user who now takes away its own
        // access.
        ASSERT_EQ(::chmod(rig.folder.c_str(), 0), 0);
        const testing::LogCapture capture;
        const auto warned = [&] {
            return capture.with_message("drive watcher could not start; local edits are found by the poll").size();
        };
        // The pass itself cannot read the folder either: its failure shows the tick ran one.
        const auto passes_failed = [&] { return capture.with_message("drive sync cycle failed").size(); };
        rig.start();
        rig.until_idle(0);
        EXPECT_EQ(warned(), 1u);
        EXPECT_EQ(passes_failed(), 1u);
        // Each round moves the clock by one interval and expects both counts to grow by one: the
        // watcher is tried again in each cycle, and its failure does not stop the pass from being
        // tried.
        for (std::size_t cycle = 2; cycle <= 3; ++cycle) {
            const auto sleeps = rig.loop_clock.sleeps();
            rig.loop_clock.advance(kLoopInterval);
            rig.until_idle(sleeps);
            EXPECT_EQ(warned(), cycle) << "one warning per cycle while the watcher cannot start";
            EXPECT_EQ(passes_failed(), cycle);
        }
        const auto warning = capture.with_message("drive watcher could not start; local edits are found by the poll");
        EXPECT_EQ(warning.front().field("root"), rig.folder.string());
        // No fixture does this here, and the loop must have ended before the rig goes out of
        // scope. Access is given back afterwards so that the temporary directory can be removed
        // with its contents.
        rig.tear_down();
        ::chmod(rig.folder.c_str(), 0700);
    });
}

}  // namespace
}  // namespace ostrel::drive::run

