// The support actions of the settings and activity panes: show the log folder, replace the
// local proxy's secret and write the diagnostics bundle. Each answers its request once; a
// failure is also an activity error.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "gui/events.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::diagnostics {

// Creates the log folder with its parents and shows it: {"path"}; none resolved {internal,
// not_found, "log directory unavailable on this platform"}; "create log dir failed: {error}" and
// "reveal log dir failed: {error}" {internal, internal}.
void on_open_log_directory(GuiApp& app, const ReplyTo& reply_to);

// Mints a new loopback secret: answers {"path": key file}, then posts UpdateRestartRequested so
// the proxy serves with it; failure "reset local proxy secret failed: {error}" {internal, internal}.
void on_reset_proxy_secret(GuiApp& app, const ReplyTo& reply_to);

// Records "config-dir-repair-started" and starts the elevated repair of the configuration folder
// on the blocking pool through pkexec (or `launcher`'s); the job posts ConfigDirRepairFinished
// with the folder's path, or "config dir repair task join: {error}" when the job broke off.
using RepairLauncher = std::function<std::unique_ptr<platform::ElevatedLauncher>()>;
void on_config_dir_repair_requested(GuiApp& app, const ReplyTo& reply_to);
void on_config_dir_repair_requested(GuiApp& app, const ReplyTo& reply_to, RepairLauncher launcher);

// Reloads the disk-derived state and rebuilds the tray, then: "config-dir-repaired" {path} and
// {"path"}; or "config-dir-repair-failed" {error} as an activity error and the answer {identity,
// unauthorized} for a refused access (a dismissed approval), {identity, internal} otherwise.
void on_config_dir_repair_finished(GuiApp& app, ui_event::ConfigDirRepairFinished finished);

// The configuration file as TOML with every secret-like key's whole value (diagnostics_state::
// is_secret_like_key, at any depth) and the user information of every URL value replaced by
// "***REDACTED***"; "# redaction failed\n" when the document cannot be written back. None when
// the file's path does not resolve, it cannot be read or it does not parse.
std::optional<std::string> redacted_config(const platform::Environment& env = {});

// Resolves the log and Desktop folders ("log dir unavailable", "no home dir") and writes the
// bundle "{app slug}-diagnostics-%Y%m%dT%H%M%SZ.zip" there on the blocking pool; the job posts
// ExportDiagnosticBundleFinished.
void on_export_diagnostic_bundle(GuiApp& app, const ReplyTo& reply_to);

// Success: activity "diagnostic bundle written to {path}", the file shown (a failure only
// records "bundle saved at {path}, but reveal failed: {error}"), {"path"}. Failure: "export
// diagnostic bundle failed: {error}" {internal, internal}.
void on_export_diagnostic_bundle_finished(GuiApp& app, ui_event::ExportDiagnosticBundleFinished finished);

// Writes the bundle for `env`'s folders into `desktop` (created when missing) as `name`: owner
// only, through an exclusively created temporary sibling renamed over the name, so a link
// planted there is replaced, never followed, and a killed writer leaves no partial bundle.
// `state_report` is the running context's report. The bundle's path, or the error's text.
std::expected<std::filesystem::path, std::string> write_bundle(const platform::Environment& env,
                                                               const std::filesystem::path& log_dir,
                                                               const std::filesystem::path& desktop,
                                                               const std::string& name,
                                                               const std::string& state_report);

}  // namespace ostrel::gui::handlers::diagnostics
