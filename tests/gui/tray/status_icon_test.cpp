// The status icon of a real `ostrel gui` on a private session bus: a stand-in watcher
// (support/bin/status_watcher) takes the item's registration, reads its properties and its
// menu's layout and clicks entries as a panel would. It serves the proxy's real ports, hence
// the suite's name (see gui_session.hpp).
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand_record.hpp"
#include "gui/support/gui_session.hpp"
#include "platform/environment.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::gui::tray {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One menu entry as the watcher prints it.
struct StatusMenuEntry {
    // The number by which a click addresses the entry.
    int id = 0;
    std::string type;
    std::string label;
    bool enabled = true;
    // "-" marks an entry that is not a toggle; a toggle that is off has "0".
    std::string toggle;
};

// One reading of the item, as parsed by show(). `menu` is passed back to the watcher program for
// clicks, `icon` is a file path, and `title` may hold two lines joined by a newline.
struct StatusItemView {
    std::string menu;
    std::string title;
    std::string icon;
    std::vector<StatusMenuEntry> entries;
};

// A test writes the configuration first, then calls start_registered(), and passes the pair it
// returns to show() and to the click calls. The watcher runs as a lasting process, while each show
// or click is a short client process of the same program.
class ProxyPortsGuiDisplayStatusIcon : public ::testing::Test {
protected:
    std::string watcher_program() const { return testing::build_path("tests/status-watcher"); }

    // Waits until `file` holds `part`; its text then.
    std::string wait_for_text(const fs::path& file, std::string_view part, std::chrono::seconds limit = 60s) const {
        for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;) {
            // The file may not exist until the process has started, so a missing file counts as
            // empty text and the polling goes on.
            auto text = fs::exists(file) ? testing::read_file(file) : std::string();
            if (text.find(part) != std::string::npos) return text;
            std::this_thread::sleep_for(50ms);
        }
        // This records a failure without stopping the test, and the caller receives an empty
        // string. The program's own error output is added because a start that failed usually
        // explains itself there.
        ADD_FAILURE() << "no " << part << " in " << file << "; gui.err: "
                      << (fs::exists(session.dir() / "gui.err") ? testing::read_file(session.dir() / "gui.err") : "");
        return {};
    }

    // Starts the watcher, then the program, and returns the registered item's name and path.
    std::pair<std::string, std::string> start_registered() {
        watcher = session.start({watcher_program(), "serve"}, "watcher");
        // The program is started after the watcher says it is serving, so that there is something
        // on the bus to take its registration.
        wait_for_text(session.dir() / "watcher.out", "serving\n");
        gui = session.start({testing::executable(), "gui"}, "gui");
        std::istringstream lines(wait_for_text(session.dir() / "watcher.out", "registered "));
        std::string line;
        while (std::getline(lines, line)) {
            std::istringstream words(line);
            std::string word, name, path;
            // A line counts when it has three words of which the first is "registered"; the other
            // two are the item's bus name and path. With no such line the pair is empty, which the
            // tests check before they go on.
            if (words >> word >> name >> path && word == "registered") return {name, path};
        }
        return {};
    }

    // Runs one client call of the watcher program; its standard output.
    std::string run_watcher(const std::vector<std::string>& args, const std::string& name) const {
        std::vector<std::string> argv = {watcher_program()};
        argv.insert(argv.end(), args.begin(), args.end());
        // `name` also names the output files, NAME.out and NAME.err in the session folder, which
        // are read back below.
        auto client = session.start(argv, name);
        const auto status = client->wait(30s);
        // A timeout, a signal or a nonzero exit is recorded as a failure, but the output is still
        // returned, so the caller has to cope with text that is empty or incomplete.
        EXPECT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0)
            << testing::read_file(session.dir() / (name + ".err"));
        return testing::read_file(session.dir() / (name + ".out"));
    }

    StatusItemView show(const std::pair<std::string, std::string>& item, const std::string& name) const {
        StatusItemView view;
        std::istringstream lines(run_watcher({"show", item.first, item.second}, name));
        std::string line;
        while (std::getline(lines, line)) {
            if (line.starts_with("menu=")) view.menu = line.substr(5);
            else if (line.starts_with("title=")) view.title = line.substr(6);
            else if (line.starts_with("icon=")) view.icon = line.substr(5);
            else if (!line.empty() && std::isdigit(static_cast<unsigned char>(line[0]))) {
                // An entry line starts with its number and has five cells: id, type, label,
                // enabled and toggle. For example, 5|separator||1|- gives an empty label in the
                // third cell. A line with another number of cells is left out of the view.
                std::vector<std::string> fields;
                std::istringstream cells(line);
                for (std::string cell; std::getline(cells, cell, '|');) fields.push_back(cell);
                if (fields.size() == 5)
                    view.entries.push_back({std::stoi(fields[0]), fields[1], fields[2], fields[3] == "1", fields[4]});
            } else if (!view.title.empty() && view.icon.empty()) {
                // Text without a known prefix belongs to the title just while a title has been
                // read and no icon yet, so this relies on the watcher printing the title before
                // the icon.
                view.title += "\n" + line;  // the title's second line
            }
        }
        return view;
    }

    // The label must match exactly, and the first match wins. When there is none, the failure is
    // recorded and -1 is returned.
    int id_of(const StatusItemView& view, std::string_view label) const {
        for (const auto& entry : view.entries)
            if (entry.label == label) return entry.id;
        ADD_FAILURE() << "no menu entry " << label;
        return -1;
    }

    // The program's configuration file in the session's tree.
    std::optional<fs::path> config_file() const {
        // The path is worked out from the session's variables, not from those of the test process,
        // so the tests write the file where the started program will look for it. Each pair is
        // split at its first equals sign, since values may contain more.
        std::map<std::string, std::string, std::less<>> variables;
        for (const auto& pair : session.environment()) {
            const auto eq = pair.find('=');
            variables.emplace(pair.substr(0, eq), pair.substr(eq + 1));
        }
        return basedirs::config_file_path(platform::Environment(variables), app::brand_record);
    }

    // The folder the screenshots of this build go to.
    fs::path screenshot_dir() const { return testing::build_path("gui-screenshots"); }

    // Members are destroyed in reverse order, so the program goes first, then the watcher, and the
    // session with its display and bus last.
    testing::gui::GuiSession session;
    std::unique_ptr<testing::ChildProcess> watcher;
    std::unique_ptr<testing::ChildProcess> gui;
};

