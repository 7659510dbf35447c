/*
 * Answers the commands that the GUI's page sends by name. dispatch_ipc finds the name in a
 * constant table and runs its handler, which reads the JSON arguments into a typed record and then
 * takes one of two paths. Some handlers compute the reply and return it at once; others emit an
 * event carrying the reply target and return Deferred, leaving the answer to whoever handles that
 * event. Bad arguments are in most cases refused before an event is emitted. The rest holds the
 * readers of the argument records and the checks on links, install kind and Cowork sessions that
 * the handlers use.
 */
#include "gui/command/general.hpp"

#include <algorithm>
#include <array>
#include <cctype>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "buildinfo.hpp"
#include "diagnostics_report.hpp"
#include "drive/status.hpp"
#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/server_marketplace.hpp"
#include "gui/state_view.hpp"
#include "identifiers/ids.hpp"
#include "obs/event.hpp"
#include "platform/open_url.hpp"
#include "update/install.hpp"

namespace ostrel::gui::command::general {

namespace {

namespace e = ui_event;
using ipc_runtime::Deferred;
using ipc_runtime::DispatchResult;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;

constexpr std::string_view kGeneralTarget = "nimbrel_ostrel::gui::command::general";
constexpr std::uint64_t kRecentDefault = 500;
// Upper limit on the entries of one activity reply, whatever the page asks for.
constexpr std::uint64_t kRecentMax = 2000;

// C0, DEL and C1 (U+0080-U+009F, "\xC2\x80"-"\xC2\x9F" in UTF-8).
bool has_control_characters(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Plain char may be signed, and a byte such as 0xC2 would then be negative and pass the
        // comparison with 0x20 as a control character.
        const auto byte = static_cast<unsigned char>(text[i]);
        if (byte < 0x20 || byte == 0x7F) return true;
        // In UTF-8 the C1 range is a 0xC2 byte followed by 0x80 to 0x9F, so the pair has to be
        // looked at together. "\xC2\x85" is caught, while "\xC2\xA0", the no-break space, is let
        // through. The length test keeps a trailing 0xC2 from reading past the end.
        if (byte == 0xC2 && i + 1 < text.size()) {
            const auto next = static_cast<unsigned char>(text[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return true;
        }
    }
    return false;
}

// Expects a normalised URL: the name is compared byte for byte, so "LOCALHOST" matches just
// because check_external_url normalises first.
bool is_loopback_host(const boost::urls::url& url) {
    switch (url.host_type()) {
        case boost::urls::host_type::name: return url.encoded_host() == "localhost";
        case boost::urls::host_type::ipv4: return url.host_ipv4_address().to_bytes()[0] == 127;
        case boost::urls::host_type::ipv6: return url.host_ipv6_address().is_loopback();
        default: return false;
    }
}

// ---- reading the argument records ----

// A record that carries a secret: a value that is not an object is named by its kind alone.
std::expected<json::Fields, json::Error> open_secret_record(const json::Value& v, std::string_view type_name) {
    // The message is built from the kind of the value, such as a string, because the value itself
    // could be the secret sent without its object.
    if (!v.is_object())
        return std::unexpected(json::Error{fmt::format("invalid type: {}, expected struct {}", v.type_name(), type_name)});
    return json::Fields::open(v, type_name);
}

// A key holding a secret: a value of the wrong type is refused naming the key and the type
// expected, never the value.
std::expected<std::optional<std::string>, json::Error> secret_text(const json::Fields& fields, std::string_view key,
                                                                   bool required) {
    const json::Value* v = fields.find(key);
    // Null means "not given" for an optional key. For a required key null passes this test and is
    // then refused below as the wrong type.
    if (!v || (!required && v->is_null())) {
        if (required) return std::unexpected(json::missing_field(key));
        return std::optional<std::string>{};
    }
    if (!v->is_string())
        return std::unexpected(json::Error{fmt::format("invalid type for `{}`, expected a string", key)});
    return std::optional<std::string>{v->get<std::string>()};
}

// An empty text counts as blank too, since all_of holds for an empty range. The characters are
// listed one by one, so the locale has no influence.
bool blank(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) {
        return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    });
}

// ---- the commands ----

struct CommandCall {
    GuiApp& app;
    ReplyTo reply_to;
    // The command and the arguments are references that hold for the duration of the dispatch. A
    // handler that leaves work for later must put its own copies into the event or the job.
    const std::string& cmd;
    const json::Value& args;
};
using Command = DispatchResult (*)(const CommandCall&);

// Puts the reader's error into an invalid-arguments reply, so a handler can return args.error() as
// it is.
template <class Args>
std::expected<Args, OstrelError> read_args(const CommandCall& call) {
    auto read = json::read<Args>(call.args);
    if (!read) return std::unexpected(OstrelError::invalid_args(read.error().text()));
    return std::move(*read);
}

// The event must carry call.reply_to, because Deferred itself holds nothing by which an answer
// could later be matched to the request.
DispatchResult defer(const CommandCall& call, UiEvent event) {
    emit::emit(call.app.sink(), std::move(event));
    return Deferred{};
}

// Posts an event that needs no answer and answers {} now.
DispatchResult post_done(const CommandCall& call, UiEvent event) {
    // The reply says that the event was posted, not that its work was done, and a later failure
    // cannot reach the page through it.
    emit::emit(call.app.sink(), std::move(event));
    return json::Value::object();
}

DispatchResult not_available(const CommandCall& call) {
    return OstrelError::internal(call.cmd + ": not available in this build");
}

// A request event carrying only its reply target.
template <class E>
DispatchResult request(const CommandCall& call) {
    // E is built from the reply target alone, so the target has to be the first member of any
    // event used with this template.
    return defer(call, UiEvent{E{call.reply_to}});
}

// An agent action on one host.
template <class E>
DispatchResult agent_request(const CommandCall& call) {
    auto args = read_args<HostIdArgs>(call);
    if (!args) return args.error();
    // Expects E to start with the host id and the reply target, in that order; host_id_request
    // makes the same demand on host events.
    return defer(call, UiEvent{E{args->host_id, call.reply_to}});
}

DispatchResult host_request(const CommandCall& call, HostEvent event) {
    // Host events travel inside one outer event, so the handlers for hosts pass through here
    // instead of wrapping theirs each time.
    return defer(call, UiEvent{e::Host{std::move(event)}});
}

template <class H>
DispatchResult host_id_request(const CommandCall& call) {
    auto args = read_args<HostIdArgs>(call);
    if (!args) return args.error();
    return host_request(call, HostEvent{H{args->host_id, call.reply_to}});
}

DispatchResult state_snapshot(const CommandCall& call) {
    const auto& view = call.app.handlers().state_view;
    // The view is an optional hook in the app's handlers. Without it the page gets an error reply,
    // as calling it would throw.
    if (!view) return not_available(call);
    // Building the JSON can throw, and the exception is turned into an error reply so that it does
    // not leave the dispatcher.
    try {
        return json::Value(view(call.app, state::snapshot(call.app.state())));
    } catch (const json::Value::exception& error) {
        return OstrelError::with_context(ErrorScope::Internal, ErrorCode::Internal, "state encode failed",
                                         json::Error{error.what()});
    }
}

DispatchResult marketplace_list(const CommandCall& call) {
    auto listed = server_marketplace::list_reply(*call.app.context(), state::snapshot(call.app.state()).mcp_auth);
    if (!listed) return std::move(listed.error());
    return std::move(*listed);
}

DispatchResult activity_recent(const CommandCall& call) {
    const auto args = json::read<RecentArgs>(call.args);
    // Arguments that cannot be read are treated like missing ones, so this command does not fail
    // on them. A limit of 5000 becomes 2000, a limit of 20 stays, and no limit gives 500.
    const auto count = args && args->limit ? std::min(*args->limit, kRecentMax) : kRecentDefault;
    json::Value entries = json::Value::array();
    for (const auto& entry : state::recent_activity(call.app.context()->activity(), static_cast<std::size_t>(count)))
        entries.push_back(entry);
    json::Value out = json::Value::object();
    out["entries"] = std::move(entries);
    return out;
}

DispatchResult setup_complete(const CommandCall& call) { return post_done(call, UiEvent{e::SetupComplete{}}); }
DispatchResult open_config_folder(const CommandCall& call) { return post_done(call, UiEvent{e::OpenConfigFolder{}}); }
DispatchResult application_reveal(const CommandCall& call) { return post_done(call, UiEvent{e::RevealApplication{}}); }
DispatchResult quit(const CommandCall& call) { return post_done(call, UiEvent{e::Quit{}}); }

DispatchResult gateway_set(const CommandCall& call) {
    auto args = read_args<GatewaySetArgs>(call);
    if (!args) return args.error();
    // Refused here so that the page gets the error at once instead of waiting for a deferred
    // answer. A URL that passes is sent as typed, without trimming.
    if (blank(args->url)) return OstrelError::of(ErrorScope::Gateway, ErrorCode::InvalidArgs, "gateway url is empty");
    return defer(call, UiEvent{e::SetGatewayRequested{std::move(args->url), call.reply_to}});
}

DispatchResult mcp_auth_probe(const CommandCall& call) {
    std::optional<std::string> server_id;
    // Bad arguments are logged and the probe goes on without a server id, unlike most commands,
    // which refuse them.
    if (auto args = json::read<McpProbeArgs>(call.args); !args) {
        LOG_WARN(kGeneralTarget, "malformed mcp.auth.probe args", {"error", args.error().text()});
    } else if (args->server_id && identifiers::McpServerId::parse(*args->server_id)) {
        // An id that does not parse is dropped without a log line, and the event then looks the
        // same as one for which no id was given.
        server_id = std::move(args->server_id);
    }
    return defer(call, UiEvent{e::McpAuthProbeRequested{std::move(server_id), call.reply_to}});
}

DispatchResult login(const CommandCall& call) {
    auto args = read_args<LoginArgs>(call);
    if (!args) return args.error();
    // The message names what is empty and nothing more, so no part of the token can show up in an
    // error.
    if (blank(args->token)) return OstrelError::of(ErrorScope::Identity, ErrorCode::InvalidArgs, "PAT is empty");
    // A missing gateway is passed on as an empty string, so the event cannot tell the two apart.
    return defer(call, UiEvent{e::LoginRequested{std::move(args->token), args->gateway.value_or(""), call.reply_to}});
}

DispatchResult session_login(const CommandCall& call) {
    auto args = read_args<SessionLoginArgs>(call);
    if (!args) return args.error();
    return defer(call,
                 UiEvent{e::SessionLoginRequested{args->gateway.value_or(""), args->keep_signed_in, call.reply_to}});
}

DispatchResult device_action_dismiss(const CommandCall& call) {
    // The state is changed before the event is posted, so that whoever reacts to the refresh
    // already sees the action gone.
    state::set_pending_device_action(call.app.state(), std::nullopt);
    return post_done(call, UiEvent{e::StateRefreshed{}});
}

DispatchResult update_restart(const CommandCall& call) {
    emit::emit(call.app.sink(), UiEvent{e::UpdateRestartRequested{}});
    // Answers null where post_done would answer {}, a difference that the page can see.
    return json::Value(nullptr);
}

DispatchResult cancel(const CommandCall& call) {
    auto args = read_args<CancelArgs>(call);
    if (!args) return args.error();
    std::uint8_t scope = e::kCancelAll;
    // A missing scope means the same as "all". The other names map to one kind of running work
    // each, and "gateway" is accepted as a short form of "gateway-probe".
    if (!args->scope || *args->scope == "all") {
        scope = e::kCancelAll;
    } else if (*args->scope == "sync") {
        scope = static_cast<std::uint8_t>(state::InFlightKind::Sync);
    } else if (*args->scope == "login") {
        scope = static_cast<std::uint8_t>(state::InFlightKind::Login);
    } else if (*args->scope == "gateway" || *args->scope == "gateway-probe") {
        scope = static_cast<std::uint8_t>(state::InFlightKind::GatewayProbe);
    } else {
        // An unknown scope is refused and not widened to everything, so a misspelt name cancels
        // nothing.
        return OstrelError::invalid_args("unknown cancel scope: " + *args->scope);
    }
    return defer(call, UiEvent{e::CancelInFlight{scope, call.reply_to}});
}

DispatchResult host_probe(const CommandCall& call) {
    auto args = read_args<HostIdArgs>(call);
    if (!args) return args.error();
    // The cause is set to manual here because this probe comes from a request by the page.
    return host_request(call, HostEvent{host_event::ProbeRequested{args->host_id, ProbeCause::Manual, call.reply_to}});
}

DispatchResult host_profile_install(const CommandCall& call) {
    auto args = read_args<HostInstallArgs>(call);
    if (!args) return args.error();
    return host_request(
        call, HostEvent{host_event::ProfileInstallRequested{args->host_id, std::move(args->path), call.reply_to}});
}

DispatchResult host_model_filter_set(const CommandCall& call) {
    auto args = read_args<HostModelFilterArgs>(call);
    if (!args) return args.error();
    // Protocols that were not given stay an empty optional, which is a different message from an
    // empty list.
    return host_request(call, HostEvent{host_event::ModelFilterSetRequested{args->host_id, std::move(args->protocols),
                                                                            call.reply_to}});
}

DispatchResult host_enabled_set(const CommandCall& call) {
    auto args = read_args<HostEnabledArgs>(call);
    if (!args) return args.error();
    return host_request(call, HostEvent{host_event::EnabledSetRequested{args->host_id, args->enabled, call.reply_to}});
}

// The three personal key commands share one event; the operation inside it says which was asked
// for.
DispatchResult personal_key(const CommandCall& call, host_event::PersonalKeyOp op) {
    return host_request(call, HostEvent{host_event::PersonalKeyRequested{std::move(op), call.reply_to}});
}

DispatchResult personal_keys_list(const CommandCall& call) {
    return personal_key(call, {host_event::PersonalKeyOp::List{}});
}

DispatchResult personal_keys_set(const CommandCall& call) {
    auto args = read_args<PersonalKeyArgs>(call);
    if (!args) return args.error();
    // The key is optional in the record because removal reads the same record without it. A null
    // key counts as not given, so it is refused here too.
    if (!args->api_key) return OstrelError::invalid_args("apiKey is required");
    return personal_key(call, {host_event::PersonalKeyOp::Set{std::move(args->credential), std::move(*args->api_key),
                                                               std::move(args->label)}});
}

DispatchResult personal_keys_remove(const CommandCall& call) {
    auto args = read_args<PersonalKeyArgs>(call);
    if (!args) return args.error();
    // A key or label sent along with a removal is read and then ignored.
    return personal_key(call, {host_event::PersonalKeyOp::Remove{std::move(args->credential)}});
}

DispatchResult host_proxy_probe(const CommandCall& call) {
    return host_request(call, HostEvent{host_event::ProxyProbeRequested{call.reply_to}});
}

DispatchResult open_device_management(const CommandCall&) {
    // Refuses every call without reading its arguments, so the name stays in the table and gives a
    // clearer error than an unknown command.
    return OstrelError::invalid_args("Device Management is a macOS settings pane");
}

DispatchResult drive_status(const CommandCall& call) {
    const auto status = call.app.context()->drive()->status()->snapshot();
    // Guards the encoding as state_snapshot does: an exception from the JSON type becomes an error
    // reply.
    try {
        return json::Value(drive_status_payload(status));
    } catch (const json::Value::exception& error) {
        return OstrelError::with_context(ErrorScope::Internal, ErrorCode::Internal, "drive status encode failed",
                                         json::Error{error.what()});
    }
}

DispatchResult drive_sync_now(const CommandCall& call) {
    // Just wakes the drive's worker. The null answer comes back straight away and says nothing
    // about the outcome of the sync.
    call.app.context()->drive()->wake().notify();
    return json::Value(nullptr);
}

// The page's own title bar: a drag moves the window, a double click toggles maximised. Without
// a window there is nothing to move.
DispatchResult window_frame(const CommandCall& call) {
    if (auto* window = call.app.window().get()) {
        // Two table rows share this handler and are told apart by name. Any name other than
        // "window.drag" toggles the size, so a third command routed here needs its own branch.
        if (call.cmd == "window.drag") window->drag_window();
        else window->toggle_maximize();
    }
    return json::Value::object();
}

// A checked link goes to the desktop's opener unchanged; its answer waits for the opener's verdict.
DispatchResult open_external_url(const CommandCall& call) {
    auto args = read_args<OpenExternalUrlArgs>(call);
    if (!args) return args.error();
    // From here on the checked copy is used and not args->url, so the text that was checked is the
    // text that is opened.
    auto checked = check_external_url(args->url);
    if (!checked) return OstrelError::invalid_args(checked.error().text());
    // The job owns what it uses: clones of the app's parts and the URL moved into the closure,
    // because the call and its references are gone once the dispatch returns.
    handlers::start_job(
        handlers::job_clones(call.app, call.reply_to),
        [url = std::move(*checked)](handlers::JobClones clones) -> boost::asio::awaitable<UiEvent> {
            // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
            auto opening = platform::open_url(url, clones.context->environment());
            auto opened = co_await std::move(opening);
            std::expected<void, std::string> outcome;
            // The default value of outcome is success, so it is overwritten just when the opener
            // reports an error. Either way one finished event goes out with the reply target.
            if (!opened) outcome = std::unexpected(opened.error().text());
            co_return UiEvent{e::OpenExternalUrlFinished{std::move(outcome), clones.reply_to}};
        },
        [](std::string what, ReplyTo reply_to) {
            // Turns a failure text of the job itself into the same finished event, so that both
            // kinds of failure reach the page in one form.
            return UiEvent{e::OpenExternalUrlFinished{std::unexpected(std::move(what)), reply_to}};
        });
    return Deferred{};
}

DispatchResult removal_guidance(const CommandCall&) {
    auto binary = running_binary();
    if (!binary) return OstrelError::internal(binary.error().text());
    json::Value out = json::Value::object();
    // With "linux" as the system install_kind cannot take its Windows branch, so the method is
    // "standalone" for any path.
    out["method"] = install_kind(*binary, "linux");
    out["path"] = binary->string();
    return out;
}

DispatchResult cowork_session_list(const CommandCall& call) {
    auto listed = cowork_sessions(call.app.context()->environment());
    // A failed listing is an internal error here, while cowork_choose_session reports it as
    // invalid arguments. An empty list is not an error and gives an empty array.
    if (!listed) return OstrelError::internal(listed.error().text());
    json::Value sessions = json::Value::array();
    for (const auto& choice : *listed) {
        json::Value row;
        to_json(row, choice);
        sessions.push_back(std::move(row));
    }
    json::Value out = json::Value::object();
    out["sessions"] = std::move(sessions);
    return out;
}

// Only a path exactly as listed is pinned: a near match (letter case, a trailing separator)
// is refused rather than guessed at.
DispatchResult cowork_choose_session(const CommandCall& call) {
    auto args = read_args<CoworkSessionArgs>(call);
    if (!args) return args.error();
    const auto& env = call.app.context()->environment();
    // The sessions are listed afresh and not taken from what the page was shown earlier, so a
    // session that has since gone is refused.
    auto listed = cowork_sessions(env);
    if (!listed) return OstrelError::invalid_args(listed.error().text());
    if (std::ranges::none_of(*listed, [&](const CoworkSessionChoice& choice) { return choice.path == args->path; }))
        return OstrelError::invalid_args(args->path + " is not one of this computer's Cowork org sessions");
    // The pin has to succeed before the sync is requested, as the sync is there to act on the new
    // choice. If pinning fails, no sync is started.
    if (auto pinned = integration::cowork_plugins::choose::pin_session(args->path, env); !pinned)
        return OstrelError::invalid_args(pinned.error().text());
    call.app.log_info("Cowork session chosen — syncing to enable the org plugins");
    // Posted without this call's reply target, so the "ok" below confirms the pin and not the
    // result of the sync.
    emit::emit(call.app.sink(), UiEvent{e::SyncRequested{}});
    json::Value out = json::Value::object();
    out["ok"] = true;
    return out;
}

DispatchResult reveal_profile(const CommandCall& call) {
    auto args = read_args<HostIdArgs>(call);
    if (!args) return args.error();
    // Held in a local because entry points into its map and is used until the end of the function.
    const auto snapshot = state::snapshot(call.app.state());
    const auto entry = snapshot.hosts.find(args->host_id);
    if (entry == snapshot.hosts.end() || !entry->second.last_generated_profile)
        return OstrelError::of(ErrorScope::Host, ErrorCode::NotFound, "no profile has been generated for this agent yet");
    const std::filesystem::path profile(entry->second.last_generated_profile->path);
    // Opens the folder that holds the profile, not the profile itself. A bare file name such as
    // "a.json" has no parent path and is refused before the toolkit is asked.
    if (!profile.has_parent_path() || !call.app.toolkit().open_path(profile.parent_path().string()))
        return OstrelError::of(ErrorScope::Host, ErrorCode::Internal, "could not show " + profile.string());
    json::Value out = json::Value::object();
    out["path"] = profile.string();
    return out;
}

// The build information record: the brand's version, the build constants, the report's block.
DispatchResult diagnostics_info(const CommandCall&) {
    json::Value out = json::Value::object();
    out["version"] = brand::current().version;
    out["git_sha"] = buildinfo::git_sha_short();
    out["git_sha_full"] = buildinfo::git_sha_full();
    out["build_date"] = buildinfo::build_date();
    out["build_timestamp"] = buildinfo::build_time();
    out["branch"] = buildinfo::git_branch();
    out["rendered"] = diagnostics_report::build_info();
    return out;
}

// One row of the command table. The array's size is written by hand: too small does not compile,
// while too large leaves rows with an empty name and a null function, which an empty command would
// then match and call. Raise it by one for each new row.
struct CommandEntry {
    std::string_view name;
    Command run;
};

// general, gateway, sign-in, work, hosts, agents, diagnostics, drive, window.
constexpr std::array<CommandEntry, 53> kCommandTable = {{
    {"state.snapshot", state_snapshot},
    {"marketplace.list", marketplace_list},
    {"activity.recent", activity_recent},
    {"setup.complete", setup_complete},
    {"openConfigFolder", open_config_folder},
    {"openExternalUrl", open_external_url},
    {"application.removalGuidance", removal_guidance},
    {"application.reveal", application_reveal},
    {"quit", quit},
    {"gateway.set", gateway_set},
    {"gateway.probe", request<e::GatewayProbeRequested>},
    {"mcp.auth.probe", mcp_auth_probe},
    {"login", login},
    {"session.login", session_login},
    {"logout", request<e::LogoutRequested>},
    {"system.purge", request<e::PurgeRequested>},
    {"system.disconnect", request<e::DisconnectRequested>},
    {"device.action.dismiss", device_action_dismiss},
    {"profile.fetch", request<e::ProfileFetchRequested>},
    {"sync", request<e::SyncRequested>},
    {"validate", request<e::ValidateRequested>},
    {"update.check", request<e::UpdateCheckRequested>},
    {"update.install", request<e::UpdateInstallRequested>},
    {"update.restart", update_restart},
    {"settings.get", request<e::SettingsReadRequested>},
    {"cancel", cancel},
    {"host.probe", host_probe},
    {"host.profile.generate", host_id_request<host_event::ProfileGenerateRequested>},
    {"host.profile.install", host_profile_install},
    {"host.model-filter.set", host_model_filter_set},
    {"host.enabled.set", host_enabled_set},
    {"personalKeys.list", personal_keys_list},
    {"personalKeys.set", personal_keys_set},
    {"personalKeys.remove", personal_keys_remove},
    {"cowork.sessions", cowork_session_list},
    {"cowork.chooseSession", cowork_choose_session},
    {"host.proxy.probe", host_proxy_probe},
    {"agent.uninstall", agent_request<e::AgentUninstall>},
    {"agent.openConfig", agent_request<e::AgentOpenConfig>},
    {"agent.enrol", agent_request<e::AgentEnrol>},
    {"agent.restart", host_id_request<host_event::RestartRequested>},
    {"agent.openDeviceManagement", open_device_management},
    {"agent.revealProfile", reveal_profile},
    {"agent.open", agent_request<e::AgentOpen>},
    {"openLogFolder", request<e::OpenLogDirectory>},
    {"diagnostics.exportBundle", request<e::ExportDiagnosticBundle>},
    {"proxy.resetSecret", request<e::ProxySecretResetRequested>},
    {"config.repairDir", request<e::ConfigDirRepairRequested>},
    {"diagnostics.info", diagnostics_info},
    {"drive.status", drive_status},
    {"drive.sync_now", drive_sync_now},
    {"window.drag", window_frame},
    {"window.toggleMaximize", window_frame},
}};

// Derived from the table at compile time, so the published names cannot drift from the commands
// that are handled.
constexpr std::array<std::string_view, kCommandTable.size()> kCommandNames = [] {
    std::array<std::string_view, kCommandTable.size()> names{};
    for (std::size_t i = 0; i < kCommandTable.size(); ++i) names[i] = kCommandTable[i].name;
    return names;
}();

}  // namespace

