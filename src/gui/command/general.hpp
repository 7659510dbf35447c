// The page's command table: every command the embedded page sends reaches the native side
// through `dispatch_ipc`, which answers at once (a value or an error) or posts the request's UI
// event with its reply target and leaves the answer to that event's handler. Also the general
// commands' own helpers that the event loop and the window need.
//
// Argument records are read strictly: unknown keys are ignored, a missing required key or a
// value of the wrong type fails, an optional key given as null counts as absent. A record that
// cannot be read is answered {internal, invalid_args, the reader's text}; where the key holds a
// secret (`token`, `apiKey`) the text names the key and the expected type, never the value.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "gui/ipc_runtime.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "models/model_protocol.hpp"
#include "platform/environment.hpp"
#include "update.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::command::general {

// ---- argument records ----

struct GatewaySetArgs {
    std::string url;
};
struct OpenExternalUrlArgs {
    std::string url;
};
struct LoginArgs {
    std::string token;
    std::optional<std::string> gateway;
};
struct SessionLoginArgs {
    std::optional<std::string> gateway;
    bool keep_signed_in = false;
};
struct McpProbeArgs {
    std::optional<std::string> server_id;  // "serverId"
};
struct CancelArgs {
    std::optional<std::string> scope;
};
struct RecentArgs {
    std::optional<std::uint64_t> limit;
};
// "hostId": one of the seven host ids.
struct HostIdArgs {
    models::HostKind host_id;
};
struct HostInstallArgs {
    models::HostKind host_id;
    std::string path;
};
struct HostModelFilterArgs {
    models::HostKind host_id;
    std::optional<std::vector<models::ModelProtocol>> protocols;
};
struct HostEnabledArgs {
    models::HostKind host_id;
    bool enabled = false;
};
struct CoworkSessionArgs {
    std::string path;
};
struct PersonalKeyArgs {
    std::string credential;
    std::optional<std::string> api_key;  // "apiKey"
    std::optional<std::string> label;
};

std::expected<GatewaySetArgs, json::Error> json_read(const json::Value& v, json::Tag<GatewaySetArgs>);
std::expected<OpenExternalUrlArgs, json::Error> json_read(const json::Value& v, json::Tag<OpenExternalUrlArgs>);
std::expected<LoginArgs, json::Error> json_read(const json::Value& v, json::Tag<LoginArgs>);
std::expected<SessionLoginArgs, json::Error> json_read(const json::Value& v, json::Tag<SessionLoginArgs>);
std::expected<McpProbeArgs, json::Error> json_read(const json::Value& v, json::Tag<McpProbeArgs>);
std::expected<CancelArgs, json::Error> json_read(const json::Value& v, json::Tag<CancelArgs>);
std::expected<RecentArgs, json::Error> json_read(const json::Value& v, json::Tag<RecentArgs>);
std::expected<HostIdArgs, json::Error> json_read(const json::Value& v, json::Tag<HostIdArgs>);
std::expected<HostInstallArgs, json::Error> json_read(const json::Value& v, json::Tag<HostInstallArgs>);
std::expected<HostModelFilterArgs, json::Error> json_read(const json::Value& v, json::Tag<HostModelFilterArgs>);
std::expected<HostEnabledArgs, json::Error> json_read(const json::Value& v, json::Tag<HostEnabledArgs>);
std::expected<CoworkSessionArgs, json::Error> json_read(const json::Value& v, json::Tag<CoworkSessionArgs>);
std::expected<PersonalKeyArgs, json::Error> json_read(const json::Value& v, json::Tag<PersonalKeyArgs>);

// ---- the table ----

// The 53 command names in the order the table tries them.
std::span<const std::string_view> command_names();

// One request of the page, on the event-loop thread. Names match byte for byte; any other is
// {internal, not_found, "unknown command: {cmd}"}. Commands whose work is not in this build
// answer {internal, internal, "{cmd}: not available in this build"}.
ipc_runtime::DispatchResult dispatch_ipc(GuiApp& app, std::uint64_t mount, std::uint64_t id, const std::string& cmd,
                                         const json::Value& args);

// The running executable's path (update::install::locate_current_exe), or why it is unknown.
std::expected<std::filesystem::path, update::UpdateError> running_binary();

// How the application was installed, for the removal guidance: "scoop" only on "windows" when
// the path (with "\\" as "/", lower-cased) lies under "/scoop/apps/ostrel/", else "standalone".
std::string install_kind(const std::filesystem::path& executable, std::string_view os);

using integration::cowork_plugins::choose::CoworkSessionChoice;
// The Cowork organisation sessions that hold a "cowork_plugins" folder, newest first (equal
// times keep their listed order); no sessions root is an empty list.
std::expected<std::vector<CoworkSessionChoice>, integration::cowork_plugins::CoworkSessionError> cowork_sessions(
    const platform::Environment& env);

// Why a URL is not handed to the system's browser.
struct ExternalUrlRefusal {
    enum class Kind { ControlCharacters, Unparseable, Credentials, NotHttps };
    Kind kind;
    std::string url;
    // "refusing to open url with control characters", "refusing to open unparseable url: {url}",
    // "refusing to open url with credentials" (the URL is not repeated: it holds them),
    // "refusing to open non-https url: {url}".
    std::string text() const;
};

// Allowed: the text unchanged, when it is an absolute https URL with a host, or http to a
// loopback host ("localhost", 127.0.0.0/8, ::1), and names no user or password. Control
// characters (U+0000-U+001F, U+007F-U+009F) are refused before anything else.
std::expected<std::string, ExternalUrlRefusal> check_external_url(std::string_view text);

}  // namespace ostrel::gui::command::general
