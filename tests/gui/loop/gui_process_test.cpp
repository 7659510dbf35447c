// The real `ostrel gui` process under the virtual display with a private bus: it serves the
// proxy, runs its loop and ends with status 0 on SIGINT or SIGTERM; without a display it ends
// with status 1. It serves the proxy's real ports, hence the suite's name (see gui_session.hpp).
#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "gui/support/gui_session.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui {
namespace {

using namespace std::chrono_literals;

int exit_status(const std::optional<int>& status) {
    return status && WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
}

std::size_t occurrences(const std::string& text, std::string_view part) {
    std::size_t count = 0;
    for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
    return count;
}

constexpr std::string_view kProxyNote = "local proxy listening on 127.0.0.1:";
constexpr std::string_view kWindowOpened = "opened native settings window";
constexpr std::string_view kQuitLine = "gui quit requested; leaving the event loop";

class ProxyPortsGuiDisplayProcess : public ::testing::Test {
protected:
    // Starts `ostrel gui` and waits until its proxy note is in the activity file and its window
    // is open, the last step before its loop runs.
    std::unique_ptr<testing::ChildProcess> started_gui() {
        const auto notes = occurrences(session.activity_text(), kProxyNote);
        const auto opened = occurrences(session.activity_text(), kWindowOpened);
        auto gui = session.start({testing::executable(), "gui"}, "gui");
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (occurrences(session.activity_text(), kProxyNote) > notes &&
                occurrences(session.activity_text(), kWindowOpened) > opened)
                return gui;
            std::this_thread::sleep_for(50ms);
        }
        ADD_FAILURE() << "the GUI did not start: " << testing::read_file(session.dir() / "gui.err");
        return gui;
    }

    testing::gui::GuiSession session;
};

TEST_F(ProxyPortsGuiDisplayProcess, SigintAndSigtermEachEndTheGuiWithStatusZero) {
    for (const int signal : {SIGINT, SIGTERM}) {
        SCOPED_TRACE(signal);
        auto gui = started_gui();
        gui->signal(signal);
        EXPECT_EQ(exit_status(gui->wait(30s)), 0) << testing::read_file(session.dir() / "gui.err");
    }
    EXPECT_EQ(occurrences(session.log_text(), kQuitLine), 2u) << session.log_text();
}

TEST_F(ProxyPortsGuiDisplayProcess, CtrlCTwiceExitsOnceWithStatusZero) {
    auto gui = started_gui();
    gui->signal(SIGINT);
    gui->signal(SIGINT);
    EXPECT_EQ(exit_status(gui->wait(30s)), 0) << testing::read_file(session.dir() / "gui.err");
    EXPECT_GE(occurrences(session.log_text(), kQuitLine), 1u);
}

TEST(ProxyPortsGuiProcess, WithoutADisplayTheGuiEndsWithStatusOneAndSaysWhy) {
    const testing::TempDir dir;
    std::vector<std::string> environment;
    for (const auto& [key, value] : testing::scratch_home(dir.path())) environment.push_back(key + "=" + value);
    environment.push_back("LSAN_OPTIONS=suppressions=" + testing::build_path("tests/gui-toolkit-leaks.supp"));
    testing::ChildProcess gui({testing::executable(), "gui"}, (dir / "gui.err").string(), (dir / "gui.out").string(), {},
                              environment);
    EXPECT_EQ(exit_status(gui.wait(60s)), 1);
    EXPECT_NE(testing::read_file(dir / "gui.err").find("gui: failed to build event loop: "), std::string::npos)
        << testing::read_file(dir / "gui.err");
}

}  // namespace
}  // namespace ostrel::gui
