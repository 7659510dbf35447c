// The settings window of a real `ostrel gui` under the virtual display: it opens titled with the
// brand's window title on the app's own page, and a close request hides it while the program
// runs on. It serves the proxy's real ports, hence the suite's name (see gui_session.hpp).
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "gui/support/gui_session.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"

namespace ostrel::gui::window {
namespace {

using namespace std::chrono_literals;

class ProxyPortsGuiDisplaySettingsWindow : public ::testing::Test {
protected:
    bool shown(const std::string& title) const {
        for (const auto& window : session.windows())
            if (window == title) return true;
        return false;
    }

    testing::gui::GuiSession session;
};

TEST_F(ProxyPortsGuiDisplaySettingsWindow, OpensOnTheAppsPageAndACloseRequestOnlyHidesIt) {
    const std::string title(app::brand_record.window_title);
    auto gui = session.start({testing::executable(), "gui"}, "gui");
    ASSERT_TRUE(session.wait_for_window(title)) << testing::read_file(session.dir() / "gui.err");
    EXPECT_NE(session.activity_text().find("opened native settings window (nb:// custom protocol)"), std::string::npos)
        << session.activity_text();
    // The page has had time to draw: looked at by the engineer who changes the window.
    std::this_thread::sleep_for(2s);
    session.screenshot("settings-window");

    ASSERT_TRUE(session.close(title));
    for (auto until = std::chrono::steady_clock::now() + 10s; shown(title) && std::chrono::steady_clock::now() < until;)
        std::this_thread::sleep_for(50ms);
    EXPECT_FALSE(shown(title));
    EXPECT_TRUE(testing::process_alive(gui->pid()));

    gui->signal(SIGTERM);
    const auto status = gui->wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status)) << testing::read_file(session.dir() / "gui.err");
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

}  // namespace
}  // namespace ostrel::gui::window
