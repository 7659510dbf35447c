// The settings window's events as GuiApp::window_event handles them, against a fake window.
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "gui/first_use.hpp"
#include "gui/loop/gui_app_home.hpp"

namespace ostrel::gui {
namespace {

// Drives window events through GuiApp::window_event and compares their effects in the order they
// happen. The fake window writes each effect to `calls` as a short string, and its id, 5,
// separates its own events from those of another window. The fixture puts it into the app on the
// first window() call, and a test edits `current` to change the geometry the app would save. The
// tray notice test rests on a file in the metadata directory instead, which is still there after
// restart_app().
class RecordingWindow final : public SettingsWindow {
public:
    std::uint64_t id() const override { return 5; }
    void set_webview_bounds(std::uint32_t width, std::uint32_t height) override {
        calls.push_back(fmt::format("bounds {}x{}", width, height));
    }
    std::pair<std::uint32_t, std::uint32_t> inner_size() const override { return {800, 600}; }
    WindowGeometry geometry() const override { return current; }
    std::expected<void, std::string> save_geometry(const WindowGeometry& geometry) override {
        calls.push_back(fmt::format("save {}x{}", geometry.width, geometry.height));
        return {};
    }
    void hide() override { calls.emplace_back("hide"); }
    void focus_settings_window() override { calls.emplace_back("focus window"); }
    void focus_webview() override { calls.emplace_back("focus webview"); }
    void set_dark_mode(bool dark) override { calls.push_back(dark ? "dark" : "light"); }
    void drag_window() override { calls.emplace_back("drag"); }
    void toggle_maximize() override { calls.emplace_back("toggle maximize"); }

    WindowGeometry current{10, 20, 900, 700, false};
    std::vector<std::string> calls;
};

class GuiWindowEvents : public testing::GuiAppHome {
protected:
    GuiWindowEvents() {
        // Counts the requests to open a settings window, so a test can show that an existing
        // window was reused.
        handlers.open_settings = [this](GuiApp&) { ++settings_opened; };
    }
    int settings_opened = 0;

    RecordingWindow& window() {
        // Fills only an empty slot, so repeated calls give the same window with its recorded
        // calls.
        if (!app().window()) app().window() = std::make_unique<RecordingWindow>();
        return static_cast<RecordingWindow&>(*app().window());
    }
};

TEST_F(GuiWindowEvents, EachEventOfTheSettingsWindowHasItsEffectAndOthersAreDropped) {
    using Calls = std::vector<std::string>;
    auto& shown = window();
    app().window_event(5, window_event::Resized{1024, 768});
    app().window_event(5, window_event::Resized{1024, 768});
    // The bounds follow the event's size, while the saved size is that of geometry(), 900x700. The
    // second Resized sets the bounds again but saves nothing, as the geometry equals the one last
    // saved.
    EXPECT_EQ(shown.calls, (Calls{"bounds 1024x768", "save 900x700", "bounds 1024x768"}));
    EXPECT_EQ(app().last_saved_geometry(), shown.current);

    shown.calls.clear();
    // Without a new width the close would find 900x700 already saved and record no save.
    shown.current.width = 1000;
    app().window_event(5, window_event::CloseRequested{});
    app().window_event(5, window_event::Focused{true});
    app().window_event(5, window_event::Focused{false});
    app().window_event(5, window_event::ScaleFactorChanged{});
    app().window_event(5, window_event::ThemeChanged{true});
    app().window_event(6, window_event::CloseRequested{});
    app().window_event(5, window_event::Other{});
    // Focused{false}, Other and the event for window 6 add nothing; 800x600 comes from
    // inner_size(), as ScaleFactorChanged carries no size.
    EXPECT_EQ(shown.calls, (Calls{"save 1000x700", "hide", "focus webview", "bounds 800x600", "dark"}));
    EXPECT_EQ(scripts, Calls{emit::emit_script("os.theme-changed", json::Value{{"theme", "dark"}})});

    // FocusWindow with a (hidden) window shows and focuses it rather than opening another.
    shown.calls.clear();
    dispatch::gui_dispatch(app(), UiEvent{ui_event::FocusWindow{}});
    EXPECT_EQ(shown.calls, Calls{"focus window"});
    EXPECT_EQ(settings_opened, 0);
}

// Closing the window tells the user once per machine, not once per run, that the program stays.
TEST_F(GuiWindowEvents, TheFirstCloseOnAMachineShowsTheTrayNoticeOnce) {
    using Calls = std::vector<std::string>;
    const auto notice = *basedirs::metadata_dir() / first_use::kTrayNoticeFile;
    auto& shown = window();
    app().window_event(5, window_event::CloseRequested{});
    EXPECT_EQ(toolkit.notifications,
              Calls{std::string(brand::current().display_name) +
                    " is still running | It keeps governing your agents from the notification area. Quit it from "
                    "the tray menu to stop."});
    EXPECT_EQ(testing::read_file(notice), "{}");
    EXPECT_EQ(shown.calls, (Calls{"save 900x700", "hide"}));

    app().window_event(5, window_event::CloseRequested{});
    // A restarted app has only the file to remember the notice by, so a count still at 1 shows
    // that the file decides.
    restart_app();
    window();
    app().window_event(5, window_event::CloseRequested{});
    EXPECT_EQ(toolkit.notifications.size(), 1u);

    // Any content counts, even one that is not JSON.
    testing::write_file(notice, "garbage");
    toolkit.notifications.clear();
    restart_app();
    window();
    app().window_event(5, window_event::CloseRequested{});
    EXPECT_EQ(toolkit.notifications, Calls{});
}

}  // namespace
}  // namespace ostrel::gui
