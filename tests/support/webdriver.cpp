/*
 * Drives a browser through a WebKitWebDriver child process. The constructor starts the driver,
 * waits until it answers and opens a session, whose id then goes in front of the path of later
 * commands. Page and window calls pass through command(), which sends one HTTP request on its own
 * connection and returns the reply's "value" or throws. Teardown goes session, browser, driver,
 * and the browser's pid has to be looked up while the driver still has it as a child.
 */
#include "support/webdriver.hpp"

#include <chrono>
#include <csignal>
#include <stdexcept>
#include <thread>

#include <boost/system/system_error.hpp>
#include <fmt/format.h>

#include "base64.hpp"
#include "support/http_client.hpp"
#include "support/scripted_listener.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kDriver = "/usr/bin/WebKitWebDriver";

}  // namespace

WebDriverSession::WebDriverSession(const std::filesystem::path& dir, const std::vector<std::string>& environment,
                                   const std::string& binary, const std::vector<std::string>& args) {
    port_ = closed_port();
    driver_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{kDriver, fmt::format("--port={}", port_), "--host=127.0.0.1"},
        (dir / "webdriver.err").string(), (dir / "webdriver.out").string(), std::string(), environment);
    bool ready = false;
    // A system_error here means the driver is not listening yet, so it is asked again after 20 ms,
    // until 30 seconds have passed.
    for (auto until = std::chrono::steady_clock::now() + 30s; !ready && std::chrono::steady_clock::now() < until;) {
        try {
            ready = http_request(port_, "GET", "/status").status == 200;
        } catch (const boost::system::system_error&) {
            std::this_thread::sleep_for(20ms);
        }
    }
    if (!ready) throw std::runtime_error("WebKitWebDriver did not start: " + read_file(dir / "webdriver.err"));
    // A nested list of pairs that start with a string becomes a JSON object, while `args` becomes
    // an array, so the browser options read {"binary": "...", "args": [...]}.
    const json capabilities{
        {"capabilities",
         {{"alwaysMatch", {{"webkitgtk:browserOptions", {{"binary", binary}, {"args", args}}}}}}}};
    session_ = command("POST", "/session", capabilities).at("sessionId").get<std::string>();
}

WebDriverSession::~WebDriverSession() {
    // Looked up before end(): once the session is closed the driver may have no child left to
    // find.
    const auto browser = browser_pid();
    try {
        end();
    } catch (const std::exception&) {
        // The driver may have lost its browser already; it is stopped below either way.
    }
    // The next session's browser must not meet this one still running.
    if (browser) {
        // The round for 0 sends nothing and gives the browser 15 seconds to leave by itself;
        // SIGTERM and SIGKILL follow with 15 seconds each, so the wait is about 45 seconds at
        // worst.
        for (const int signal : {0, SIGTERM, SIGKILL}) {
            if (signal != 0) ::kill(*browser, signal);
            for (auto until = std::chrono::steady_clock::now() + 15s;
                 process_alive(*browser) && std::chrono::steady_clock::now() < until;)
                std::this_thread::sleep_for(20ms);
            if (!process_alive(*browser)) break;
        }
    }
    driver_.reset();
}

json WebDriverSession::command(std::string_view method, const std::string& path, const json& body) {
    // With session "abc" open, "/title" becomes "/session/abc/title". Creating a session, and the
    // DELETE from end(), go out with their path as given.
    const auto target = session_.empty() || path == "/session" ? path : "/session/" + session_ + path;
    const auto text = body.is_null() ? std::string() : body.dump();
    Headers headers;
    if (!text.empty()) headers.add("Content-Type", "application/json; charset=utf-8");
    HttpConnection connection(port_, 120s);
    const auto response = connection.send(method, target, headers, text);
    // Parsing without exceptions turns a body that is not JSON into a discarded value, so that
    // case too ends in the error below, with the status and raw body in its text.
    const auto answer = json::parse(response.body, nullptr, false);
    if (response.status != 200 || answer.is_discarded() || !answer.contains("value"))
        throw std::runtime_error(fmt::format("webdriver {} {}: {} {}", method, path, response.status, response.body));
    return answer.at("value");
}

json WebDriverSession::execute(std::string_view script, const json& args) {
    return command("POST", "/execute/sync", json{{"script", script}, {"args", args}});
}

json WebDriverSession::execute_async(std::string_view script, const json& args) {
    return command("POST", "/execute/async", json{{"script", script}, {"args", args}});
}

std::string WebDriverSession::title() { return command("GET", "/title").get<std::string>(); }

std::string WebDriverSession::url() { return command("GET", "/url").get<std::string>(); }

void WebDriverSession::navigate(std::string_view url) { command("POST", "/url", json{{"url", url}}); }

WebDriverSession::Rect WebDriverSession::window_rect() {
    const auto rect = command("GET", "/window/rect");
    return Rect{rect.at("x").get<int>(), rect.at("y").get<int>(), rect.at("width").get<int>(),
                rect.at("height").get<int>()};
}

std::vector<std::string> WebDriverSession::window_handles() {
    return command("GET", "/window/handles").get<std::vector<std::string>>();
}

void WebDriverSession::screenshot(const std::filesystem::path& path) {
    const auto png = base64::decode_standard(command("GET", "/screenshot").get<std::string>());
    if (!png) throw std::runtime_error("webdriver screenshot: " + png.error());
    std::filesystem::create_directories(path.parent_path());
    write_file(path, *png);
}

std::optional<pid_t> WebDriverSession::browser_pid() const {
    if (!driver_) return std::nullopt;
    // The driver starts the browser itself: a child of one of its threads.
    std::error_code ignored;
    // If the driver has gone, its task directory cannot be opened; the error code then yields an
    // end iterator and the result is nullopt instead of an exception.
    for (const auto& task : std::filesystem::directory_iterator(fmt::format("/proc/{}/task", driver_->pid()), ignored)) {
        const auto children = read_file(task.path() / "children");
        // The kernel lists child pids separated by spaces and stol stops at the first one: "4321
        // 4330 " gives 4321.
        if (!children.empty()) return static_cast<pid_t>(std::stol(children));
    }
    return std::nullopt;
}

void WebDriverSession::end() {
    // A test may end the session itself; the destructor's second call then does nothing.
    if (session_.empty()) return;
    const auto path = "/session/" + session_;
    // Cleared before the request, so that command() does not prefix the path again and a failed
    // DELETE is not repeated by the destructor.
    session_.clear();
    command("DELETE", path);
}

}  // namespace ostrel::testing
