// GuiApp: the GUI process's one application object, owned by the event loop and touched only
// on its thread. The loop drives it through five operations (new_events, can_create_surfaces,
// window_event, proxy_wake_up, about_to_wait); handlers reach the state store, the page and the
// desktop through it. Other threads reach it only by posting through the sink.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <variant>
#include <vector>

#include "context.hpp"
#include "gui/dispatch.hpp"
#include "gui/emit.hpp"
#include "gui/emit/sink.hpp"
#include "gui/events.hpp"
#include "gui/state.hpp"
#include "gui/toolkit/toolkit.hpp"
#include "integration/host_app/probe.hpp"
#include "update/automatic.hpp"
#include "window_state.hpp"

namespace ostrel::gui {

// The notification-area icon and its menu.
class Tray {
public:
    virtual ~Tray() = default;
    // The icon's and menu's events since the last call, as UI events.
    virtual std::vector<UiEvent> drain_events() = 0;
    virtual std::expected<void, GuiError> refresh_menu(const state::AppState& state) = 0;
    virtual void set_drive_line(const std::string& line) = 0;
};

// What the drive step reads of a drive status.
struct DriveConflict {
    std::string path;
    std::string sibling;
};
struct DriveNotice {
    std::uint64_t stamp = 0;
    std::string title;
    std::string body;
};
struct DriveReport {
    json::Value payload;  // "drive.changed"
    std::string tray_line;
    std::vector<DriveConflict> conflicts;
    std::uint64_t editing = 0;  // the sum of the entries' editor counts
    std::vector<DriveNotice> notices;
};
// The drive status watch: a report when the status changed since the version last seen (which
// the call marks seen), none otherwise.
class DriveFeed {
public:
    virtual ~DriveFeed() = default;
    virtual std::optional<DriveReport> changed() = 0;
};

using window_state::WindowGeometry;

// The settings window with its webview.
class SettingsWindow {
public:
    virtual ~SettingsWindow() = default;
    virtual std::uint64_t id() const = 0;
    virtual void set_webview_bounds(std::uint32_t width, std::uint32_t height) = 0;
    virtual std::pair<std::uint32_t, std::uint32_t> inner_size() const = 0;
    virtual WindowGeometry geometry() const = 0;
    virtual std::expected<void, std::string> save_geometry(const WindowGeometry& geometry) = 0;
    virtual void hide() = 0;
    // Shows the window, focuses it, then the webview.
    virtual void focus_settings_window() = 0;
    virtual void focus_webview() = 0;
    virtual void set_dark_mode(bool dark) = 0;
    // A move with the pointer ("window.drag"); a failure is logged at DEBUG only.
    virtual void drag_window() = 0;
    virtual void toggle_maximize() = 0;
};

namespace window_event {
struct Resized {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};
struct CloseRequested {};
struct Focused {
    bool focused = false;
};
struct ScaleFactorChanged {};
struct ThemeChanged {
    bool dark = false;
};
struct Other {};
}  // namespace window_event
using WindowEvent = std::variant<window_event::Resized, window_event::CloseRequested, window_event::Focused,
                                 window_event::ScaleFactorChanged, window_event::ThemeChanged, window_event::Other>;

// The focus server's thread, stopped by the quit handler.
class FocusServer {
public:
    virtual ~FocusServer() = default;
    // Its loopback port.
    virtual std::uint16_t port() const = 0;
    virtual std::expected<void, std::string> stop() = 0;
};

// The clocks of the timer pass: the gap is measured on the boot clock, which keeps counting
// while the machine sleeps; ages and stamps are Unix seconds of the wall clock.
struct Clocks {
    std::function<std::chrono::milliseconds()> boot;
    std::function<std::int64_t()> wall_unix;
};
Clocks system_clocks();

// The notified keys' hash, seeded at random per set.
struct SeededKeyHash {
    SeededKeyHash() : seed(std::random_device{}()) {}
    std::size_t seed;
    std::size_t operator()(std::uint8_t key) const { return std::hash<std::size_t>{}(seed ^ key); }
};

// Why the loop woke.
enum class StartCause : std::uint8_t { Init, Woken, Timer };

using UpdateGate = std::function<std::expected<update::automatic::RunTicket, update::automatic::AutomaticSkip>(
    update::automatic::UpdateTrigger)>;

struct GuiParts {
    std::shared_ptr<context::OstrelContext> context;
    toolkit::Toolkit* toolkit = nullptr;  // outlives the app
    emit::UiSink sink;
    dispatch::Handlers handlers;
    // The host adapters in key order (hosts::resolve::registered_adapters in the program).
    std::vector<const integration::HostApp*> adapters;
    Clocks clocks = system_clocks();
    // Whether an automatic update may run now; none: the context's guard (begin_run).
    UpdateGate update_gate;
};

class GuiApp {
public:
    // Builds the state store from the context and subscribes the drive feed.
    explicit GuiApp(GuiParts parts);
    // Cancels the jobs the handlers started and waits for them to end.
    ~GuiApp();
    GuiApp(const GuiApp&) = delete;
    GuiApp& operator=(const GuiApp&) = delete;