TEST_F(ProxyPortsGuiDisplayStatusIcon, RegistersItsMenuAndClicksReachTheProgram) {
    // A gateway that answers, and no credential: the first probe settles on "Not signed in".
    testing::TestGateway gateway;
    gateway.start();
    const auto config = config_file();
    ASSERT_TRUE(config);
    // The file is in place before the program starts, so the first probe already goes to the test
    // gateway.
    testing::write_file_in(*config, fmt::format("gateway_url = \"{}\"\n", gateway.base_url()));

    const auto item = start_registered();
    ASSERT_FALSE(item.first.empty());
    const std::string window_title(app::brand_record.window_title);
    ASSERT_TRUE(session.wait_for_window(window_title));

    StatusItemView view;
    // Each round asks the item afresh until the title has left its "Checking gateway" state. After
    // 30 seconds the loop gives up, and the expectations below fail on the last view read.
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        view = show(item, "show");
        if (!view.title.starts_with("Checking gateway")) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_EQ(view.title, "Not signed in\nLast sync: never");
    EXPECT_TRUE(view.icon.ends_with("/normal.png")) << view.icon;
    ASSERT_TRUE(fs::exists(view.icon));
    struct stat folder {};
    ASSERT_EQ(::stat(fs::path(view.icon).parent_path().c_str(), &folder), 0);
    // The mask drops the file type bits from the mode and leaves the permissions: the icon folder
    // is open to its owner alone.
    EXPECT_EQ(folder.st_mode & 0777, 0700u);

    // Each entry becomes one line of text, so a single comparison covers order, labels, state and
    // toggles. "Start at login" with toggle "0" turns into "Start at login toggle=0", and a "-"
    // adds nothing.
    std::vector<std::string> rows;
    for (const auto& entry : view.entries)
        rows.push_back(entry.type == "separator"
                           ? "---"
                           : entry.label + (entry.enabled ? "" : " (disabled)") +
                                 (entry.toggle == "-" ? "" : " toggle=" + entry.toggle));
    const std::vector<std::string> expected = {
        "Not signed in (disabled)",
        "Last sync: never (disabled)",
        "Drive: off (disabled)",
        "---",
        "Sync now",
        "Re-check",
        "Check for updates",
        "---",
        "Show settings window",
        "Open config folder",
        "Start at login toggle=0",
        "---",
        "Sign out (disabled)",
        "Disconnect this computer…",
        "Reset Ostrel completely…",
        "Remove Ostrel application…",
        "Quit",
    };
    EXPECT_EQ(rows, expected);

    // Hidden by a close request, the window comes back from the menu.
    ASSERT_TRUE(session.close(window_title));
    // The window has to be gone before the click. Otherwise the wait after the click could be
    // satisfied by the old window and prove nothing about the menu.
    for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        const auto shown = session.windows();
        if (std::find(shown.begin(), shown.end(), window_title) == shown.end()) break;
        std::this_thread::sleep_for(50ms);
    }
    run_watcher({"click", item.first, view.menu, std::to_string(id_of(view, "Show settings window"))}, "click-settings");
    ASSERT_TRUE(session.wait_for_window(window_title));
    // The window is found as soon as it exists; the pause gives it time to draw its contents
    // before the screenshot.
    std::this_thread::sleep_for(2s);
    session.screenshot("tray-show-settings-window");

    run_watcher({"click", item.first, view.menu, std::to_string(id_of(view, "Quit"))}, "click-quit");
    const auto status = gui->wait(30s);
    // This has to be an ASSERT because the next line dereferences the status, which is empty if
    // the program did not end in time.
    ASSERT_TRUE(status && WIFEXITED(*status)) << testing::read_file(session.dir() / "gui.err");
    EXPECT_EQ(WEXITSTATUS(*status), 0);
}

