/*
 * Runs each GUI test against its own X server and D-Bus daemon, and reads back what the children
 * leave behind. Constructing a session starts both servers and blocks until each has printed the
 * line that names it; those names then go into the environment of the children started through the
 * session. Window queries, close requests and screenshots run a separate probe program, whose exit
 * status and output file carry the answer. Log text comes straight from files under the private
 * tree.
 */
#include "gui/support/gui_session.hpp"

#include <sys/wait.h>

#include <chrono>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand_record.hpp"
#include "platform/environment.hpp"
#include "support/build_path.hpp"
#include "support/scratch_home.hpp"

namespace ostrel::testing::gui {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The first line `path` holds once a child has written it whole; throws after 30 s.
std::string first_line_of(const fs::path& path, const char* what) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        const auto text = read_file(path);
        // Only a newline proves the line complete: a read that catches "9" of "99\n" finds none
        // and polls again.
        if (const auto end = text.find('\n'); end != std::string::npos) return text.substr(0, end);
        std::this_thread::sleep_for(20ms);
    }
    // The error text comes from the sibling file, "xvfb.out" giving "xvfb.err", so callers must
    // name the two outputs alike.
    throw std::runtime_error(fmt::format("{} did not start: {}", what, read_file(fs::path(path).replace_extension("err"))));
}

std::string concatenated_files(const fs::path& dir, std::string_view prefix) {
    std::string text;
    std::error_code ignored;
    // With the error code, a directory that cannot be opened yields no entries and so an empty
    // text, not an exception. Entries come in no specified order, so text from several files need
    // not be chronological.
    for (const auto& entry : fs::directory_iterator(dir, ignored))
        if (entry.path().filename().string().starts_with(prefix)) text += read_file(entry.path());
    return text;
}

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    for (std::size_t start = 0; start < text.size();) {
        const auto end = text.find('\n', start);
        // Without a final newline `end` is npos and substr clamps the length to what is left:
        // "a\nb" gives "a" and "b", while "a\n" gives just "a".
        lines.push_back(text.substr(start, end - start));
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return lines;
}

}  // namespace

VirtualDisplay::VirtualDisplay(const fs::path& dir) {
    // -displayfd 1: the number it chose arrives on standard output, here a file.
    server_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/Xvfb", "-displayfd", "1", "-nolisten", "tcp", "-screen", "0", "1024x768x24"},
        (dir / "xvfb.err").string(), (dir / "xvfb.out").string());
    name_ = ":" + first_line_of(dir / "xvfb.out", "Xvfb");
}

SessionBus::SessionBus(const fs::path& dir) {
    // --nofork keeps the daemon in the process started here, so `daemon_` holds the bus itself and
    // not a parent that has already exited.
    daemon_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{"/usr/bin/dbus-daemon", "--session", "--nofork", "--print-address=1"},
        (dir / "dbus.err").string(), (dir / "dbus.out").string());
    address_ = first_line_of(dir / "dbus.out", "dbus-daemon");
}

// Members are initialised in declaration order, and `dir_` must stay first because the other three
// use its path. Destruction runs in reverse, so the directory goes last.
GuiSession::GuiSession() : tree_(scratch_home(dir_.path())), display_(dir_.path()), bus_(dir_.path()) {}

std::vector<std::string> GuiSession::environment() const {
    std::vector<std::string> environment;
    for (const auto& [key, value] : tree_) environment.push_back(key + "=" + value);
    environment.push_back("DISPLAY=" + display_.name());
    environment.push_back("DBUS_SESSION_BUS_ADDRESS=" + bus_.address());
    environment.push_back("NO_AT_BRIDGE=1");
    environment.push_back("LSAN_OPTIONS=suppressions=" + build_path("tests/gui-toolkit-leaks.supp"));
    // The webview's threads make LeakSanitizer's tracer itself crash at exit (signal 11, exit
    // status 1), so a GUI child is not searched for leaks.
    environment.push_back("ASAN_OPTIONS=detect_leaks=0");
    return environment;
}

std::unique_ptr<ChildProcess> GuiSession::start(const std::vector<std::string>& argv, const std::string& name) const {
    return std::make_unique<ChildProcess>(argv, (dir_ / (name + ".err")).string(), (dir_ / (name + ".out")).string(),
                                          std::string(), environment());
}

std::unique_ptr<ChildProcess> GuiSession::start_desktop_stub(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{build_path("tests/desktop-stub")};
    argv.insert(argv.end(), args.begin(), args.end());
    // An empty `args` throws from at() before anything starts. The first argument names the output
    // files, so two stubs of the same kind in one session share them.
    const auto name = "desktop-stub-" + args.at(0);
    auto stub = start(argv, name);
    // Waiting for "ready" lets a test start its program right after this returns, with the service
    // already on the bus.
    if (first_line_of(dir_ / (name + ".out"), "desktop-stub") != "ready")
        throw std::runtime_error("desktop-stub: " + read_file(dir_ / (name + ".err")));
    return stub;
}

GuiSession::Probed GuiSession::probe(const std::vector<std::string>& args) const {
    std::vector<std::string> argv{build_path("tests/gui-probe")};
    argv.insert(argv.end(), args.begin(), args.end());
    auto environment = this->environment();
    Probed probed;
    {
        // Every probe uses the same two file names, so output must be read before the next probe
        // runs.
        ChildProcess child(argv, (dir_ / "probe.err").string(), (dir_ / "probe.out").string(), {}, environment);
        const auto status = child.wait(30s);
        // A wait that yields no status, or a death by signal, leaves the status at -1, which
        // close() and screenshot() treat as failure.
        if (status && WIFEXITED(*status)) probed.status = WEXITSTATUS(*status);
    }
    probed.out = read_file(dir_ / "probe.out");
    return probed;
}

std::vector<std::string> GuiSession::windows() const { return lines_of(probe({"windows"}).out); }

std::vector<std::string> GuiSession::window_states(const std::string& title) const {
    return lines_of(probe({"state", title}).out);
}

bool GuiSession::wait_for_window(const std::string& title) const {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
        // The title must match exactly, and each pass runs a fresh probe.
        for (const auto& shown : windows())
            if (shown == title) return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

bool GuiSession::close(const std::string& title) const { return probe({"close", title}).status == 0; }

fs::path GuiSession::screenshot(const std::string& name) const {
    const fs::path folder = build_path("gui-screenshots");
    fs::create_directories(folder);
    const auto path = folder / (name + ".png");
    const auto probed = probe({"screenshot", path.string()});
    if (probed.status != 0) throw std::runtime_error("screenshot failed: " + read_file(dir_ / "probe.err"));
    return path;
}

fs::path GuiSession::log_dir() const {
    // Built from the private tree, not the test process's own variables, so the path resolves
    // where the children write.
    const platform::Environment env({tree_.begin(), tree_.end()});
    return basedirs::log_dir(env, app::brand_record).value();
}

std::string program_log_text(const platform::Environment& env) {
    return concatenated_files(basedirs::log_dir(env, app::brand_record).value(), "ostrel.");
}

std::string GuiSession::log_text() const { return program_log_text(env()); }

// The prefix match also takes in names that extend it, such as "activity.jsonl.1".
std::string GuiSession::activity_text() const { return concatenated_files(log_dir(), "activity.jsonl"); }

}  // namespace ostrel::testing::gui
