/*
 * Builds contexts in a temporary home and checks what a caller can rely on: lazily started worker
 * threads, block_on, the sync gate, startup faults and their order, drive sync, the install
 * identity and the proxy ports. Most tests go from options_under through build_or_fail to an
 * OstrelContext and look at its state or at captured log events. The mode matters throughout: a
 * serving context takes a port and may run the drive loop, an attaching one runs no loop.
 * runtime_threads counts workers for the whole process, so a context left over from one test would
 * upset another.
 */
#include "context.hpp"

#include <pthread.h>

#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "auth/plugin_oauth/token.hpp"
#include "basedirs.hpp"
#include "buildinfo.hpp"
#include "config/file.hpp"
#include "obs/log_init.hpp"
#include "obs/panic.hpp"
#include "proxy/identity.hpp"
#include "drive/status.hpp"
#include "support/forked_child.hpp"
#include "tasks/time_limit.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/log_capture.hpp"
#include "support/scripted_listener.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::context {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using testing::LogCapture;
using testing::TempDir;

// Every folder of the program under `home`, and nothing from the machine.
platform::Environment environment_under(const fs::path& home) {
    return platform::Environment({{"HOME", home.string()},
                                  {"XDG_CONFIG_HOME", (home / "config").string()},
                                  {"XDG_DATA_HOME", (home / "data").string()},
                                  {"XDG_STATE_HOME", (home / "state").string()},
                                  {"XDG_CACHE_HOME", (home / "cache").string()}});
}

// The default of 4 processors gives 2 workers. The same options can build several contexts, which
// then share one home and one port range.
BuildOptions options_under(const fs::path& home, std::optional<std::size_t> processors = 4) {
    // Ports of their own, so that serving contexts never meet the real range.
    const auto first = testing::free_port_run(10);
    return BuildOptions{.proxy_ports = {first, static_cast<std::uint16_t>(first + 9)},
                        .processors = processors,
                        .environment = environment_under(home)};
}

// Turns a build error into an exception, which gtest reports as a failure of the running test; an
// ASSERT cannot be used here because it needs a function returning void.
std::shared_ptr<OstrelContext> build_or_fail(ProxyMode mode, BuildOptions options) {
    auto ctx = build(mode, std::move(options));
    if (!ctx) throw std::runtime_error(ctx.error().text);
    return std::move(*ctx);
}

// The threads of this process named "ostrel-rt".
std::size_t runtime_threads() {
    std::size_t count = 0;
    for (const auto& task : fs::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name == kWorkerThreadName) ++count;
    }
    return count;
}

// The suffix is taken by value because the coroutine body starts later, when a reference to a
// temporary argument could already dangle.
asio::awaitable<std::string> thread_name_and(std::string suffix) {
    // Linux thread names have at most 15 characters and a final zero, and pthread_getname_np
    // refuses a smaller buffer.
    char name[16] = {};
    ::pthread_getname_np(::pthread_self(), name, sizeof name);
    co_return std::string(name) + suffix;
}

TEST(WorkerCount, IsHalfTheProcessorsButAtLeastTwo) {
    // Halving rounds down and the result is never below 2: 5 gives 2, 7 gives 3, and an unknown or
    // zero count also gives 2.
    const std::vector<std::pair<std::optional<std::size_t>, std::size_t>> cases = {
        {std::nullopt, 2}, {0, 2}, {1, 2}, {4, 2}, {5, 2}, {6, 3}, {7, 3}, {8, 4}, {12, 6}};
    for (const auto& [processors, workers] : cases)
        EXPECT_EQ(worker_count(processors), workers) << processors.value_or(0);
}

TEST(Context, RunsCoroutinesOnNamedWorkersSizedByTheProcessors) {
    for (const auto& [processors, workers] : {std::pair<std::size_t, std::size_t>{4, 2}, {12, 6}}) {
        const TempDir home;
        // Fails at once if a context of an earlier test is still alive, since the counts below
        // would then be wrong.
        ASSERT_EQ(runtime_threads(), 0u);
        auto ctx = build_or_fail(ProxyMode::Attach, options_under(home.path(), processors));
        EXPECT_EQ(runtime_threads(), 0u) << "a context that never ran anything started no worker";

        // The first operation starts all the workers, not just the one that runs it, so the count
        // right after is 2 for 4 processors and 6 for 12.
        const auto answer = ctx->block_on(thread_name_and(" ran"));
        ASSERT_TRUE(answer);
        EXPECT_EQ(*answer, "ostrel-rt ran");
        EXPECT_EQ(runtime_threads(), workers);
        EXPECT_TRUE(ctx->startup_faults().empty());

        // This gives up the last reference, so the context is destroyed here, and its destruction
        // waits for the workers.
        ctx.reset();
        EXPECT_EQ(runtime_threads(), 0u) << "the workers are joined with the context";
    }
}

