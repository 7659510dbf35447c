// A second `ostrel gui` beside a running one under the virtual display: it brings the running
// instance's hidden window back to the front through the focus server and exits 0; with a
// record whose port has no listener it removes the record, says so and exits 1. Both serve the
// proxy's real ports, hence the suite's name (see gui_session.hpp).
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "gui/support/gui_session.hpp"
#include "single_instance/sidecar.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/scripted_listener.hpp"

namespace ostrel::gui::window {
namespace {

using namespace std::chrono_literals;

int handover_exit_status(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

class ProxyPortsGuiDisplayFocusHandover : public ::testing::Test {
protected:
    bool shown() const {
        for (const auto& window : session.windows())
            if (window == title) return true;
        return false;
    }
    // The running-instance record of the session's tree.
    std::filesystem::path record_path() const {
        std::map<std::string, std::string, std::less<>> variables;
        for (const auto& entry : session.environment()) {
            const auto equals = entry.find('=');
            variables.emplace(entry.substr(0, equals), entry.substr(equals + 1));
        }
        return single_instance::sidecar_path(platform::Environment(std::move(variables)), app::brand_record).value();
    }
    // The first instance, its window open and its record written.
    std::unique_ptr<testing::ChildProcess> first_instance() {
        auto gui = session.start({testing::executable(), "gui"}, "first");
        EXPECT_TRUE(session.wait_for_window(title)) << testing::read_file(session.dir() / "first.err");
        for (auto until = std::chrono::steady_clock::now() + 30s;
             !std::filesystem::exists(record_path()) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(50ms);
        EXPECT_TRUE(std::filesystem::exists(record_path()));
        return gui;
    }
    void expect_first_ends(testing::ChildProcess& gui) {
        gui.signal(SIGTERM);
        EXPECT_EQ(handover_exit_status(gui.wait(30s)), 0) << testing::read_file(session.dir() / "first.err");
        EXPECT_FALSE(std::filesystem::exists(record_path()));
    }

    testing::gui::GuiSession session;
    const std::string title{app::brand_record.window_title};
};

TEST_F(ProxyPortsGuiDisplayFocusHandover, ASecondStartBringsTheHiddenWindowToTheFrontAndExitsZero) {
    auto first = first_instance();
    ASSERT_TRUE(session.close(title));
    for (auto until = std::chrono::steady_clock::now() + 10s; shown() && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    ASSERT_FALSE(shown());

    auto second = session.start({testing::executable(), "gui"}, "second");
    EXPECT_EQ(handover_exit_status(second->wait(60s)), 0) << testing::read_file(session.dir() / "second.err");
    EXPECT_NE(testing::read_file(session.dir() / "second.err")
                  .find("gui: another ostrel instance is already running; focused its window"),
              std::string::npos)
        << testing::read_file(session.dir() / "second.err");
    // The dispatcher shows the existing window again (without an activity line of its own).
    ASSERT_TRUE(session.wait_for_window(title));
    // Looked at by the engineer who changes the hand-over: the window drawn in front.
    std::this_thread::sleep_for(2s);
    session.screenshot("focus-handover");

    expect_first_ends(*first);
}

TEST_F(ProxyPortsGuiDisplayFocusHandover, ARecordWhosePortHasNoListenerIsRemovedAndTheSecondStartExitsOne) {
    auto first = first_instance();
    const single_instance::RunningSidecar stale{static_cast<std::uint32_t>(first->pid()), testing::closed_port(),
                                                std::string(64, 'a')};
    nlohmann::ordered_json stale_json = stale;
    testing::write_file(record_path(), stale_json.dump());

    // Without a display the alert goes to standard error.
    auto environment = session.environment();
    std::erase_if(environment, [](const std::string& entry) { return entry.starts_with("DISPLAY="); });
    testing::ChildProcess second({testing::executable(), "gui"}, (session.dir() / "second.err").string(),
                                 (session.dir() / "second.out").string(), {}, environment);
    EXPECT_EQ(handover_exit_status(second.wait(60s)), 1);
    const auto err = testing::read_file(session.dir() / "second.err");
    EXPECT_NE(err.find("gui: another ostrel instance holds the lock but did not answer the focus request; exiting"),
              std::string::npos)
        << err;
    EXPECT_NE(err.find(std::string(app::brand_record.display_name) +
                       " is already running: It is not responding, so its window could not be opened."),
              std::string::npos)
        << err;
    EXPECT_FALSE(std::filesystem::exists(record_path()));
    EXPECT_TRUE(testing::process_alive(first->pid()));

    expect_first_ends(*first);
}

}  // namespace
}  // namespace ostrel::gui::window
