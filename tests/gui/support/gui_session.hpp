// The display and bus harness of the GUI tests: a virtual X display (Xvfb) and a private D-Bus
// session bus per test, a private HOME/XDG tree, children started into all of it, and what a
// test reads back (windows by title, screenshots, the program's log and activity file).
//
// Suites named "GuiDisplay…" carry the ctest label "gui". A suite that also serves the proxy's
// ports 48217-48226 is named "ProxyPortsGuiDisplay…": ctest's launcher then starts the whole test
// process, and so the display, the bus and every child, in a private network namespace (or,
// where none can be made, under the "ProxyPorts" resource lock).
#pragma once

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing::gui {

// The executable's log files under the tree `env` names, concatenated.
std::string program_log_text(const platform::Environment& env);

// An Xvfb server of its own; it picks a free display number and reports it (-displayfd), and
// listens on no TCP port.
class VirtualDisplay {
public:
    explicit VirtualDisplay(const std::filesystem::path& dir);
    // ":N".
    const std::string& name() const { return name_; }

private:
    std::unique_ptr<ChildProcess> server_;
    std::string name_;
};

// A private session bus (dbus-daemon --session) of its own.
class SessionBus {
public:
    explicit SessionBus(const std::filesystem::path& dir);
    const std::string& address() const { return address_; }

private:
    std::unique_ptr<ChildProcess> daemon_;
    std::string address_;
};

class GuiSession {
public:
    GuiSession();

    const TempDir& dir() const { return dir_; }
    const std::string& display() const { return display_.name(); }
    // "NAME=value" for a child: the private tree, DISPLAY, the bus, NO_AT_BRIDGE=1, the toolkit
    // leak suppressions and no leak search (the webview's threads crash its tracer).
    std::vector<std::string> environment() const;
    // Starts `argv` with that environment; its output goes to "{name}.out" and "{name}.err".
    std::unique_ptr<ChildProcess> start(const std::vector<std::string>& argv, const std::string& name) const;

    // A stand-in desktop service on the bus (tests/support/bin/desktop_stub.cpp: "portal",
    // "notifications" or "file-manager" and its arguments), once it owns its name; throws when
    // it does not within 30 s.
    std::unique_ptr<ChildProcess> start_desktop_stub(const std::vector<std::string>& args) const;

    // The titles of the mapped top-level windows.
    std::vector<std::string> windows() const;
    // Waits until a window titled `title` is mapped; false after 30 s.
    bool wait_for_window(const std::string& title) const;
    // Sends that window the close request a window manager would send; false when none is mapped.
    bool close(const std::string& title) const;
    // The states the window titled `title` asks the window manager for (_NET_WM_STATE atom
    // names); none when no such window is mapped.
    std::vector<std::string> window_states(const std::string& title) const;
    // Saves the root window as <build>/gui-screenshots/{name}.png and returns its path.
    std::filesystem::path screenshot(const std::string& name) const;

    // The private tree's variables (HOME, the XDG folders, PATH, the machine folders).
    platform::Environment env() const { return platform::Environment({tree_.begin(), tree_.end()}); }
    // The executable's log files and activity file under the private tree, concatenated.
    std::string log_text() const;
    std::string activity_text() const;

private:
    struct Probed {
        int status = -1;
        std::string out;
    };
    Probed probe(const std::vector<std::string>& args) const;
    std::filesystem::path log_dir() const;

    TempDir dir_;
    std::map<std::string, std::string> tree_;
    VirtualDisplay display_;
    SessionBus bus_;
};

}  // namespace ostrel::testing::gui