TEST(Context, LogsItsStartWithVersionCommitAndMode) {
    for (const auto mode : {ProxyMode::Serve, ProxyMode::Attach}) {
        const TempDir home;
        const LogCapture capture;
        const auto ctx = build_or_fail(mode, options_under(home.path()));
        const auto starts = capture.with_message("ostrel starting");
        ASSERT_EQ(starts.size(), 1u);
        EXPECT_EQ(starts[0].level, obs::Level::Info);
        EXPECT_EQ(starts[0].target, "nimbrel_ostrel::context");
        EXPECT_EQ(starts[0].field("version"), std::string(brand::current().version));
        EXPECT_EQ(starts[0].field("commit"), std::string(buildinfo::git_sha_short()));
        EXPECT_EQ(starts[0].field("mode"), mode == ProxyMode::Serve ? "Serve" : "Attach");
    }
}

// A global, since record_panic is a plain function and has no other place to put what it saw. The
// test clears it first and reads it after block_on has returned.
std::vector<std::string> panics_seen;
void record_panic(const obs::PanicInfo& panic) { panics_seen.push_back(panic.payload.value_or("?")); }

// One function for both outcomes: 1 throws, 0 returns 0. The throw happens inside the coroutine,
// so it comes out while block_on runs it and not at the call.
asio::awaitable<int> throws_after(int value) {
    if (value > 0) throw std::runtime_error("lost the gateway");
    co_return value;
}

TEST(Context, BlockOnReportsAnEscapingExceptionAsAPanicAndGoesOn) {
    const TempDir home;
    const auto ctx = build_or_fail(ProxyMode::Attach, options_under(home.path()));
    panics_seen.clear();
    // The hook stays set until it is replaced, so it is taken off again before a failed assertion
    // can leave the test.
    obs::set_panic_hook(record_panic);
    const auto failed = ctx->block_on(throws_after(1));
    obs::set_panic_hook(nullptr);

    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "operation panicked: lost the gateway");
    EXPECT_EQ(panics_seen, std::vector<std::string>{"lost the gateway"});
    // The runtime survives it.
    EXPECT_EQ(ctx->block_on(throws_after(0)), 0);
}

TEST(Context, BlockOnRunsAVoidOperation) {
    const TempDir home;
    const auto ctx = build_or_fail(ProxyMode::Attach, options_under(home.path()));
    bool ran = false;
    // The flag is passed as an argument, which the coroutine copies into its frame; a capture
    // would stay in the closure object, which is a temporary here.
    const auto done = ctx->block_on([](bool* flag) -> asio::awaitable<void> {
        *flag = true;
        co_return;
    }(&ran));
    EXPECT_TRUE(done);
    EXPECT_TRUE(ran);
}

TEST(Context, HoldsThePluginOAuthStateWithoutOpeningTheCredentialStore) {
    const TempDir home;
    const auto ctx = build_or_fail(ProxyMode::Attach, options_under(home.path()));
    auto& oauth = ctx->plugin_oauth();
    // The debug text shows the backend as not yet set up: building the context created the state
    // but left the store unopened.
    EXPECT_EQ(oauth.secrets().debug(), "SecretStore { backend: <uninit> }");
    EXPECT_EQ(auth::plugin_oauth::oauth_client_path(oauth.env()),
              home.path() / "cache" / std::string(brand::current().brand_dir) / "oauth_client.json");
}

