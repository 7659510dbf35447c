// The settings webview of a real `ostrel gui`, driven through WebKitWebDriver under the virtual
// display: the page it shows and loads, the IPC bus, and the rules that keep it on the app's own
// page. The program serves the proxy's real ports, hence the suite's name (see gui_session.hpp).
#include <algorithm>
#include <chrono>
#include <csignal>
#include <thread>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "brand_record.hpp"
#include "gui/support/gui_session.hpp"
#include "support/build_path.hpp"
#include "support/fake_opener.hpp"
#include "support/webdriver.hpp"
#include "window_state.hpp"

namespace ostrel::gui::window {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr std::string_view kStartUri = "nb://nb.localhost/index.html";

class ProxyPortsGuiDisplayWebview : public ::testing::Test {
protected:
    // The harness's environment with the fake opener first on PATH and automation allowed.
    std::vector<std::string> environment() const {
        auto environment = session.environment();
        for (auto& variable : environment)
            if (variable.starts_with("PATH=")) variable = "PATH=" + opener.dir.path().string() + ":/usr/bin:/bin";
        environment.push_back(brand::env_var("GUI_AUTOMATION", app::brand_record) + "=1");
        return environment;
    }

    // A session on a fresh `ostrel gui`, once its page has loaded.
    std::unique_ptr<testing::WebDriverSession> drive() const {
        auto driver = std::make_unique<testing::WebDriverSession>(session.dir().path(), environment(),
                                                                   testing::executable(), std::vector<std::string>{"gui"});
        EXPECT_TRUE(await_script(*driver, "return document.readyState === 'complete'")) << driver_output();
        return driver;
    }