TEST_F(ProxyPortsGuiDisplayStatusIcon, AnUnreadableConfigurationShowsTheBadgedIcon) {
    const auto config = config_file();
    ASSERT_TRUE(config);
    // The array is never closed, so the file is not valid TOML and reading the configuration
    // fails, although the file itself is there.
    testing::write_file_in(*config, "gateway_url = [unterminated\n");

    const auto item = start_registered();
    ASSERT_FALSE(item.first.empty());
    StatusItemView view;
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        view = show(item, "show");
        // The icon and the tooltip reach the bus as separate updates.
        if (view.icon.ends_with("/badged.png") && view.title.starts_with("Gateway unreachable\n")) break;
        std::this_thread::sleep_for(200ms);
    }
    EXPECT_TRUE(view.icon.ends_with("/badged.png")) << view.icon;
    ASSERT_FALSE(view.entries.empty());
    EXPECT_EQ(view.entries.front().label, "Gateway unreachable");
    EXPECT_TRUE(view.title.starts_with("Gateway unreachable\n")) << view.title;

    // Both icons, for the eye of whoever changes them.
    const auto folder = fs::path(view.icon).parent_path();
    fs::create_directories(screenshot_dir());
    for (const auto* name : {"normal.png", "badged.png"})
        fs::copy_file(folder / name, screenshot_dir() / (std::string("tray-icon-") + name),
                      fs::copy_options::overwrite_existing);
    // Different names alone would not make the badge visible, so the contents of the two files are
    // compared as well.
    EXPECT_NE(testing::read_file(folder / "normal.png"), testing::read_file(folder / "badged.png"));
}

}  // namespace
}  // namespace ostrel::gui::tray