TEST(Context, ABrokenActivityLogFolderIsAFaultAndTheLogStillWorks) {
    const TempDir home;
    // The state folder, under which the log folder lies, is a file.
    testing::write_file(home / "state", "not a folder");
    const auto options = options_under(home.path());
    // Runs the same step alone on the same folder to get the expected error text, rather than
    // spelling it out here.
    const auto expected = feedback::install_activity_writer(feedback::ActivityLog(),
                                                            basedirs::log_dir(options.environment));
    ASSERT_FALSE(expected);

    const auto ctx = build_or_fail(ProxyMode::Attach, options);
    // The registry cache below the same folder cannot be read either.
    EXPECT_EQ(ctx->startup_faults(), (std::vector<StartupFault>{{"activity log", expected.error().text()},
                                                                {"mcp registry cache", "Not a directory (os error 20)"}}));
    ctx->activity().info("still kept");
    ASSERT_EQ(ctx->activity().recent(1).size(), 1u);
    EXPECT_EQ(ctx->activity().recent(1)[0].line, "still kept");
}

TEST(Context, AnUnusableLogFolderIsTheFirstFault) {
    const TempDir home;
    testing::write_file(home / "state", "not a folder");
    testing::ForkedChild child([&](const testing::ForkedChild::Link& link) {
        // The logging set-up is once per process, so it runs in a child of its own.
        const auto init = obs::log_init::init(obs::log_init::Settings{
            .app_slug = "quenlo-ostrel", .log_format = {}, .filter = {}, .log_dir = home / "state" / "logs"});
        // The error wanted here is the inner value: init itself must succeed and still hold an
        // error about the folder. Anything else is reported, and the parent's first check fails on
        // that text.
        if (!init || !*init) return link.report("the log set-up did not fail");
        auto ctx = build(ProxyMode::Attach, options_under(home.path()));
        if (!ctx) return link.report(ctx.error().text);
        // The parent reads the reports one by one, in this order. The closing "end" shows that no
        // further fault followed.
        link.report((*init)->text());
        for (const auto& fault : (*ctx)->startup_faults()) link.report(fmt::format("{}|{}", fault.label, fault.detail));
        link.report("end");
    });
    const auto log_error = child.next_report();
    EXPECT_EQ(log_error.find("create log directory "), 0u) << log_error;
    EXPECT_EQ(child.next_report(), "log file|" + log_error);
    EXPECT_EQ(child.next_report().find("activity log|"), 0u);
    EXPECT_EQ(child.next_report(), "mcp registry cache|Not a directory (os error 20)");
    EXPECT_EQ(child.next_report(), "end");
}

// Waits at the sync gate, noting when it was admitted and when it let go.
asio::awaitable<void> sync_attempt(const SyncGate& gate, std::vector<std::string>* trace, std::mutex* mutex,
                                   std::string name, std::promise<void>* waiting) {
    {
        // The mutex is let go before the wait below. Held across the suspension, it would block
        // the test thread, which needs it to write "first out" before it frees the gate.
        std::lock_guard lock(*mutex);
        trace->push_back(name + " waits");
    }
    // Signalled before the wait, so the test knows that this attempt has been recorded as waiting.
    if (waiting) waiting->set_value();
    auto permit = co_await gate.acquire();
    // The lock is destroyed before the permit, so the entry is in the trace before the gate opens
    // for the next attempt.
    std::lock_guard lock(*mutex);
    trace->push_back(name + " in");
}

TEST(SyncGate, AdmitsOneAttemptAtATime) {
    const TempDir home;
    const auto ctx = build_or_fail(ProxyMode::Serve, options_under(home.path()));
    std::vector<std::string> trace;
    std::mutex mutex;

    auto acquired = ctx->block_on(ctx->sync_gate().acquire());
    ASSERT_TRUE(acquired);
    std::optional<SyncPermit> first(std::move(*acquired));
    std::promise<void> second_waiting;
    std::promise<void> second_done;
    // Runs on the context's workers while the test thread waits. Trace, mutex and promises are
    // handed over by pointer or reference, so the test must wait for second_done before they go.
    asio::co_spawn(ctx->executor(), sync_attempt(ctx->sync_gate(), &trace, &mutex, "second", &second_waiting),
                   [&](std::exception_ptr) { second_done.set_value(); });
    second_waiting.get_future().wait();
    {
        // Written while the permit is still held. Were it written after the reset, "second in"
        // could come first.
        std::lock_guard lock(mutex);
        trace.push_back("first out");
    }
    first.reset();
    second_done.get_future().wait();

    EXPECT_EQ(trace, (std::vector<std::string>{"second waits", "first out", "second in"}));
    // Released again by the second attempt, so a third gets in.
    EXPECT_TRUE(ctx->block_on(sync_attempt(ctx->sync_gate(), &trace, &mutex, "third", nullptr)));
    EXPECT_EQ(trace.back(), "third in");
}