// ---- argument records ----

std::expected<GatewaySetArgs, json::Error> json_read(const json::Value& v, json::Tag<GatewaySetArgs>) {
    // TRY hands an error straight back to the caller, so a record is built just when all its
    // fields could be read. The other readers work the same way.
    const auto f = TRY(json::Fields::open(v, "GatewaySetArgs"));
    return GatewaySetArgs{TRY(f.required<std::string>("url"))};
}

std::expected<OpenExternalUrlArgs, json::Error> json_read(const json::Value& v, json::Tag<OpenExternalUrlArgs>) {
    const auto f = TRY(json::Fields::open(v, "OpenExternalUrlArgs"));
    return OpenExternalUrlArgs{TRY(f.required<std::string>("url"))};
}

std::expected<LoginArgs, json::Error> json_read(const json::Value& v, json::Tag<LoginArgs>) {
    // Opened through the secret-aware helper because a page that sends the bare token instead of
    // an object would otherwise risk having it quoted in the error.
    const auto f = TRY(open_secret_record(v, "LoginArgs"));
    auto token = TRY(secret_text(f, "token", true));
    auto gateway = TRY(f.optional<std::string>("gateway"));
    // The token can be dereferenced because secret_text, when the key is required, returns either
    // a text or an error.
    return LoginArgs{std::move(*token), std::move(gateway)};
}

