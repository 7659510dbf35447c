/*
 * Adapts the toolkit's single window to the interface the GUI works with, and decides where the
 * webview may navigate. Geometry arrives from the toolkit in physical pixels and is converted to
 * logical ones before it is handed on for saving. A navigation outside the app's pages passes
 * through an external-URL check and then opens in the system browser on the context's executor.
 * Toolkit failures in focusing, dragging and icon decoding are only logged.
 */
#include "gui/window/native.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

#include "brand.hpp"
#include "gui/command/general.hpp"
#include "gui/window/native_protocol.hpp"
#include "obs/event.hpp"
#include "platform/open_url.hpp"

namespace ostrel::gui::window::native {

namespace {

constexpr std::string_view kWindowTarget = "nimbrel_ostrel::gui::window::native";
constexpr std::string_view kWebviewTarget = "nimbrel_ostrel::gui::window::native_webview";
constexpr std::string_view kAppPrefix = "nb://nb.localhost/";

std::int32_t logical_position(int physical, int scale) {
    // llround rounds halves away from zero: 301 at scale 2 is 150.5 and becomes 151, and -301
    // becomes -151. Negative positions are kept.
    const auto value = std::llround(static_cast<double>(physical) / scale);
    return static_cast<std::int32_t>(std::clamp<long long>(value, std::numeric_limits<std::int32_t>::min(),
                                                           std::numeric_limits<std::int32_t>::max()));
}

std::uint32_t logical_size(int physical, int scale, std::uint32_t floor) {
    const auto value = std::llround(static_cast<double>(physical) / scale);
    // The clamp to 0 comes before the unsigned cast, because a negative size would otherwise wrap
    // to a huge number. With a floor of 800, 1500 pixels at scale 2 is 750 and is raised to 800.
    return std::max(floor, static_cast<std::uint32_t>(std::clamp<long long>(value, 0, std::numeric_limits<std::uint32_t>::max())));
}

// Both parameters are taken by value so that the coroutine owns them: it runs detached and can
// outlive the call that started it.
boost::asio::awaitable<void> open_in_browser(std::string url, platform::Environment env) {
    if (auto opened = co_await platform::open_url(url, env); !opened)
        LOG_ERROR(kWebviewTarget, "failed to open external url", {"url", url}, {"error", opened.error().text()});
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> NativeSettingsWindow::inner_size() const {
    const auto native = toolkit_.window_geometry();
    if (!native) return {0, 0};
    // These are the toolkit's numbers without division by the scale, unlike current_geometry;
    // negative values become 0.
    return {static_cast<std::uint32_t>(std::max(0, native->width)), static_cast<std::uint32_t>(std::max(0, native->height))};
}

std::optional<WindowGeometry> NativeSettingsWindow::current_geometry() const {
    const auto native = toolkit_.window_geometry();
    if (!native || !native->position) return std::nullopt;
    // A scale below 1 is treated as 1, which also keeps the divisions below from dividing by zero.
    const int scale = std::max(1, native->scale);
    return WindowGeometry{logical_position(native->position->first, scale), logical_position(native->position->second, scale),
                          logical_size(native->width, scale, window_state::kMinWidth),
                          logical_size(native->height, scale, window_state::kMinHeight), native->maximized};
}

void NativeSettingsWindow::focus_webview() {
    if (auto focused = toolkit_.window_focus_webview(); !focused)
        LOG_WARN(kWindowTarget, "webview focus failed", {"error", focused.error()});
}

void NativeSettingsWindow::set_dark_mode(bool dark) { toolkit_.window_set_dark(dark || brand::current().force_dark); }

void NativeSettingsWindow::drag_window() {
    if (auto dragged = toolkit_.window_drag(); !dragged)
        LOG_DEBUG(kWindowTarget, "window drag ignored", {"error", dragged.error()});
}

// An unknown position yields a default WindowGeometry, which the caller cannot tell from a
// measured one; save_geometry therefore checks for itself.
WindowGeometry NativeSettingsWindow::geometry() const { return current_geometry().value_or(WindowGeometry{}); }

std::expected<void, std::string> NativeSettingsWindow::save_geometry(const WindowGeometry& geometry) {
    // The live geometry serves only as a test here; what gets stored is the argument. Without the
    // test, the default from geometry() could overwrite a good saved position.
    if (!current_geometry()) return std::unexpected(std::string("the window's position is unknown"));
    window_state::persist(geometry);
    return {};
}

bool icon_decodes(toolkit::Toolkit& toolkit, std::span<const unsigned char> png) {
    auto decoded = toolkit.decode_image(png);
    if (!decoded) LOG_WARN(kWindowTarget, "window icon PNG failed to decode; running without one", {"error", decoded.error()});
    return decoded.has_value();
}

void drop_foreign_message() { LOG_WARN(kWebviewTarget, "ipc message from a page outside the app dropped"); }

// The prefix ends in a slash, so a longer host such as "nb.localhost.example" does not match.
// "about:blank" must match exactly.
bool allow_navigation(std::string_view uri) { return uri.starts_with(kAppPrefix) || uri == "about:blank"; }

void refuse_navigation(const context::OstrelContext& context, std::string_view uri) {
    auto checked = command::general::check_external_url(uri);
    if (!checked) {
        LOG_WARN(kWebviewTarget, "webview navigation refused", {"error", checked.error().text()});
        return;
    }
    LOG_INFO(kWebviewTarget, "opening external url", {"url", *checked});
    // The URL is logged above before it is moved from here. Detached means nobody waits for the
    // browser, so open_in_browser has to log its own failure.
    boost::asio::co_spawn(context.executor(), open_in_browser(std::move(*checked), context.environment()),
                          boost::asio::detached);
}

}  // namespace ostrel::gui::window::native