TEST(SyncProgressSlot, PostsToTheLatestCallbackOutsideItsLock) {
    SyncProgressSlot slot;
    slot.post({"manifest", "manifest", 1, 1});  // nothing installed: nothing happens

    std::vector<sync::SyncProgress> first;
    std::vector<sync::SyncProgress> second;
    slot.install([&](const sync::SyncProgress& p) {
        first.push_back(p);
        // A callback may replace itself; this would deadlock under the slot's lock.
        slot.install([&](const sync::SyncProgress& q) { second.push_back(q); });
    });
    // The first post goes to the first callback, which installs the second; so step 1 of 6 lands
    // in first and step 2 of 6 in second.
    slot.post({"hosts", "claude-code", 1, 6});
    slot.post({"hosts", "codex", 2, 6});
    EXPECT_EQ(first, (std::vector<sync::SyncProgress>{{"hosts", "claude-code", 1, 6}}));
    EXPECT_EQ(second, (std::vector<sync::SyncProgress>{{"hosts", "codex", 2, 6}}));
}

TEST(Context, AMalformedConfigIsTheMcpRegistryCacheFaultAndAMissingOneNone) {
    const TempDir home;
    const auto options = options_under(home.path());
    EXPECT_TRUE(build_or_fail(ProxyMode::Attach, options)->startup_faults().empty());

    const auto path = basedirs::config_file_path(options.environment);
    ASSERT_TRUE(path);
    fs::create_directories(path->parent_path());
    testing::write_file(*path, "gateway_url = [\n");
    // Loaded here directly, so that both faults can be compared with the loader's own text.
    const auto expected = config::Config::load(options.environment);
    ASSERT_FALSE(expected);
    // The registry cache cannot load, and the proxy falls back to the default gateway.
    EXPECT_EQ(build_or_fail(ProxyMode::Attach, options)->startup_faults(),
              (std::vector<StartupFault>{{"mcp registry cache", expected.error().text()},
                                         {"config", expected.error().text()}}));
}

TEST(Context, LoadsTheMcpRegistryCacheOfItsGatewayOrRecordsTheFault) {
    const TempDir home;
    const auto options = options_under(home.path());
    const auto config = basedirs::config_file_path(options.environment);
    const auto metadata = basedirs::metadata_dir(options.environment);
    ASSERT_TRUE(config && metadata);
    fs::create_directories(config->parent_path());
    fs::create_directories(*metadata);
    testing::write_file(*config, "gateway_url = \"https://gw.example.com\"\n");
    const auto cache = *metadata / "mcp-servers.json";
    // The gateway here has a final slash that the configuration lacks, and the two still match.
    // The server named Docs is found under docs.
    testing::write_file(cache, R"({"gateway": "https://gw.example.com/",
                                   "servers": [{"name": "Docs", "url": "https://docs.example.com/mcp"}]})");
    const auto ctx = build_or_fail(ProxyMode::Attach, options);
    EXPECT_TRUE(ctx->startup_faults().empty());
    EXPECT_EQ(ctx->mcp_registry()->count("docs"), 1u);

    // A damaged cache costs the registry, not the context: the build succeeds with one fault and
    // an empty registry.
    testing::write_file(cache, "{");
    const auto broken = build_or_fail(ProxyMode::Attach, options);
    ASSERT_EQ(broken->startup_faults().size(), 1u);
    EXPECT_EQ(broken->startup_faults()[0].label, "mcp registry cache");
    EXPECT_TRUE(broken->startup_faults()[0].detail.starts_with("parse " + cache.string())) << broken->startup_faults()[0].detail;
    EXPECT_TRUE(broken->mcp_registry()->empty());
}