std::expected<SessionLoginArgs, json::Error> json_read(const json::Value& v, json::Tag<SessionLoginArgs>) {
    const auto f = TRY(json::Fields::open(v, "SessionLoginArgs"));
    auto gateway = TRY(f.optional<std::string>("gateway"));
    const auto keep = TRY(f.optional<bool>("keep_signed_in"));
    // Staying signed in must be asked for: a missing flag is read as false.
    return SessionLoginArgs{std::move(gateway), keep.value_or(false)};
}

std::expected<McpProbeArgs, json::Error> json_read(const json::Value& v, json::Tag<McpProbeArgs>) {
    const auto f = TRY(json::Fields::open(v, "McpProbeArgs"));
    return McpProbeArgs{TRY(f.optional<std::string>("serverId"))};
}

std::expected<CancelArgs, json::Error> json_read(const json::Value& v, json::Tag<CancelArgs>) {
    const auto f = TRY(json::Fields::open(v, "CancelArgs"));
    return CancelArgs{TRY(f.optional<std::string>("scope"))};
}

std::expected<RecentArgs, json::Error> json_read(const json::Value& v, json::Tag<RecentArgs>) {
    const auto f = TRY(json::Fields::open(v, "RecentArgs"));
    // The limit is left as given; activity_recent applies the default and the maximum.
    return RecentArgs{TRY(f.optional<std::uint64_t>("limit"))};
}

