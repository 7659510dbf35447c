// The settings window as the GUI sees it: the toolkit module's one window with its webview.
#pragma once

#include <string_view>

#include "gui/app.hpp"

namespace ostrel::gui::window::native {

// The window's id in GuiApp::window_event.
inline constexpr std::uint64_t kSettingsWindowId = 1;

class NativeSettingsWindow final : public SettingsWindow {
public:
    explicit NativeSettingsWindow(toolkit::Toolkit& toolkit) : toolkit_(toolkit) {}

    std::uint64_t id() const override { return kSettingsWindowId; }
    // The webview fills the window: GTK sizes it with the window.
    void set_webview_bounds(std::uint32_t, std::uint32_t) override {}
    std::pair<std::uint32_t, std::uint32_t> inner_size() const override;
    // Logical pixels: position and size divided by the scale factor, rounded; size raised to
    // 800 × 600; none without a position.
    std::optional<WindowGeometry> current_geometry() const;
    WindowGeometry geometry() const override;
    std::expected<void, std::string> save_geometry(const WindowGeometry& geometry) override;
    void hide() override { toolkit_.window_hide(); }
    void focus_settings_window() override { toolkit_.window_present(); }
    // WARN "webview focus failed" {error}.
    void focus_webview() override;
    // Dark whatever is asked when the brand forces it.
    void set_dark_mode(bool dark) override;
    // DEBUG "window drag ignored" {error}.
    void drag_window() override;
    void toggle_maximize() override { toolkit_.window_toggle_maximize(); }

private:
    toolkit::Toolkit& toolkit_;
};

// Whether the window icon decodes; WARN "window icon PNG failed to decode; running without one"
// {error} when not.
bool icon_decodes(toolkit::Toolkit& toolkit, std::span<const unsigned char> png);
// WARN "ipc message from a page outside the app dropped".
void drop_foreign_message();

// The navigation rule: only the app's own pages ("nb://nb.localhost/…") and "about:blank".
bool allow_navigation(std::string_view uri);
// A refused URL: to the system's browser when the external-URL check accepts it (INFO
// "opening external url"), else WARN "webview navigation refused" {error}.
void refuse_navigation(const context::OstrelContext& context, std::string_view uri);

}  // namespace ostrel::gui::window::native