TEST(Context, DecidesDriveSyncOnlyInAServingProcess) {
    // A copy of the current brand without a workspace folder. The options hold a pointer to it, so
    // it has to outlive the contexts built from them.
    brand::Brand no_workspace = brand::current();
    no_workspace.workspace_folder = "";
    constexpr std::string_view kNoWorkspace = "drive sync off: this brand has no workspace folder";
    constexpr std::string_view kDisabled = "drive sync off: disabled in the ostrel config";
    constexpr std::string_view kNoConfig = "drive sync reads no config; it runs with the defaults";
    struct Case {
        ProxyMode mode;
        const brand::Brand* brand;
        std::optional<std::string_view> config;
        std::vector<std::string_view> logged;  // of the three messages above
        bool runs;
    };
    // The rows show the order of the decision. An attaching process logs nothing, even with no
    // workspace and drive sync disabled, so the mode comes first. In a serving one the missing
    // workspace turns drive sync off although the configuration enables it. The fourth file is
    // valid TOML, but drive is a number where a table is expected.
    const std::vector<Case> cases = {
        {ProxyMode::Serve, &brand::current(), std::nullopt, {}, true},
        {ProxyMode::Serve, &brand::current(), "[drive]\nenabled = true\n", {}, true},
        {ProxyMode::Serve, &brand::current(), "[drive]\nenabled = false\n", {kDisabled}, false},
        // An unreadable configuration: the proxy is not served, so neither is drive sync.
        {ProxyMode::Serve, &brand::current(), "drive = 1\n", {}, false},
        {ProxyMode::Serve, &no_workspace, "[drive]\nenabled = true\n", {kNoWorkspace}, false},
        {ProxyMode::Attach, &no_workspace, "[drive]\nenabled = false\n", {}, false},
        {ProxyMode::Attach, &brand::current(), std::nullopt, {}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} workspace={:?} config={:?}", mode_name(c.mode), c.brand->workspace_folder,
                                 c.config.value_or("none")));
        const TempDir home;
        auto options = options_under(home.path());
        options.brand = c.brand;
        if (c.config) {
            const auto path = *basedirs::config_file_path(options.environment);
            fs::create_directories(path.parent_path());
            testing::write_file(path, *c.config);
        }
        const LogCapture capture;
        const auto ctx = build_or_fail(c.mode, options);

        std::vector<std::string_view> logged;
        // All three messages are looked for in each row, so one that is logged without being
        // expected fails the comparison as well.
        for (const auto message : {kNoWorkspace, kDisabled, kNoConfig}) {
            for (const auto& event : capture.with_message(message)) {
                logged.push_back(message);
                EXPECT_EQ(event.level, message == kNoConfig ? obs::Level::Warn : obs::Level::Info);
                EXPECT_EQ(event.target, "nimbrel_ostrel::context");
                if (message == kNoConfig) {
                    EXPECT_TRUE(event.field("error")) << "names the config error";
                }
            }
        }
        EXPECT_EQ(logged, c.logged);
        // The folder is set exactly when drive sync runs, so it stands for the decision: home,
        // then the brand's workspace folder, then Drive.
        EXPECT_EQ(ctx->drive_folder(), c.runs ? std::optional(home / std::string(c.brand->workspace_folder) / "Drive")
                                              : std::nullopt);
    }
}

TEST(Context, TakesOnlyAnInstallIdThatIsADeviceIdForTheDrive) {
    constexpr std::string_view kNotADevice = "drive sync off: the install id is not a device id";
    struct Case {
        std::optional<std::string> install_id;
        bool valid;
    };
    // Blank, empty and absent ids are treated alike: no device id and one warning. A valid id is
    // kept unchanged.
    const std::vector<Case> cases = {{"Ab3_x-9zQw0", true}, {"  ", false}, {"", false}, {std::nullopt, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.install_id.value_or("<none>"));
        const LogCapture capture;
        const auto id = drive_device_id(c.install_id);
        EXPECT_EQ(id.has_value(), c.valid);
        if (id) {
            EXPECT_EQ(id->str(), *c.install_id);
        }
        const auto warned = capture.with_message(kNotADevice);
        ASSERT_EQ(warned.size(), c.valid ? 0u : 1u);
        if (!c.valid) {
            EXPECT_EQ(warned[0].level, obs::Level::Warn);
            EXPECT_TRUE(warned[0].field("error"));
        }
    }
}