std::expected<HostIdArgs, json::Error> json_read(const json::Value& v, json::Tag<HostIdArgs>) {
    const auto f = TRY(json::Fields::open(v, "HostIdArgs"));
    return HostIdArgs{TRY(f.required<models::HostKind>("hostId"))};
}

std::expected<HostInstallArgs, json::Error> json_read(const json::Value& v, json::Tag<HostInstallArgs>) {
    const auto f = TRY(json::Fields::open(v, "HostInstallArgs"));
    // Read before the path, so when both are wrong the error is about the host.
    const auto host = TRY(f.required<models::HostKind>("hostId"));
    return HostInstallArgs{host, TRY(f.required<std::string>("path"))};
}

std::expected<HostModelFilterArgs, json::Error> json_read(const json::Value& v, json::Tag<HostModelFilterArgs>) {
    const auto f = TRY(json::Fields::open(v, "HostModelFilterArgs"));
    const auto host = TRY(f.required<models::HostKind>("hostId"));
    return HostModelFilterArgs{host, TRY(f.optional<std::vector<models::ModelProtocol>>("protocols"))};
}

std::expected<HostEnabledArgs, json::Error> json_read(const json::Value& v, json::Tag<HostEnabledArgs>) {
    const auto f = TRY(json::Fields::open(v, "HostEnabledArgs"));
    const auto host = TRY(f.required<models::HostKind>("hostId"));
    return HostEnabledArgs{host, TRY(f.required<bool>("enabled"))};
}

