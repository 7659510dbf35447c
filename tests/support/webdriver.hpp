// A small WebDriver client for the real window's tests: it starts Debian's WebKitWebDriver on a
// free loopback port, opens one session whose "browser" is a program of ours (started by the
// driver with the given arguments and the driver's environment), and speaks the W3C protocol to
// it over HTTP. The program must allow WebKit automation for that to work.
//
// Every call throws std::runtime_error with the driver's answer when the driver reports an error.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/child_process.hpp"

namespace ostrel::testing {

class WebDriverSession {
public:
    struct Rect {
        int x = 0;
        int y = 0;
        int width = 0;
        int height = 0;
    };

    // Starts the driver with `environment` ("NAME=value" each; the browser inherits it), its
    // output in `dir`/webdriver.{out,err}, and a session whose browser is `binary` run with
    // `args`. Throws when the driver does not start or refuses the session.
    WebDriverSession(const std::filesystem::path& dir, const std::vector<std::string>& environment,
                     const std::string& binary, const std::vector<std::string>& args);
    // Ends the session when it is still open, then stops the driver.
    ~WebDriverSession();
    WebDriverSession(const WebDriverSession&) = delete;
    WebDriverSession& operator=(const WebDriverSession&) = delete;

    // The value of `script` run as a function body in the page (`arguments` holds `args`).
    nlohmann::json execute(std::string_view script, const nlohmann::json& args = nlohmann::json::array());
    // The same for a script that reports its value through its last argument, a callback.
    nlohmann::json execute_async(std::string_view script, const nlohmann::json& args = nlohmann::json::array());

    std::string title();
    std::string url();
    void navigate(std::string_view url);
    Rect window_rect();
    std::vector<std::string> window_handles();
    // The page as a PNG, written to `path`.
    void screenshot(const std::filesystem::path& path);

    // The browser the driver started (its child process); none when it has gone.
    std::optional<pid_t> browser_pid() const;
    // Ends the session; the driver then stops the browser.
    void end();

private:
    nlohmann::json command(std::string_view method, const std::string& path, const nlohmann::json& body = nullptr);

    std::unique_ptr<ChildProcess> driver_;
    std::uint16_t port_ = 0;
    std::string session_;
};

}  // namespace ostrel::testing