// A serving context signed in against the test store runs the loop, which brings the store's
// document down; an attaching one has the handle but no loop.
TEST(Context, AServingContextRunsTheDriveLoopAndAnAttachingOneOnlyHasTheHandle) {
    const testing::AuthAccount account;
    testing::TestGateway gateway;
    const testing::AuthRoutes auth(gateway, account);
    testing::DriveRoutes store(gateway, auth);
    gateway.start();
    // The document exists before the context is built, so the first pass has something to bring
    // down.
    store.web_create("a.md", "alpha");
    const TempDir home;
    auto options = options_under(home.path());
    testing::write_file(home / "pat.txt", account.pat);
    fs::permissions(home / "pat.txt", fs::perms::owner_read | fs::perms::owner_write);
    const auto config = *basedirs::config_file_path(options.environment);
    fs::create_directories(config.parent_path());
    // The ~ stands for HOME, which environment_under sets to this temporary folder, so the token
    // file written above is the one found.
    testing::write_file(config, fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));

    auto ctx = build_or_fail(ProxyMode::Serve, options);
    ASSERT_TRUE(ctx->proxy().serving());
    ASSERT_TRUE(ctx->drive_folder());
    ASSERT_TRUE(ctx->drive());
    EXPECT_FALSE(ctx->take_drive_receiver()) << "the loop holds the receiving end";
    const auto file = *ctx->drive_folder() / "a.md";
    auto status = ctx->drive()->status()->subscribe();
    // Waits for the first status that has a sync time. An empty result from changed ends the loop,
    // and false then says that no pass was seen.
    auto first_pass = [](tasks::Subscription<drive::status::DriveStatus> changes) -> asio::awaitable<bool> {
        while (auto next = co_await changes.changed())
            if (next->synced_at) co_return true;
        co_return false;
    };
    const auto synced = ctx->block_on(tasks::within(std::chrono::seconds(60), first_pass(std::move(status))));
    // Three layers are checked: the result of block_on, that of the time limit and the coroutine's
    // own bool.
    ASSERT_TRUE(synced && *synced && **synced) << "the loop ran no pass";
    EXPECT_EQ(testing::read_file(file), "alpha");
    EXPECT_TRUE(ctx->drive()->status()->snapshot().enabled);

    auto attached = build_or_fail(ProxyMode::Attach, options);
    ASSERT_TRUE(attached->drive());
    EXPECT_FALSE(attached->drive_folder());
    EXPECT_TRUE(attached->take_drive_receiver()) << "no loop took the receiving end";
    EXPECT_EQ(attached->drive()->status()->snapshot(), drive::status::DriveStatus{});
}

// Marks its frame's end, so a test sees that the frame was destroyed rather than leaked.
struct FrameEnd {
    std::atomic<int>* ends;
    ~FrameEnd() { ++*ends; }
};

asio::awaitable<std::expected<void, std::string>> request_that_hangs(net::HttpClient client, std::string url,
                                                                     std::atomic<int>* ends) {
    // Declared first, so that it is destroyed after the request and the response.
    const FrameEnd end{ends};
    net::Request request;
    request.url = std::move(url);
    auto response = co_await client.send(std::move(request));
    if (!response) co_return std::unexpected(response.error().text());
    co_return std::expected<void, std::string>{};
}

asio::awaitable<std::expected<void, std::string>> waits_forever(std::atomic<int>* ends) {
    const FrameEnd end{ends};
    // The latest possible time point never comes, so the coroutine stays suspended until its frame
    // is destroyed.
    asio::steady_timer timer(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await timer.async_wait(asio::use_awaitable);
    co_return std::expected<void, std::string>{};
}

TEST(Context, DropsWithPendingTasksAndAnInFlightRequest) {
    testing::TestGateway gateway;
    gateway.route("GET", "/hang", [](const testing::RecordedRequest&) {
        testing::Response response;
        response.fault = testing::Fault::Hang;
        return response;
    });
    gateway.start();
    const TempDir home;
    // Outside the block, as the frames write to it while the context is being destroyed.
    std::atomic<int> ends = 0;
    {
        auto ctx = build_or_fail(ProxyMode::Serve, options_under(home.path()));
        ctx->task_owner().spawn(waits_forever(&ends));
        ctx->task_owner().spawn(request_that_hangs(ctx->http_client(), gateway.base_url() + "/hang", &ends));
        // Waits until the gateway has the request; otherwise the context might be dropped before
        // anything was in flight.
        ASSERT_TRUE(gateway.wait_for_requests(1, std::chrono::seconds(30)));
        EXPECT_EQ(ends, 0);
    }
    EXPECT_EQ(ends, 2) << "both suspended jobs were destroyed with the runtime";
    EXPECT_EQ(runtime_threads(), 0u);
}

}  // namespace
}  // namespace ostrel::context