std::expected<CoworkSessionArgs, json::Error> json_read(const json::Value& v, json::Tag<CoworkSessionArgs>) {
    const auto f = TRY(json::Fields::open(v, "CoworkSessionArgs"));
    return CoworkSessionArgs{TRY(f.required<std::string>("path"))};
}

std::expected<PersonalKeyArgs, json::Error> json_read(const json::Value& v, json::Tag<PersonalKeyArgs>) {
    // This record carries a key, so it gets the same treatment as the login: neither a wrong
    // record nor a wrong "apiKey" is quoted in the error.
    const auto f = TRY(open_secret_record(v, "PersonalKeyArgs"));
    auto credential = TRY(f.required<std::string>("credential"));
    // Not required at this level because listing the key as required would break removal;
    // personal_keys_set makes the demand itself.
    auto api_key = TRY(secret_text(f, "apiKey", false));
    auto label = TRY(f.optional<std::string>("label"));
    return PersonalKeyArgs{std::move(credential), std::move(api_key), std::move(label)};
}

// ---- the table ----

std::span<const std::string_view> command_names() { return kCommandNames; }

// Names are matched exactly, including letter case, and the first matching row wins. Mount and id
// together form the reply target that a deferred answer is sent to.
DispatchResult dispatch_ipc(GuiApp& app, std::uint64_t mount, std::uint64_t id, const std::string& cmd,
                            const json::Value& args) {
    for (const auto& entry : kCommandTable)
        if (entry.name == cmd) return entry.run(CommandCall{app, ReplyTarget{mount, id}, cmd, args});
    // The unknown name is repeated in the error, so a mismatch between the page and the table can
    // be read from the message.
    return OstrelError::not_found("unknown command: " + cmd);
}

