/*
 * Opens the settings window and builds the settings data its page shows. Opening makes sure a
 * focus server runs, focuses a window that already exists, or else fills a WindowSpec whose
 * callbacks tie the web view to the app: page requests go to the protocol handler, page messages
 * become UI events and window events go to the app. The window object and the bus's route for
 * scripts are set only once the toolkit has opened the window. Reading settings is separate: it
 * describes the configuration, signing trust and schedule as JSON and answers the asking page.
 */
#include "gui/handlers/settings.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "config/trust.hpp"
#include "fsutil/files.hpp"
#include "gui/app.hpp"
#include "gui/payload.hpp"
#include "gui/server.hpp"
#include "gui/toolkit/alert.hpp"
#include "gui/window/native.hpp"
#include "gui/window/native_protocol.hpp"
#include "gui_automation.hpp"
#include "install/apply/schedule.hpp"
#include "obs/span.hpp"
#include "stdio.hpp"
#include "user_alert.hpp"

namespace ostrel::gui::handlers::settings {

namespace {

namespace protocol = window::native_protocol;
using toolkit::WindowSpec;

// Lies under kAppPrefix below, so the two must change together.
constexpr std::string_view kStartUri = "nb://nb.localhost/index.html";
constexpr std::string_view kAppPrefix = "nb://nb.localhost/";
// The page's `window.ipc`: a frozen postMessage that hands the text to the native handler.
constexpr std::string_view kIpcShim =
    "Object.defineProperty(window, 'ipc', {value: Object.freeze({postMessage: function (text) {"
    " window.webkit.messageHandlers.ipc.postMessage(String(text)); }}), writable: false, configurable: false});";

// Copies the body into a string of its own, so the answer can outlive the response.
std::string settings_body_text(const protocol::Response& response) { return std::string(response.body_text()); }

WindowSpec::SchemeAnswer answer_scheme(std::string_view uri) {
    const auto response = protocol::handle_request(uri);
    // The content type starts as plain bytes and is replaced when the response names one. That
    // header is also kept in the list with the others.
    WindowSpec::SchemeAnswer answer{response.status, "application/octet-stream", settings_body_text(response), {}};
    for (const auto& [name, value] : response.headers) {
        if (name == "Content-Type") answer.content_type = value;
        answer.headers.emplace_back(name, value);
    }
    return answer;
}

// What a and b carry depends on the event: a size for Resized, a zero or nonzero flag in a for
// Focus and Theme, and nothing that is read for Close and Scale.
WindowEvent settings_window_event(WindowSpec::Event event, int a, int b) {
    switch (event) {
        case WindowSpec::Event::Resized:
            // Negative sizes become 0 before the unsigned cast; without that, -1 would turn into
            // 4294967295.
            return window_event::Resized{static_cast<std::uint32_t>(std::max(0, a)), static_cast<std::uint32_t>(std::max(0, b))};
        case WindowSpec::Event::Close: return window_event::CloseRequested{};
        case WindowSpec::Event::Focus: return window_event::Focused{a != 0};
        case WindowSpec::Event::Scale: return window_event::ScaleFactorChanged{};
        case WindowSpec::Event::Theme: return window_event::ThemeChanged{a != 0};
    }
    // Reached only by a value outside the cases above.
    return window_event::Other{};
}

// The saved geometry when it overlaps one of the monitors there are now, raised to the minimum.
std::optional<window_state::WindowGeometry> restored_geometry(const platform::Environment& env,
                                                              const toolkit::Toolkit& toolkit) {
    const auto saved = window_state::load_geometry(env);
    if (!saved) return std::nullopt;
    // Monitor areas are converted to the unsigned sizes restore expects, with a negative width or
    // height counted as 0. The monitors are read at each opening, so one that has since been
    // unplugged no longer counts.
    std::vector<window_state::Rect> monitors;
    for (const auto& area : toolkit.monitors())
        monitors.push_back(window_state::Rect{area.x, area.y, static_cast<std::uint32_t>(std::max(0, area.width)),
                                              static_cast<std::uint32_t>(std::max(0, area.height))});
    return window_state::restore(*saved, monitors);
}

// Writes the same error to the log and to the activity list, under different lead texts.
void report_open_failure(GuiApp& app, std::string_view context, const std::string& cause) {
    const GuiError error{GuiError::Window{std::string(context), cause}};
    stdio::warn_to_log("gui: native settings window failed: " + error.text());
    app.log_error("native window unavailable: " + error.text());
}

// Starts the focus server when none runs, so that a second start can hand over to this one.
void ensure_focus_server(GuiApp& app) {
    // An existing server is kept, so repeated openings do not start more of them.
    if (!app.focus_server()) {
        obs::Span start("nimbrel_ostrel::gui::handlers::settings", "start");
        auto started = server::start(emit::clone_sink(app.sink()), app.context()->environment());
        if (started) {
            app.log_info("settings ui served at " + server::local_url((*started)->port()));
            app.focus_server() = std::move(*started);
        } else {
            // A failed start only warns: the slot stays empty, the window still opens and the next
            // opening tries again.
            stdio::warn_to_log("gui: failed to start settings server: " + started.error().text());
        }
        start.close({});
    }
    // Logged at each opening while a server is held, whether it was started just now or earlier.
    if (app.focus_server()) app.log_info("single-instance focus server on " + server::local_url(app.focus_server()->port()));
}

// Gives one of two shapes. A key pinned for the configured gateway gives value and source;
// otherwise the object says whether trust is required and names the gateways involved.
json::Value pinned_pubkey_payload(const config::trust::SigningTrust& trust) {
    using Trust = config::trust::SigningTrust;
    if (const auto* pinned = std::get_if<Trust::Pinned>(&trust.state))
        return json::Value{{"value", pinned->key}, {"source", config::trust::pin_origin(pinned->from_config)}};
    json::Value out{{"trust_required", false}, {"pinned_for", nullptr}, {"gateway", nullptr}};
    // The pin belongs to another gateway: pinned for A while B is configured gives trust_required
    // true, pinned_for A and gateway B. With no pin at all the defaults above stay.
    if (const auto* elsewhere = std::get_if<Trust::PinnedElsewhere>(&trust.state)) {
        out["trust_required"] = true;
        out["pinned_for"] = elsewhere->pin.gateway;
        out["gateway"] = elsewhere->configured;
    }
    return out;
}

json::Value schedule_payload(const platform::Environment& env, context::ScheduledTaskCache& tasks) {
    using payload::AppPresence;
    // Starts as unknown, and the Undetermined case leaves it so: a check that could not decide is
    // not shown as a missing task.
    payload::Verdict<AppPresence> verdict{payload::Tone::Unknown, AppPresence::Unknown};
    switch (install::apply::sync_task_registered(tasks, env)) {
        case context::TaskPresence::Present: verdict = {payload::Tone::Ok, AppPresence::Installed}; break;
        case context::TaskPresence::Absent: verdict = {payload::Tone::Warn, AppPresence::NotInstalled}; break;
        case context::TaskPresence::Undetermined: break;
    }
    return json::Value{{"verdict", verdict}, {"label", install::apply::sync_job_name(install::Platform::Linux) + ".timer"}};
}

}  // namespace

std::expected<json::Value, ipc_runtime::OstrelError> settings_snapshot(const platform::Environment& env,
                                                                       const config::store::StoreLayout& layout,
                                                                       context::ScheduledTaskCache& tasks) {
    using ipc_runtime::OstrelError;
    // An unreadable file is reported, and the rest is described from the defaults.
    config::Config config;
    // Stays null when the file loads, so a non-null config_malformed tells the page that the other
    // values come from defaults.
    json::Value malformed(nullptr);
    if (auto loaded = config::Config::load(env)) config = std::move(*loaded);
    else malformed = loaded.error().text();
    // Without a resolved gateway the trust cannot be judged, so either failure ends the snapshot
    // with an error, unlike a malformed file.
    const auto gateway = config::profile::resolve_gateway(config.gateway_url);
    if (!gateway) return std::unexpected(OstrelError::internal(gateway.error().text()));
    const auto trust = config::trust::trust_for_gateway(config, *gateway, layout);
    if (!trust) return std::unexpected(OstrelError::internal(trust.error().text()));
    try {
        json::Value out = json::Value::object();
        out["gateway_url"] = *gateway;
        // A null pointer stands for a missing section, so the two fields below become null both
        // when the section is absent and when only the field is.
        const auto* claude = config.claude ? &*config.claude : nullptr;
        out["auth_scheme"] = claude && claude->auth_scheme ? json::Value(*claude->auth_scheme) : json::Value(nullptr);
        out["models"] = claude && claude->models ? json::Value(*claude->models) : json::Value(nullptr);
        out["pinned_pubkey"] = pinned_pubkey_payload(*trust);
        const auto file = basedirs::config_file_path(env);
        out["config_file"] = file ? json::Value(file->string()) : json::Value(nullptr);
        out["config_malformed"] = std::move(malformed);
        out["schedule"] = schedule_payload(env, tasks);
        // Dumped once here so that text the page could not read fails now, not in the reply.
        (void)out.dump();
        return out;
    } catch (const json::Value::exception& error) {
        // Covers building the object as well as the trial dump, so an encoding problem reaches the
        // page as an error reply instead of an exception in the event handler.
        return std::unexpected(OstrelError::internal(std::string("settings encode failed: ") + error.what()));
    }
}

void on_settings_read_requested(GuiApp& app, const ReplyTo& reply_to) {
    // The snapshot serves only the reply, so without a target the disk reads and the task check
    // are skipped.
    if (!reply_to) return;
    const auto& context = *app.context();
    const auto& env = context.environment();
    app.finish_request_value(settings_snapshot(env, config::store::default_layout(env), context.scheduled_tasks()),
                             reply_to);
}

void on_open_settings(GuiApp& app) {
    obs::Span span("nimbrel_ostrel::gui::handlers::settings", "on_open_settings");
    ensure_focus_server(app);
    // One settings window at a time: while one is held, the request only brings it forward and no
    // second spec is built.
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
    auto& toolkit = app.toolkit();
    // Replaces the default size and adds a position only when usable geometry was saved; otherwise
    // the window opens at 1100 by 760 with no position set.
    if (const auto kept = restored_geometry(env, toolkit)) {
        spec.position.emplace(kept->x, kept->y);
        // Capped before the cast, since a stored width above the int range, such as 4294967295,
        // would otherwise come out as -1.
        spec.width = static_cast<int>(std::min<std::uint32_t>(kept->width, std::numeric_limits<int>::max()));
        spec.height = static_cast<int>(std::min<std::uint32_t>(kept->height, std::numeric_limits<int>::max()));
        spec.maximized = kept->maximized;
    }
    // An icon the toolkit cannot decode is left out, so the window opens without it.
    if (window::native::icon_decodes(toolkit, brand.app_icon_png)) spec.icon_png = brand.app_icon_png;
    spec.start_uri = std::string(kStartUri);
    spec.scheme = std::string(protocol::kScheme);
    spec.app_prefix = std::string(kAppPrefix);
    // The web view's data directory is named only once it exists as a private directory. If that
    // fails, data_dir stays unset and the opening goes on.
    if (const auto state = basedirs::state_dir(env)) {
        const auto data = *state / "webview";
        if (fsutil::create_private_dir_all(data)) spec.data_dir = data.string();
    }
    // The shim is listed ahead of the bootstrap script, so window.ipc is defined first. The
    // bootstrap is added only when the asset is found.
    spec.user_scripts.emplace_back(kIpcShim);
    if (const auto bootstrap = protocol::lookup_asset("/assets/js/ipc-bootstrap.js"))
        spec.user_scripts.push_back(std::visit(
            [](const auto& body) { return std::string(reinterpret_cast<const char*>(body.data()), body.size()); },
            bootstrap->body));
    spec.scheme_request = answer_scheme;
    // The callback owns a clone of the sink and does not act on the message itself: the text is
    // queued as an IpcInbound event for the app to handle.
    spec.ipc_message = [sink = emit::clone_sink(app.sink())](std::string text) {
        emit::emit(sink, UiEvent{ui_event::IpcInbound{std::move(text)}});
    };
    spec.ipc_dropped = window::native::drop_foreign_message;
    // A request for a new window is refused whatever its address; other addresses must pass
    // allow_navigation. A refused one goes to refuse_navigation, and false keeps the view where it
    // is.
    spec.navigation = [&app](std::string_view uri, bool new_window) {
        if (!new_window && window::native::allow_navigation(uri)) return true;
        window::native::refuse_navigation(*app.context(), uri);
        return false;
    };
    // Holds a reference to the app, as the navigation callback does, so the app must outlive the
    // window.
    spec.window_event = [&app](WindowSpec::Event event, int a, int b) {
        app.window_event(window::native::kSettingsWindowId, settings_window_event(event, a, b));
    };
    // Other builds never read the variable, and in an automation build only the exact value "1"
    // turns automation on.
    if constexpr (kAutomationBuild) spec.automation = env.get(brand::env_var("GUI_AUTOMATION")) == "1";

    // On failure app.window() stays empty, so a later request tries again. A web view failure also
    // raises an alert dialog before the usual report, because there is no page to show it on.
    if (auto opened = toolkit.open_window(std::move(spec)); !opened) {
        if (opened.error().webview) {
            toolkit::GtkAlertDialog dialog(env);
            user_alert::alert(fmt::format("{} could not start", brand.display_name),
                              "The embedded browser failed to initialise: " + opened.error().text, dialog);
        }
        report_open_failure(app, opened.error().webview ? "webview build" : "create_window", opened.error().text);
        return span.close({});
    }
    // Created only after the toolkit has opened the window, since a held window object makes later
    // requests focus instead of open.
    app.window() = std::make_unique<window::native::NativeSettingsWindow>(toolkit);
    // Dark unless the system says light (the window keeps a brand's forced dark).
    app.window()->set_dark_mode(toolkit.system_theme() != toolkit::Theme::Light);
    // Gives the bus its way to run scripts in the page. The closure refers to the toolkit, which
    // must outlive it, and reports success without learning whether the script worked.
    app.bus().set_webview([&toolkit](const std::string& script) -> std::expected<void, std::string> {
        toolkit.window_eval(script);
        return {};
    });
    app.window()->focus_settings_window();
    app.log_info("opened native settings window (nb:// custom protocol)");
    span.close({});
}

}  // namespace ostrel::gui::handlers::settings
