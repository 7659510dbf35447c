#include "gui/handlers/settings.hpp"

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "gui/app.hpp"
#include "gui/server.hpp"
#include "gui/toolkit/alert.hpp"
#include "gui/window/native.hpp"
#include "gui/window/native_protocol.hpp"
#include "obs/span.hpp"
#include "stdio.hpp"
#include "user_alert.hpp"

namespace ostrel::gui::handlers::settings {

namespace {

namespace protocol = window::native_protocol;
using toolkit::WindowSpec;

constexpr std::string_view kStartUri = "nb://nb.localhost/index.html";
constexpr std::string_view kAppPrefix = "nb://nb.localhost/";
// The page's `window.ipc`: a frozen postMessage that hands the text to the native handler.
constexpr std::string_view kIpcShim =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (text) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(text)); }}), writable: false, configurable: false});";

std::string settings_body_text(const protocol::Response& response) { return std::string(response.body_text()); }

WindowSpec::SchemeAnswer answer_scheme(std::string_view uri) {
    const auto response = protocol::handle_request(uri);
    WindowSpec::SchemeAnswer answer{response.status, "application/octet-stream", settings_body_text(response)};
    for (const auto& [name, value] : response.headers)
        if (name == "Content-Type") answer.content_type = value;
    return answer;
}

WindowEvent settings_window_event(WindowSpec::Event event, int a, int b) {
    switch (event) {
        case WindowSpec::Event::Resized:
            return window_event::Resized{static_cast<std::uint32_t>(std::max(0, a)), static_cast<std::uint32_t>(std::max(0, b))};
        case WindowSpec::Event::Close: return window_event::CloseRequested{};
        case WindowSpec::Event::Focus: return window_event::Focused{a != 0};
        case WindowSpec::Event::Scale: return window_event::ScaleFactorChanged{};
        case WindowSpec::Event::Theme: return window_event::ThemeChanged{a != 0};
    }
    return window_event::Other{};
}

void report_open_failure(GuiApp& app, std::string_view context, const std::string& cause) {
    const GuiError error{GuiError::Window{std::string(context), cause}};
    stdio::warn_to_log("gui: native settings window failed: " + error.text());
    app.log_error("native window unavailable: " + error.text());
}

// Starts the focus server when none runs, so that a second start can hand over to this one.
void ensure_focus_server(GuiApp& app) {
    if (!app.focus_server()) {
        obs::Span start("nimbrel_ostrel::gui::handlers::settings", "start");
        auto started = server::start(emit::clone_sink(app.sink()), app.context()->environment());
        if (started) {
            app.log_info("settings ui served at " + server::local_url((*started)->port()));
            app.focus_server() = std::move(*started);
        } else {
            stdio::warn_to_log("gui: failed to start settings server: " + started.error().text());
        }
        start.close({});
    }
    if (app.focus_server()) app.log_info("single-instance focus server on " + server::local_url(app.focus_server()->port()));
}

}  // namespace

void on_open_settings(GuiApp& app) {
    obs::Span span("nimbrel_ostrel::gui::handlers::settings", "on_open_settings");
    ensure_focus_server(app);
    if (app.window()) {
        app.window()->focus_settings_window();
        app.log_info("focusing settings window");
        return span.close({});
    }
    const auto& context = *app.context();
    const auto& env = context.environment();
    const auto& brand = brand::current();
    WindowSpec spec;
    spec.title = std::string(brand.window_title);
    spec.width = 1100;
    spec.height = 760;
    spec.min_width = static_cast<int>(window_state::kMinWidth);
    spec.min_height = static_cast<int>(window_state::kMinHeight);
    if (const auto saved = window_state::load_geometry(env)) {
        spec.width = static_cast<int>(std::max(saved->width, window_state::kMinWidth));
        spec.height = static_cast<int>(std::max(saved->height, window_state::kMinHeight));
        spec.maximized = saved->maximized;
    }
    spec.icon_png = brand.app_icon_png;
    spec.start_uri = std::string(kStartUri);
    spec.scheme = std::string(protocol::kScheme);
    spec.app_prefix = std::string(kAppPrefix);
    if (const auto state = basedirs::state_dir(env)) {
        const auto data = *state / "webview";
        if (fsutil::create_private_dir_all(data)) spec.data_dir = data.string();
    }
    spec.user_scripts.emplace_back(kIpcShim);
    if (const auto bootstrap = protocol::lookup_asset("/assets/js/ipc-bootstrap.js"))
        spec.user_scripts.push_back(std::visit(
            [](const auto& body) { return std::string(reinterpret_cast<const char*>(body.data()), body.size()); },
            bootstrap->body));
    spec.scheme_request = answer_scheme;
    spec.ipc_message = [sink = emit::clone_sink(app.sink())](std::string text) {
        emit::emit(sink, UiEvent{ui_event::IpcInbound{std::move(text)}});
    };
    spec.navigation = [&app](std::string_view uri, bool new_window) {
        if (!new_window && window::native::allow_navigation(uri)) return true;
        window::native::refuse_navigation(*app.context(), uri);
        return false;
    };
    spec.window_event = [&app](WindowSpec::Event event, int a, int b) {
        app.window_event(window::native::kSettingsWindowId, settings_window_event(event, a, b));
    };

    auto& toolkit = app.toolkit();
    if (auto opened = toolkit.open_window(std::move(spec)); !opened) {
        if (opened.error().webview) {
            toolkit::GtkAlertDialog dialog(env);
            user_alert::alert(fmt::format("{} could not start", brand.display_name),
                              "The embedded browser failed to initialise: " + opened.error().text, dialog);
        }
        report_open_failure(app, opened.error().webview ? "webview build" : "create_window", opened.error().text);
        return span.close({});
    }
    // Dark unless the brand allows light and the system says light; no portal reading yet: dark.
    toolkit.window_set_dark(true);
    app.window() = std::make_unique<window::native::NativeSettingsWindow>(toolkit);
    app.bus().set_webview([&toolkit](const std::string& script) -> std::expected<void, std::string> {
        toolkit.window_eval(script);
        return {};
    });
    app.window()->focus_settings_window();
    app.log_info("opened native settings window (nb:// custom protocol)");
    span.close({});
}

}  // namespace ostrel::gui::handlers::settings