std::expected<std::filesystem::path, update::UpdateError> running_binary() { return update::install::locate_current_exe(); }

std::string install_kind(const std::filesystem::path& executable, std::string_view os) {
    auto text = executable.string();
    // Lower case and forward slashes let one pattern match Windows paths however they are written:
    // "C:\Scoop\Apps\Ostrel\current\x.exe" becomes "c:/scoop/apps/ostrel/current/x.exe". The cast
    // to unsigned char is needed because tolower is undefined for negative values.
    for (auto& c : text) c = c == '\\' ? '/' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // The closing slash in the pattern keeps a neighbour such as "/scoop/apps/ostrel-beta/" from
    // matching.
    if (os == "windows" && text.find("/scoop/apps/ostrel/") != std::string::npos) return "scoop";
    return "standalone";
}

std::expected<std::vector<CoworkSessionChoice>, integration::cowork_plugins::CoworkSessionError> cowork_sessions(
    const platform::Environment& env) {
    auto choices = integration::cowork_plugins::choose::session_choices(env);
    if (!choices) return std::unexpected(std::move(choices.error()));
    // Keeps the sessions that have a real plugins directory. symlink_status does not follow links,
    // so a link to a directory is dropped as well. The error code form avoids an exception, and a
    // path that cannot be examined is dropped, not reported.
    std::erase_if(*choices, [](const CoworkSessionChoice& choice) {
        std::error_code ec;
        const auto plugins = std::filesystem::symlink_status(
            std::filesystem::path(choice.path) / integration::cowork_plugins::kPluginsSubdir, ec);
        return ec || !std::filesystem::is_directory(plugins);
    });
    return choices;
}