namespace ostrel::context {
namespace {

// The labels are views and not copies, so use them only while the context lives.
std::vector<std::string_view> fault_labels(const OstrelContext& ctx) {
    std::vector<std::string_view> labels;
    for (const auto& fault : ctx.startup_faults()) labels.push_back(fault.label);
    return labels;
}

TEST(Context, KeepsADurableInstallIdentity) {
    const TempDir home;
    const auto ctx = build_or_fail(ProxyMode::Attach, options_under(home.path()));
    ASSERT_TRUE(ctx->install_id());
    EXPECT_TRUE(ctx->identity_durable());
    // Loads the id a second time from a new environment with the same folders. Getting the same
    // one shows that it was stored there, as a newly minted one would differ.
    EXPECT_EQ(proxy::identity::load_or_mint_install_id(environment_under(home.path())).value(), *ctx->install_id());
    EXPECT_TRUE(std::holds_alternative<proxy::handle::Attached>(ctx->proxy().role));
}

TEST(Context, AnInstallIdentityThatCannotBeStoredIsAFaultAndLivesInMemory) {
    const TempDir home;
    auto options = options_under(home.path());
    // The configuration home is a file: nothing can be stored under it.
    testing::write_file(home / "config", "");
    const auto ctx = build_or_fail(ProxyMode::Serve, options);
    ASSERT_TRUE(ctx->install_id());
    EXPECT_EQ(ctx->install_id()->size(), 11u);
    EXPECT_FALSE(ctx->identity_durable());
    const auto labels = fault_labels(*ctx);
    const std::vector<std::string_view> order = {"log file",       "activity log", "mcp registry cache",
                                                 "install identity", "config",     "loopback secret",
                                                 "proxy port file", "proxy port"};
    // Checked apart from the order, because the loop below would also accept a list without this
    // label.
    ASSERT_NE(std::find(labels.begin(), labels.end(), "install identity"), labels.end());
    // Recorded in the build's order.
    std::size_t at = 0;
    for (const auto label : labels) {
        // The search starts at the last match, so labels may be missing or repeated but may not go
        // back. After "install identity" at index 3, "proxy port" is found at 7, while "activity
        // log" at 1 would not be found.
        const auto found = std::find(order.begin() + static_cast<std::ptrdiff_t>(at), order.end(), label);
        ASSERT_NE(found, order.end()) << label << " out of order";
        at = static_cast<std::size_t>(found - order.begin());
    }
    EXPECT_FALSE(ctx->proxy().serving());
}

// Takes ports of the real range: these cases take turns with every other user of it.
TEST(ProxyPorts, AServingContextTakesTheRealRangeAndAnAttachingOneFindsIt) {
    const TempDir home;
    auto options = options_under(home.path());
    // Drops the private range set by options_under; the defaults are the 10 ports checked below.
    options.proxy_ports = {};
    const auto owner = build_or_fail(ProxyMode::Serve, options);
    ASSERT_TRUE(owner->proxy().serving()) << fmt::format("{}", owner->proxy());
    const auto port = owner->proxy().loopback.port;
    EXPECT_TRUE(port >= 48217 && port <= 48226) << port;
    // A fault about the port is tolerated, since other programs on the machine can hold ports of
    // the shared range.
    EXPECT_TRUE(fault_labels(*owner).empty() ||
                fault_labels(*owner) == std::vector<std::string_view>{"proxy port"});

    const auto attached = build_or_fail(ProxyMode::Attach, options);
    EXPECT_EQ(attached->proxy().loopback.port, port);
    EXPECT_TRUE(attached->proxy().loopback.confirmed);
    // The attaching context does not carry the secret. It is read on demand, and the owner's is
    // found because both use the same home.
    EXPECT_FALSE(attached->proxy().loopback.secret);
    EXPECT_EQ(attached->proxy().loopback.load_secret(options.environment).value(), *owner->proxy().loopback.secret);
    EXPECT_FALSE(attached->drive_folder());
}

}  // namespace
}  // namespace ostrel::context
