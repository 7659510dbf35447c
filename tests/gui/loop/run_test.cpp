// gui::run in this process with a scripted toolkit: the start-up, the page's activity feed, the
// quit signals, and a toolkit that cannot start.
#include "gui/run.hpp"

#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "gui/loop/gui_app_home.hpp"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

// A toolkit whose loop runs `body` with its callbacks, then returns once quit was asked.
class ScriptedToolkit final : public toolkit::Toolkit {
public:
    explicit ScriptedToolkit(std::function<void(ScriptedToolkit&)> body) : body_(std::move(body)) {}
    // The body reaches the application only through these callbacks, so they must be stored before
    // run() is entered.
    std::expected<void, std::string> initialise(toolkit::Callbacks given) override {
        callbacks = std::move(given);
        return {};
    }
    // Returns as soon as the body does. quit() only counts, so it cannot cut the body short and
    // the body can go on to check what followed a quit.
    void run() override { body_(*this); }
    void quit() override { ++quits; }
    void wake() override { ++wakes; }
    void start_timer() override { timer_started = true; }
    std::expected<void, std::string> open_path(const std::string&) override { return {}; }
    std::expected<void, std::string> reveal(const std::string&) override { return {}; }
    std::expected<void, std::string> notify(const std::string&, const std::string&) override { return {}; }

    // Runs the woken callback once a wake arrived after `seen` of them.
    void answer_wake_after(int seen) {
        // With `seen` 0 this waits for the first wake. The 10 s limit keeps a missing wake from
        // hanging the test: the callback then runs anyway and the later expectations fail.
        for (auto until = std::chrono::steady_clock::now() + 10s; wakes.load() <= seen && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(5ms);
        callbacks.woken();
    }

    toolkit::Callbacks callbacks;
    // Atomic because the body polls it while a wake may arrive from another thread.
    std::atomic<int> wakes = 0;
    int quits = 0;
    bool timer_started = false;

private:
    std::function<void(ScriptedToolkit&)> body_;
};

class GuiRun : public testing::GuiAppHome {};

TEST_F(GuiRun, StartsFeedsTheActivityToThePageAndEndsWithStatusZeroOnTheFirstQuitSignal) {
    // The page's scripts and the quit count live outside the options because the toolkit is handed
    // over to run() and may be gone when run() returns.
    std::vector<std::string> page;
    int quits = 0;
    RunOptions options;
    // An explicitly empty list, so this run has no host adapter to probe.
    options.adapters = std::vector<const integration::HostApp*>{};
    // Stands in for opening the window: it only connects the page's script sink, without which
    // `page` would stay empty.
    options.handlers.open_settings = [&](GuiApp& app) {
        app.bus().set_webview([&](const std::string& script) -> std::expected<void, std::string> {
            page.push_back(script);
            return {};
        });
    };
    options.load_toolkit = [&]() -> std::expected<std::unique_ptr<toolkit::Toolkit>, std::string> {
        return std::make_unique<ScriptedToolkit>([&](ScriptedToolkit& loop) {
            EXPECT_TRUE(loop.timer_started);
            // The start posted the first gateway probe; its wake is answered with the rest.
            loop.answer_wake_after(0);
            // Read before the line is recorded, so that the wake caused by the line counts as a
            // new one. Read afterwards, it could already include that wake and the wait would run
            // to its limit.
            const int before = loop.wakes.load();
            context->activity().info("hello from the runtime");
            loop.answer_wake_after(before);
            const int before_signals = loop.wakes.load();
            ::raise(SIGINT);
            ::raise(SIGTERM);
            // Waits for both signals' wakes before the single woken() call below; with 2 wakes so
            // far it waits for 4. Answering after the first could miss the second signal.
            for (auto until = std::chrono::steady_clock::now() + 10s;
                 loop.wakes.load() < before_signals + 2 && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(5ms);
            loop.callbacks.woken();
            quits = loop.quits;
        });
    };
    EXPECT_EQ(run(context, std::move(options)), 0);
    // Each signal asks for its own quit, even when both are handled in one woken() call.
    EXPECT_EQ(quits, 2);

    const auto lines = activity_lines();
    // The fixture's context is built in Attach mode, so it does not own the proxy. The run records
    // this as an error line but still goes on and ends with 0.
    EXPECT_NE(std::find(lines.begin(), lines.end(), "internal error: the GUI was started without owning the proxy"),
              lines.end());
    // Event name and payload must be in the same script; other scripts may come before or after
    // it.
    const auto log_event = std::find_if(page.begin(), page.end(), [](const std::string& script) {
        return script.find(R"(emit("log", )") != std::string::npos &&
               script.find(R"("level":"info","line":"hello from the runtime"})") != std::string::npos;
    });
    EXPECT_NE(log_event, page.end());
}

TEST_F(GuiRun, AToolkitThatCannotStartEndsWithStatusOne) {
    class NoDisplay final : public toolkit::Toolkit {
    public:
        // Loading succeeds and initialising fails, so status 1 here comes from initialise(), and
        // run() below must never be reached.
        std::expected<void, std::string> initialise(toolkit::Callbacks) override {
            return std::unexpected(std::string("Cannot open display: "));
        }
        void run() override { ADD_FAILURE() << "ran without a display"; }
        void quit() override {}
        void wake() override {}
        void start_timer() override {}
        std::expected<void, std::string> open_path(const std::string&) override { return {}; }
        std::expected<void, std::string> reveal(const std::string&) override { return {}; }
        std::expected<void, std::string> notify(const std::string&, const std::string&) override { return {}; }
    };
    RunOptions options;
    options.load_toolkit = []() -> std::expected<std::unique_ptr<toolkit::Toolkit>, std::string> {
        return std::make_unique<NoDisplay>();
    };
    EXPECT_EQ(run(context, std::move(options)), 1);
}

}  // namespace
}  // namespace ostrel::gui
