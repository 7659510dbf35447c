// The self-update state the GUI keeps and shows: one phase, with the facts of that phase, and
// the handlers that move it: a check, an install that downloads and stages with progress, and
// the restart into the staged build. The page reads the state flattened (gui::payload); the
// tray shows it too.
//
// unknown -> (check) current | available | failed; available -> (install) downloading ... ->
// ready | failed; ready -> (restart) the new executable starts and this instance quits. A new
// check replaces the state whatever it was. Update errors reach the page with their own text.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <boost/asio/awaitable.hpp>

#include "gateway/client.hpp"
#include "gui/error.hpp"  // with the program's update.hpp, which a quoted include here would not find
#include "json/strict.hpp"

// Declared only: the GUI state includes this header, and the events include the state.
namespace ostrel::context {
class OstrelContext;
}
namespace ostrel::gui {
class GuiApp;
namespace ui_event {
struct UpdateCheckRequested;
struct UpdateCheckFinished;
struct UpdateInstallRequested;
struct UpdateInstallFinished;
struct UpdateProgress;
}  // namespace ui_event
}  // namespace ostrel::gui

namespace ostrel::gui::handlers::update {

struct Unknown {
    friend bool operator==(const Unknown&, const Unknown&) = default;
};
struct Current {
    friend bool operator==(const Current&, const Current&) = default;
};
struct Available {
    std::string version;
    std::optional<std::string> notes_url;
    friend bool operator==(const Available&, const Available&) = default;
};
struct Downloading {
    std::string version;
    std::uint8_t percent = 0;
    friend bool operator==(const Downloading&, const Downloading&) = default;
};
struct Installing {
    std::string version;
    friend bool operator==(const Installing&, const Installing&) = default;
};
struct Ready {
    std::string version;
    friend bool operator==(const Ready&, const Ready&) = default;
};
struct Failed {
    std::string message;
    friend bool operator==(const Failed&, const Failed&) = default;
};

struct UpdateUiState {
    std::variant<Unknown, Current, Available, Downloading, Installing, Ready, Failed> phase;
    friend bool operator==(const UpdateUiState&, const UpdateUiState&) = default;
};

// "unknown", "current", "available", "downloading", "installing", "ready", "failed".
std::string_view phase_word(const UpdateUiState& state);

// {"phase": word, then the phase's fields in declaration order}; notes_url null when absent.
void to_json(json::Value& out, const UpdateUiState& state);

// The tagged object back; unknown keys ignored, a missing or null notes_url is none.
std::expected<UpdateUiState, json::Error> json_read(const json::Value& v, json::Tag<UpdateUiState>);

// The version of available, downloading, installing and ready; none otherwise.
std::optional<std::string> pending_version(const UpdateUiState& state);

// A progress step's label: the item alone below a total of 2, else "{item} ({current}/{total})".
std::string progress_label(std::string_view item, std::uint64_t current, std::uint64_t total);

// What the handlers reach outside the GUI; the defaults are the program's own.
struct Options {
    // Where an install downloads, verifies and swaps; none: this process's executable and the
    // brand's updates folder.
    std::optional<ostrel::update::Placement> placement;
    // The executable a restart relaunches.
    std::function<std::expected<std::filesystem::path, ostrel::update::UpdateError>()> locate_executable;
    // How long a restart waits for a serving proxy's requests to drain.
    std::chrono::steady_clock::duration drain_deadline = std::chrono::seconds(5);
};
// locate_executable set to update::install::locate_current_exe.
Options program_options();

// The gateway in force and a bearer for it.
struct Authenticated {
    gateway::GatewayClient gateway;
    std::string bearer;
};
// The configuration with the default gateway, the gateway in force, a bearer from the
// credential chain (cache, else minted). Every failure: HostApp "update authentication: {error}".
boost::asio::awaitable<std::expected<Authenticated, GuiError>> authenticate(
    std::shared_ptr<context::OstrelContext> context);

// floor(min(done / total, 1) x 100); a total of 0 gives 0.
std::uint8_t progress_percent(std::uint64_t done, std::uint64_t total);

// Span "on_update_check_requested" {reply_to}; starts the check job, which posts
// UpdateCheckFinished {current or available as UpdateUiState JSON, or the error; automatic false}.
void on_update_check_requested(GuiApp& app, ui_event::UpdateCheckRequested request);

// Span "on_update_install_requested" {reply_to}. Without a pending semantic version: with a reply
// target {internal, internal, "no update is pending"}, nothing else. Else downloading {version,
// 0}, tray, state, and the install job: authentication, the release check again (a different
// published version fails with VersionChanged), download and stage at `options.placement`,
// posting UpdateProgress whenever the percentage moves; it posts UpdateInstallFinished
// {InstalledUpdate JSON, or the error}.
void on_update_install_requested(GuiApp& app, ui_event::UpdateInstallRequested request, const Options& options);

// Failure: WARN "update check failed" {error, automatic}, activity "update check failed: {text}",
// failed; from the tray also the notification "{app} could not check for updates" / text.
// Current: current; from the tray "up to date (v{version})" and "{app} is up to date" / "You
// are on the latest version, v{version}.". Available: the state (automatic: "{version} is
// available; staging it for the next restart"). Then tray, state, and the answer: the state's
// JSON (notes_url left out when none), or {internal, internal, text} with WARN "update operation
// failed" {error, operation "update check"}.
void on_update_check_finished(GuiApp& app, ui_event::UpdateCheckFinished finished);

// Moves downloading to the event's percentage when the pending version is the event's; tray, state.
void on_update_progress(GuiApp& app, ui_event::UpdateProgress progress);

// Failure: ERROR "update install failed" {error, automatic: no reply target}, activity "update
// failed: {text}", failed. Success: notification "{app} {version} is ready to install" / "Restart
// from the account menu to finish the update.", ready. Then tray, state, the answer (the
// InstalledUpdate, or as the check's with operation "update install").
void on_update_install_finished(GuiApp& app, ui_event::UpdateInstallFinished finished);

// Locates the executable (failure: WARN "update: cannot resolve the installed path to relaunch",
// activity "restart failed: {error}", keeps running); when this process serves the proxy, waits
// up to `options.drain_deadline` for its requests to drain ("restart: proxy requests were still
// in flight at the drain deadline"); relaunches and quits as Quit does. A failed relaunch: WARN
// "update: relaunch failed; leaving this instance running", activity "restart failed: {error};
// the update is installed — reopen manually".
void on_update_restart_requested(GuiApp& app, const Options& options);

// The failure's text: an update error's own, any other GuiError's.
std::string failure_text(const GuiError& error);

}  // namespace ostrel::gui::handlers::update