std::string ExternalUrlRefusal::text() const {
    // The messages for control characters and credentials leave the URL out, since repeating it
    // would print those characters or the password. The others quote it. NotHttps leaves the
    // switch so that the function ends in a return for any value.
    switch (kind) {
        case Kind::ControlCharacters: return "refusing to open url with control characters";
        case Kind::Unparseable: return "refusing to open unparseable url: " + url;
        case Kind::Credentials: return "refusing to open url with credentials";
        case Kind::NotHttps: break;
    }
    return "refusing to open non-https url: " + url;
}

std::expected<std::string, ExternalUrlRefusal> check_external_url(std::string_view text) {
    using Kind = ExternalUrlRefusal::Kind;
    // Both the refusals and the success return the text as it was given; the normalised form
    // serves the comparison alone.
    const std::string given(text);
    // Comes before parsing because the later refusals can quote the URL, and by then it is known
    // to hold no control characters.
    if (has_control_characters(text)) return std::unexpected(ExternalUrlRefusal{Kind::ControlCharacters, given});
    // Needs a complete URI with a scheme, so "example.com/page" is refused as unparseable and no
    // scheme is guessed for it.
    const auto parsed = boost::urls::parse_uri(text);
    if (!parsed) return std::unexpected(ExternalUrlRefusal{Kind::Unparseable, given});
    // A user name or password would reach the browser's history and the site's logs.
    if (parsed->has_userinfo()) return std::unexpected(ExternalUrlRefusal{Kind::Credentials, given});
    // The parsed result is a view into the caller's text and cannot be changed, so an owning copy
    // is made to normalise. That lowers the case of the host for the loopback test.
    boost::urls::url url(*parsed);
    url.normalize();
    const auto scheme = url.scheme_id();
    if (scheme == boost::urls::scheme::https && url.has_authority() && !url.encoded_host().empty()) return given;
    if (scheme == boost::urls::scheme::http && url.has_authority() && is_loopback_host(url)) return given;
    return std::unexpected(ExternalUrlRefusal{Kind::NotHttps, given});
}

}  // namespace ostrel::gui::command::general