    // ---- the loop's operations ----
    // Drains the tray's events (not on Init) and dispatches them at once.
    void new_events(StartCause cause);
    // Sign-in watcher, tray, OpenSettings, the first gateway and host probes.
    void can_create_surfaces();
    // Events of the settings window; another window's (or none) are dropped.
    void window_event(std::uint64_t window_id, const WindowEvent& event);
    // Takes the whole queue, then dispatches it in posting order.
    void proxy_wake_up();
    // The timer pass.
    void about_to_wait();

    // ---- used throughout the GUI ----
    void log_info(std::string_view line) const { context_->activity().info(std::string(line)); }
    void log_warn(std::string_view line) const { context_->activity().warn(std::string(line)); }
    void log_error(std::string_view line) const { context_->activity().error(std::string(line)); }
    // The tray's menu from a fresh snapshot; "tray update failed: {error}" on failure.
    void refresh_tray();
    void note_mount(std::uint64_t mount) { bus_.note_mount(mount); }
    integration::ProfileFacts probe_host_profiles() const;
    // A desktop notification unless `key` was already shown; the key joins the set.
    void notify_once(std::uint8_t key, const std::string& title, const std::string& body);
    // Forgets `key`, so its notification shows again.
    void mark_notified(std::uint8_t key) { notified_.erase(key); }
    bool notified(std::uint8_t key) const { return notified_.contains(key); }
    void notify(const std::string& title, const std::string& body);
    // Set once a sync of this run was posted or made unnecessary; never cleared.
    bool automatic_sync_taken() const { return automatic_sync_taken_; }
    void take_automatic_sync() { automatic_sync_taken_ = true; }
    // Now in Unix seconds on the wall clock the timer pass reads.
    std::int64_t now_unix() const { return clocks_.wall_unix(); }
    // Asks the loop to end once the current callback returns.
    void exit_loop() { toolkit_->quit(); }

    // ---- the IPC bus, handler-facing ----
    // The state view of a fresh snapshot as "state.changed" (when it changed); no view, nothing.
    void publish_state();
    void send_reply(std::uint64_t mount, std::uint64_t id, const json::Value& payload) const {
        bus_.send_reply(mount, id, payload);
    }
    void finish_request_value(std::expected<json::Value, emit::OstrelError> result, ReplyTo target) const {
        emit::finish_request_value(bus_, std::move(result), target);
    }
    template <class T>
    void finish_request(std::expected<T, emit::OstrelError> result, ReplyTo target) const {
        emit::finish_request(bus_, std::move(result), target);
    }
    void emit_event(std::string_view channel, const json::Value& payload) const {
        emit::emit_event(bus_, channel, payload);
    }
    void emit_error(const emit::OstrelError& error) const { emit::emit_error(bus_, error); }
    void emit_gateway_changed() const { emit::emit_gateway_changed(bus_, state::snapshot(*state_)); }
    void emit_mcp_changed() const { emit::emit_mcp_changed(bus_, state::snapshot(*state_)); }
    void emit_host_changed(HostKind host);
    void emit_sync_terminal(std::string_view phase, const std::optional<std::string>& summary) const {
        emit::emit_sync_terminal(bus_, phase, summary);
    }

    // ---- parts ----
    const std::shared_ptr<context::OstrelContext>& context() const { return context_; }
    state::GuiState& state() const { return *state_; }
    const std::shared_ptr<state::GuiState>& shared_state() const { return state_; }
    const emit::UiSink& sink() const { return sink_; }
    emit::Bus& bus() { return bus_; }
    toolkit::Toolkit& toolkit() const { return *toolkit_; }
    const dispatch::Handlers& handlers() const { return handlers_; }
    const std::vector<const integration::HostApp*>& adapters() const { return adapters_; }
    std::unique_ptr<SettingsWindow>& window() { return window_; }
    std::unique_ptr<Tray>& tray() { return tray_; }
    std::unique_ptr<FocusServer>& focus_server() { return focus_server_; }
    std::set<HostKind>& repaired_hosts() { return repaired_hosts_; }
    std::uint64_t drive_notice_mark() const { return drive_notice_mark_; }
    const std::optional<WindowGeometry>& last_saved_geometry() const { return last_saved_geometry_; }

private:
    void post(UiEvent event) const { sink_.post(std::move(event)); }
    void persist_window_geometry();
    void drive_step();
    void first_use_timeout(std::int64_t now);

    std::shared_ptr<context::OstrelContext> context_;
    toolkit::Toolkit* toolkit_;
    emit::UiSink sink_;
    dispatch::Handlers handlers_;
    std::vector<const integration::HostApp*> adapters_;
    Clocks clocks_;
    UpdateGate update_gate_;
    std::shared_ptr<state::GuiState> state_;
    emit::Bus bus_;
    std::unique_ptr<Tray> tray_;
    std::unique_ptr<SettingsWindow> window_;
    std::optional<WindowGeometry> last_saved_geometry_;
    std::chrono::milliseconds stats_tick_;
    std::chrono::milliseconds last_timer_pass_;
    std::unordered_set<std::uint8_t, SeededKeyHash> notified_;
    std::set<HostKind> repaired_hosts_;
    std::unique_ptr<DriveFeed> drive_feed_;
    std::unique_ptr<FocusServer> focus_server_;
    std::uint64_t drive_notice_mark_ = 0;
    bool automatic_sync_taken_ = false;
};

}  // namespace ostrel::gui