    // Polls `script` until it returns true; false after 30 s.
    static bool await_script(testing::WebDriverSession& driver, std::string_view script) {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (driver.execute(script) == true) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // Waits until the program's log holds `text`; false after 30 s.
    bool await_log(std::string_view text) const {
        for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;) {
            if (session.log_text().find(text) != std::string::npos) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    std::string driver_output() const { return testing::read_file(session.dir() / "webdriver.err"); }

    static std::filesystem::path screenshot_path(const std::string& name) {
        return std::filesystem::path(testing::build_path("gui-screenshots")) / (name + ".png");
    }

    testing::gui::GuiSession session;
    testing::FakeOpener opener;
};

TEST_F(ProxyPortsGuiDisplayWebview, ShowsTheAppsPageWithItsModulesAndCatalog) {
    auto driver = drive();
    EXPECT_EQ(driver->title(), app::brand_record.window_title);
    const auto rect = driver->window_rect();
    EXPECT_EQ(rect.width, 1100);
    EXPECT_EQ(rect.height, 760);
    EXPECT_EQ(driver->url(), kStartUri);
    // The views are defined by the page's module graph.
    EXPECT_TRUE(await_script(*driver, "return customElements.get('nb-rail') !== undefined"));
    const auto catalog = driver->execute_async(
        "const done = arguments[arguments.length - 1];"
        "fetch('/assets/i18n/en-US/ostrel.ftl').then(r => done([r.status, r.headers.get('content-type')]),"
        " e => done(String(e)));");
    EXPECT_EQ(catalog, json::array({200, "text/plain; charset=utf-8"}));
    driver->screenshot(screenshot_path("webview-opened"));
}

TEST_F(ProxyPortsGuiDisplayWebview, AnUnknownCommandRejectsThroughTheBus) {
    auto driver = drive();
    const auto outcome = driver->execute_async(
        "const done = arguments[arguments.length - 1];"
        "import('/assets/js/ostrel.js').then(m => m.invoke('no.such.command'))"
        ".then(v => done({resolved: v}), e => done({rejected: e}));");
    ASSERT_TRUE(outcome.contains("rejected")) << outcome.dump();
    EXPECT_EQ(outcome["rejected"].value("code", ""), "not_found") << outcome.dump();
    EXPECT_EQ(outcome["rejected"].value("message", ""), "unknown command: no.such.command") << outcome.dump();
}

TEST_F(ProxyPortsGuiDisplayWebview, LinksOutsideTheAppGoToTheBrowserOrAreRefused) {
    auto driver = drive();
    // Refused as navigations, accepted by the external-URL check: the system's browser opens
    // them, the page stays. A host that merely begins with the app's is another host.
    for (const auto* url : {"https://example.com/docs?a=1", "https://nb.localhost.example/"}) {
        SCOPED_TRACE(url);
        driver->execute("location.href = arguments[0];", json::array({url}));
        const auto opened = opener.await_file("opened", 30s);
        ASSERT_TRUE(opened) << session.log_text();
        EXPECT_EQ(*opened, std::string(url) + "\n");
        EXPECT_EQ(driver->url(), kStartUri);
        std::filesystem::remove(opener.dir / "opened");
    }
    // Refused by the check as well: logged only. (WebKit itself keeps a page of another scheme
    // from loading a file: URL; that one never reaches the program.)
    for (const auto* url : {"file:///etc/hostname", "ftp://example.com/file"})
        driver->execute("location.href = arguments[0];", json::array({url}));
    EXPECT_TRUE(await_log("refusing to open non-https url: ftp://example.com/file")) << session.log_text();
    EXPECT_NE(session.log_text().find("webview navigation refused"), std::string::npos);
    EXPECT_FALSE(std::filesystem::exists(opener.dir / "opened"));
    EXPECT_EQ(driver->url(), kStartUri);

    // A script's window.open never opens a window (WebKit blocks one without a user gesture
    // before asking the program) and the page stays.
    driver->execute("window.open('https://example.org/new', '_blank');");
    EXPECT_EQ(driver->execute("return 1 + 1"), 2);
    EXPECT_EQ(driver->window_handles().size(), 1u);
    EXPECT_EQ(driver->url(), kStartUri);
}

TEST_F(ProxyPortsGuiDisplayWebview, AMessageFromAPageOutsideTheAppIsDropped) {
    auto driver = drive();
    driver->navigate("about:blank");
    EXPECT_EQ(driver->url(), "about:blank");
    driver->execute("window.webkit.messageHandlers.ipc.postMessage(JSON.stringify({cmd: 'quit'}));");
    EXPECT_TRUE(await_log("ipc message from a page outside the app dropped")) << session.log_text();
    const auto browser = driver->browser_pid();
    ASSERT_TRUE(browser);
    EXPECT_TRUE(testing::process_alive(*browser));
    EXPECT_EQ(driver->execute("return 1 + 1"), 2);
}

TEST_F(ProxyPortsGuiDisplayWebview, LocalStorageOutlivesAReloadAndARestart) {
    {
        auto driver = drive();
        driver->execute("localStorage.setItem('kept', 'yes');");
        driver->execute("location.reload();");
        EXPECT_TRUE(await_script(*driver, "return document.readyState === 'complete' && !!window.__ostrel"));
        EXPECT_EQ(driver->execute("return localStorage.getItem('kept');"), "yes");
        // A program that ends as asked writes its web data out.
        const auto browser = driver->browser_pid();
        ASSERT_TRUE(browser);
        ::kill(*browser, SIGTERM);
        for (auto until = std::chrono::steady_clock::now() + 30s;
             testing::process_alive(*browser) && std::chrono::steady_clock::now() < until;)
            std::this_thread::sleep_for(50ms);
        ASSERT_FALSE(testing::process_alive(*browser));
    }
    auto driver = drive();
    EXPECT_EQ(driver->execute("return localStorage.getItem('kept');"), "yes");
}

// The executable's brand forces the dark theme: the window stays dark under a light portal, and a
// change of the portal's scheme still reaches the page.
TEST_F(ProxyPortsGuiDisplayWebview, AForcedDarkBrandStaysDarkAndThePageHearsThePortalsChanges) {
    ASSERT_TRUE(app::brand_record.force_dark);
    auto portal = session.start_desktop_stub({"portal", "2"});
    auto driver = drive();
    constexpr std::string_view kDark = "return matchMedia('(prefers-color-scheme: dark)').matches";
    EXPECT_EQ(driver->execute(kDark), true);
    driver->screenshot(screenshot_path("webview-light-portal"));
    driver->execute_async(
        "const done = arguments[arguments.length - 1];"
        "import('/assets/js/ostrel.js').then(m => {"
        " window.__themes = [];"
        " m.subscribe('os.theme-changed', p => window.__themes.push(p));"
        " done(true); });");
    auto call = session.start({"/usr/bin/gdbus", "call", "--session", "--dest", "org.freedesktop.portal.Desktop",
                               "--object-path", "/org/freedesktop/portal/desktop", "--method",
                               "org.ostrel.test.Portal.SetColorScheme", "uint32 1"},
                              "gdbus");
    ASSERT_TRUE(call->wait(30s));
    EXPECT_TRUE(await_script(*driver, "return window.__themes.length > 0"));
    EXPECT_EQ(driver->execute("return window.__themes;"), json::parse(R"([{"theme": "dark"}])"));
    EXPECT_EQ(driver->execute(kDark), true);
    driver->screenshot(screenshot_path("webview-dark-portal"));
}

TEST_F(ProxyPortsGuiDisplayWebview, RestoresASavedGeometryOnlyWhereAMonitorShowsIt) {
    // The virtual display is one 1024 × 768 monitor at 0, 0.
    struct Case {
        const char* saved;
        int width, height;
        std::optional<std::pair<int, int>> position;
        bool maximized;
    };
    const Case cases[] = {
        {R"({"x": 5000, "y": 5000, "width": 900, "height": 700})", 1100, 760, std::nullopt, false},
        {R"({"x": 10, "y": 20, "width": 500, "height": 400})", 800, 600, std::pair{10, 20}, false},
        {R"({"x": 30, "y": 40, "width": 900, "height": 700, "maximized": true})", 900, 700, std::pair{30, 40}, true},
    };
    const auto file = ostrel::window_state::path(session.env(), app::brand_record);
    ASSERT_TRUE(file);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.saved);
        testing::write_file_in(*file, c.saved);
        auto driver = drive();
        const auto rect = driver->window_rect();
        EXPECT_EQ(rect.width, c.width);
        EXPECT_EQ(rect.height, c.height);
        if (c.position) {
            EXPECT_EQ(std::pair(rect.x, rect.y), *c.position);
        }
        const auto states = session.window_states(std::string(app::brand_record.window_title));
        const bool maximized = std::ranges::count(states, "_NET_WM_STATE_MAXIMIZED_HORZ") == 1 &&
                               std::ranges::count(states, "_NET_WM_STATE_MAXIMIZED_VERT") == 1;
        EXPECT_EQ(maximized, c.maximized);
    }
}

}  // namespace
}  // namespace ostrel::gui::window
