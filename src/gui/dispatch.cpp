/*
 * Takes each UI event the application hands over and carries it to the code that acts on it. An
 * event passes through four stages in a fixed order: a few inline cases, the request handler, the
 * finished-work handler, then the remaining inline cases. It is moved from stage to stage, and the
 * first stage that takes it ends the walk; an event nobody takes is only logged. The handlers are
 * reached through a table of replaceable functions held by the app, which `program_handlers`
 * fills, and an empty slot is tested for before use. Actions on a host send their answer to the
 * event's own reply target, on failure as well as on success.
 */
#include "gui/dispatch.hpp"

#include <type_traits>

#include <fmt/format.h>

#include "auth/setup.hpp"
#include "gui/app.hpp"
#include "gui/drive_feed.hpp"
#include "gui/command/general.hpp"
#include "gui/handlers/auth/mod.hpp"
#include "gui/handlers/auto_update.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/handlers/quit.hpp"
#include "gui/handlers/settings.hpp"
#include "gui/hosts/handlers/handle_host.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/onboarding/flow.hpp"
#include "gui/hosts/rows.hpp"
#include "gui/tray/desktop.hpp"
#include "gui/state_view.hpp"
#include "gui/window/desktop.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "integration/enrol/enrol.hpp"
#include "obs/span.hpp"

namespace ostrel::gui::dispatch {

namespace {

namespace e = ui_event;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;

// Shared by the spans and the log lines here, so one filter on this target catches the dispatch
// and the cancel span together.
constexpr std::string_view kDispatchTarget = "nimbrel_ostrel::gui::dispatch";

// Closes the span's event however the dispatch ends.
struct DispatchSpan {
    obs::Span span;
    // The destructor body runs before the member is destroyed, so `span` is still alive when it is
    // closed, also on the early return in `gui_dispatch`.
    ~DispatchSpan() { span.close({}); }
};

// With an empty slot the request is dropped silently, which lets a table without a settings window
// still run the dispatcher.
void open_settings(GuiApp& app) {
    if (app.handlers().open_settings) app.handlers().open_settings(app);
}

// Tries two folders in order: the organisation plugin folder, then the folder holding the
// credential files. When neither resolves, nothing is opened and nothing is logged.
void open_config_folder(GuiApp& app) {
    const auto& env = app.context()->environment();
    std::optional<std::filesystem::path> folder;
    if (auto plugins = integration::claude_desktop::windows::org_plugins::resolve_org_plugins_dir(env)) {
        folder = plugins->path;
    } else if (auto status = auth::setup::credential_files_status(env)) {
        // Reached only when the plugin folder did not resolve, so the credential status is not
        // looked up otherwise.
        folder = status->paths.dir;
    }
    if (folder) window::open_path(app.toolkit(), *folder);
}

void reveal_application(GuiApp& app) {
    auto binary = command::general::running_binary();
    // Without a known path there is nothing to show; the event has no reply target, so the log is
    // the only place the reason appears.
    if (!binary) return app.log_error("locate application: " + binary.error().text());
    window::reveal_application(app.toolkit(), *binary);
}

// The inline cases before the handlers; true when the event was one of them.
bool dispatch_first(GuiApp& app, UiEvent& event) {
    // The event is only looked at here, not moved from, so on false the caller still holds it
    // whole and can pass it to the next stage.
    if (event.as<e::OpenSettings>()) {
        open_settings(app);
    } else if (const auto* device = event.as<e::OpenDeviceAction>()) {
        // Stored before the settings open, so the pending action is already in the state when the
        // window comes up and when the state is published below.
        state::set_pending_device_action(app.state(), device->action);
        open_settings(app);
        app.publish_state();
    } else if (event.as<e::OpenConfigFolder>()) {
        open_config_folder(app);
    } else if (event.as<e::RevealApplication>()) {
        reveal_application(app);
    } else if (event.as<e::FocusWindow>()) {
        // An existing window is brought forward; without one the same event opens the settings
        // instead.
        if (app.window()) app.window()->focus_settings_window();
        else open_settings(app);
    } else {
        return false;
    }
    return true;
}

// ---- agent actions ----

OstrelError host_error(ErrorCode code, std::string message) {
    // Fixes the scope to Host, so the agent actions choose only the code and the text.
    return OstrelError::of(ErrorScope::Host, code, std::move(message));
}

// The host's adapter, or null once the request was answered.
const integration::HostApp* agent_host(GuiApp& app, HostKind host, std::string_view verb, const ReplyTo& reply_to,
                                       std::string_view command) {
    // An empty slot is answered here. In either case null means the reply target has been used, so
    // a caller must return at once and not answer a second time.
    if (!app.handlers().refresh_host) {
        app.finish_request_value(
            std::unexpected(host_error(ErrorCode::Internal, fmt::format("{}: not available in this build", command))),
            reply_to);
        return nullptr;
    }
    return app.handlers().refresh_host(app, host, verb, reply_to);
}

// Two cases count: an I/O error whose kind is PermissionDenied, and a declined approval. An I/O
// error of another kind, such as a missing file, gives false. The result picks Unauthorized over
// Internal in the answer to a removal.
bool is_permission_problem(const integration::HostAppError& error) {
    if (const auto* io = std::get_if<integration::HostAppError::Io>(&error.value))
        return io->source.kind == io::ErrorKind::PermissionDenied;
    return std::holds_alternative<integration::HostAppError::ApprovalDeclined>(error.value);
}

// Builds a successful answer, not an error: the page gets removed=false with the partner's id. It
// serves both ways of finding a partner, the check before the removal and the adapter's own
// outcome.
json::Value retained_for(GuiApp& app, std::string_view host_id, HostKind partner) {
    const auto partner_id = models::host_kind::id(partner);
    app.log_info(fmt::format("[{}] shares its configuration with {}, which is still enabled; nothing removed", host_id,
                             partner_id));
    return json::Value{{"removed", false}, {"retained_for", std::string(partner_id)}};
}

// Ends in one of three ways: kept for a partner, failed, or an outcome reported by the adapter. A
// failure answers and returns inside its branch; the other two share the answer and the new probe
// at the end.
void agent_uninstall(GuiApp& app, const e::AgentUninstall& action) {
    const auto* adapter = agent_host(app, action.host_id, "remove", action.reply_to, "agent.uninstall");
    if (!adapter) return;
    const auto host_id = models::host_kind::id(action.host_id);
    // The hosts recorded for the last sync stand for the enabled ones when a partner is looked
    // for.
    const auto enabled = state::snapshot(app.state()).last_sync_hosts;
    std::expected<json::Value, OstrelError> answer;
    // The partner check comes before `remove_profile`, which runs only when no partner is found.
    // In the other order the shared configuration would already be gone while the partner still
    // relies on it.
    if (auto partner = integration::enrol::sibling_kind(action.host_id, {action.host_id}, enabled)) {
        answer = retained_for(app, host_id, *partner);
    } else if (auto removed = adapter->remove_profile(); !removed) {
        const auto& error = removed.error();
        app.log_error(fmt::format("[{}] removal failed: {}", host_id, error.text()));
        app.finish_request_value(
            std::unexpected(host_error(is_permission_problem(error) ? ErrorCode::Unauthorized : ErrorCode::Internal,
                                       fmt::format("could not remove {}: {}", adapter->display_name(), error.text()))),
            action.reply_to);
        // Leaves before the shared ending: the request is already answered, and no probe follows a
        // failed removal.
        return;
    } else {
        using Outcome = integration::RemovalOutcome;
        // `removed` was declared in the condition above and stays in scope here, where it is known
        // to hold a value. The explicit return type lets the branches build different objects.
        answer = std::visit(
            [&](const auto& outcome) -> json::Value {
                using O = std::decay_t<decltype(outcome)>;
                if constexpr (std::is_same_v<O, Outcome::Removed>) {
                    // The adapter may leave the place empty. The log then says "its
                    // configuration", and the page receives removed=true with path=null instead of
                    // an empty string.
                    const bool located = !outcome.what.empty();
                    app.log_info(fmt::format("[{}] removed from {}", host_id,
                                             located ? outcome.what : std::string("its configuration")));
                    return json::Value{{"removed", true},
                                       {"path", located ? json::Value(outcome.what) : json::Value(nullptr)}};
                } else if constexpr (std::is_same_v<O, Outcome::NothingPresent>) {
                    app.log_info(fmt::format("[{}] had no settings left to remove", host_id));
                    return json::Value{{"removed", false}};
                } else if constexpr (std::is_same_v<O, Outcome::LeftForUser>) {
                    app.log_warn(fmt::format("[{}] removal needs a manual step: {}", host_id, outcome.message));
                    // Nothing was removed, but this is still a success for the page, which gets
                    // the text of the manual step to show.
                    return json::Value{{"removed", false}, {"instruction", outcome.message}};
                } else {
                    // Takes whatever alternative is left and needs its `sibling` member, so a new
                    // outcome without that member fails to compile here until it gets its own
                    // branch.
                    return retained_for(app, host_id, outcome.sibling);
                }
            },
            removed->value);
    }
    app.finish_request_value(std::move(answer), action.reply_to);
    // Looks at the host again after the answer, also when nothing was removed, so the shown status
    // follows what is really on disk.
    emit::emit(app.sink(), host_probe(action.host_id, ProbeCause::Manual));
}

// The path comes from a probe made now, not from the stored state. A host whose probe names no
// profile source is answered NotFound, and nothing is opened.
void agent_open_config(GuiApp& app, const e::AgentOpenConfig& action) {
    const auto* adapter = agent_host(app, action.host_id, "show config file", action.reply_to, "agent.openConfig");
    if (!adapter) return;
    const auto probed = adapter->probe(app.probe_host_profiles());
    if (!probed.profile_source) {
        const auto message = fmt::format("open-config: no resolved config path for {}", adapter->display_name());
        app.log_error(message);
        return app.finish_request_value(std::unexpected(host_error(ErrorCode::NotFound, message)), action.reply_to);
    }
    // Refers into `probed`, which therefore has to live until the answer has been built.
    const auto& path = *probed.profile_source;
    window::open_path(app.toolkit(), path);
    app.log_info(fmt::format("opened config for {} at {}", adapter->display_name(), path));
    app.finish_request_value(json::Value{{"path", path}}, action.reply_to);
}

void agent_open(GuiApp& app, const e::AgentOpen& action) {
    const auto* adapter = agent_host(app, action.host_id, "open", action.reply_to, "agent.open");
    if (!adapter) return;
    if (auto opened = adapter->open_app(); !opened) {
        const auto message = fmt::format("open host {} failed: {}", adapter->display_name(), opened.error().text());
        app.log_error(message);
        return app.finish_request_value(std::unexpected(host_error(ErrorCode::Internal, message)), action.reply_to);
    }
    app.log_info(fmt::format("opened host {}", adapter->display_name()));
    // Success carries no data, so the page gets an empty object; a failed start is answered
    // Internal with the adapter's text.
    app.finish_request_value(json::Value::object(), action.reply_to);
}

void agent_enrol(GuiApp& app, const e::AgentEnrol& action) {
    const auto host_id = models::host_kind::id(action.host_id);
    // Only this one host is accepted. The check comes before any work, so another id is answered
    // InvalidArgs with no file or state touched.
    if (action.host_id != HostKind::ClaudeCode) {
        return app.finish_request_value(
            std::unexpected(host_error(ErrorCode::InvalidArgs,
                                       fmt::format("{} is not enrolled through its settings file", host_id))),
            action.reply_to);
    }
    // Starts as success and is replaced only when both the enrolment and the fallback below fail.
    std::expected<json::Value, OstrelError> answer = json::Value{{"enrolled", true}};
    if (auto enrolled = enrol_claude_code(app); !enrolled) {
        const auto& error = enrolled.error().error;
        // Second chance after a failed enrolment: if the slot is set and returns true, the user
        // settings already route the host, so the page still gets enrolled=true and the failure is
        // only a warning. An empty slot counts as false.
        if (app.handlers().claude_code_reapplied && app.handlers().claude_code_reapplied(app)) {
            app.log_warn(fmt::format(
                "[{}] routed through the gateway by the user settings; the managed settings were not written: {}",
                host_id, error));
        } else {
            app.log_error(fmt::format("[{}] gateway routing not written: {}", host_id, error));
            answer = std::unexpected(host_error(
                ErrorCode::Internal, fmt::format("could not route {} through the gateway: {}", enrolled.error().host, error)));
        }
    }
    // Published on success and on failure alike, and before the answer is sent.
    app.publish_state();
    app.finish_request_value(std::move(answer), action.reply_to);
}

// ---- the rest ----

void cancel_in_flight(GuiApp& app, const e::CancelInFlight& cancel) {
    obs::Span span(kDispatchTarget, "on_cancel_in_flight");
    bool cancelled = false;
    // The cancel-all value is tested before the slot range. It reports cancelled=true whether or
    // not a task was running, unlike a single slot, which reports what `cancel_in_flight`
    // returned.
    if (cancel.scope == e::kCancelAll) {
        state::cancel_all_in_flight(app.state());
        app.log_info("Cancelled in-flight tasks");
        cancelled = true;
    } else if (cancel.scope < state::kInFlightSlots) {
        // The cast relies on the range check just above. A scope outside the slots skips this
        // branch, cancels nothing and is answered cancelled=false.
        const auto kind = static_cast<state::InFlightKind>(cancel.scope);
        cancelled = state::cancel_in_flight(app.state(), kind);
        if (cancelled) app.log_info(fmt::format("Cancelled {}", state::kind_name(kind)));
    }
    // The reply target is optional here; a cancel without one still does its work and sends
    // nothing.
    if (cancel.reply_to)
        app.send_reply(cancel.reply_to->mount, cancel.reply_to->id,
                       emit::reply_payload(json::Value{{"cancelled", cancelled}}));
    span.close({{"scope", cancel.scope}});
}

// Leaves reading the message and answering it to `route_inbound`, and supplies only the command
// lookup. With no command table every command is answered as unknown.
void route_ipc(GuiApp& app, std::string_view text) {
    const auto& table = app.handlers().dispatch_ipc;
    ipc_runtime::route_inbound(app.bus(), text,
                               [&](std::uint64_t mount, std::uint64_t id, const std::string& cmd,
                                   const json::Value& args) -> ipc_runtime::DispatchResult {
                                   if (table) return table(app, mount, id, cmd, args);
                                   return OstrelError::not_found("unknown command: " + cmd);
                               });
}

// The inline cases after the handlers; the event back when none takes it.
std::optional<UiEvent> dispatch_rest(GuiApp& app, UiEvent event) {
    const auto& handlers = app.handlers();
    if (event.as<e::StateRefreshed>()) {
        // The disk is read first, because the tray and the page are both redrawn from the state it
        // updates.
        state::refresh_from_disk(app.state());
        app.refresh_tray();
        app.publish_state();
    } else if (event.as<e::SyncStarted>()) {
        state::set_sync_in_flight(app.state(), true);
        app.refresh_tray();
    } else if (const auto* step = event.as<e::SyncStep>()) {
        const auto& s = step->step;
        app.emit_event("sync.progress", emit::sync_step_payload(s.phase, s.item, s.current, s.total));
    } else if (event.as<e::Quit>()) {
        handlers::quit::on_quit(app);
    } else if (const auto* uninstall = event.as<e::AgentUninstall>()) {
        agent_uninstall(app, *uninstall);
    } else if (const auto* open_config = event.as<e::AgentOpenConfig>()) {
        agent_open_config(app, *open_config);
    } else if (const auto* open = event.as<e::AgentOpen>()) {
        agent_open(app, *open);
    } else if (const auto* enrol = event.as<e::AgentEnrol>()) {
        // Some of the tests that follow also require their handler slot. If that slot is empty the
        // event matches nothing, comes back to the caller and ends in the "without a dispatcher"
        // warning.
        agent_enrol(app, *enrol);
    } else if (event.as<e::SetupComplete>() && handlers.setup_complete) {
        handlers.setup_complete(app);
    } else if (event.as<e::FirstRunStart>() && handlers.first_run_start) {
        handlers.first_run_start(app);
    } else if (auto* host = std::get_if<e::Host>(&event.value); host && handlers.handle_host) {
        // The payload is moved out, which is why the branch takes a mutable pointer into the
        // variant. Afterwards `event` must not be read again.
        handlers.handle_host(app, std::move(host->event));
    } else if (event.as<e::ProxyStatsTick>()) {
        app.emit_event("proxy.stats", json::Value(command::general::proxy_stats(*app.context())));
    } else if (const auto* cancel = event.as<e::CancelInFlight>()) {
        cancel_in_flight(app, *cancel);
    } else if (const auto* page_event = event.as<e::IpcEmit>()) {
        app.emit_event(page_event->channel, page_event->payload);
    } else if (const auto* inbound = event.as<e::IpcInbound>()) {
        route_ipc(app, inbound->text);
    } else {
        // No branch ran, so nothing was moved out and the event goes back intact.
        return event;
    }
    return std::nullopt;
}

// Runs one optional stage. An empty handler returns the event as if it had declined it; from a
// real handler, nullopt means the event was taken.
std::optional<UiEvent> through(const Handlers::Chain& handler, GuiApp& app, UiEvent event) {
    if (!handler) return event;
    return handler(app, std::move(event));
}

}  // namespace

// The table the real program runs with. Slots not assigned here stay empty, and the dispatcher
// then skips them, passes the event on or answers an error, depending on the slot.
Handlers program_handlers() {
    Handlers table;
    table.open_settings = handlers::settings::on_open_settings;
    table.refresh_host = [](GuiApp& app, HostKind host, std::string_view label, const ReplyTo& reply_to) {
        return hosts::resolve::refresh_host(app, host, label, reply_to);
    };
    table.host_row = hosts::app_host_row;
    // The lambda fits a three-argument function into a two-argument slot by passing a
    // default-built last argument.
    table.handle_host = [](GuiApp& app, HostEvent event) { hosts::handlers::handle_host(app, std::move(event), {}); };
    table.state_view = [](GuiApp& app, const state::AppState& snapshot) {
        return command::general::state_view(app, snapshot);
    };
    table.drive_feed = [](GuiApp& app) {
        const auto drive = app.context() ? app.context()->drive() : nullptr;
        // A missing context and a missing drive both end as a null status, so `make_drive_feed` is
        // called either way and must accept null.
        return make_drive_feed(drive ? drive->status() : nullptr);
    };
    table.dispatch_ipc = command::general::dispatch_ipc;
    table.handle_request = handlers::handle_request;
    table.handle_finished = handlers::handle_finished;
    table.takes_request = handlers::takes_request;
    table.start_sign_in_watcher = handlers::auth::watch_sign_in_latch;
    table.build_tray = tray::build_desktop_tray;
    table.setup_complete = onboarding::complete_setup;
    table.first_run_start = onboarding::start_first_use;
    table.finish_first_use = onboarding::finish_first_use;
    table.start_auto_update = handlers::auto_update::start_auto_update;
    return table;
}

void gui_dispatch(GuiApp& app, UiEvent event) {
    const DispatchSpan span{obs::Span(kDispatchTarget, "gui_dispatch")};
    // Taken before the event is moved into the stages, because the final warning still needs it.
    const auto name = event.name();
    LOG_TRACE(kDispatchTarget, "ui dispatch", {"event", name});
    if (dispatch_first(app, event)) return;
    // Each later stage runs only if the one before handed the event back. A handler can therefore
    // take an event that `dispatch_rest` also knows, and the inline case is then not reached.
    auto rest = through(app.handlers().handle_request, app, std::move(event));
    if (rest) rest = through(app.handlers().handle_finished, app, std::move(*rest));
    if (rest) rest = dispatch_rest(app, std::move(*rest));
    if (rest) LOG_WARN(kDispatchTarget, "ui event without a dispatcher", {"event", name});
}

// Only the Failed status becomes an error. Every other outcome counts as success and has its
// detail logged, so a caller cannot tell from the result whether anything was written.
std::expected<void, EnrolFailure> enrol_claude_code(GuiApp& app) {
    const auto& context = *app.context();
    integration::enrol::claude_code::Surroundings claude;
    claude.env = context.environment();
    const auto outcome = integration::enrol::enrol_claude_code(integration::host_context(context), claude);
    // The failure keeps the host's name next to the text, since `agent_enrol` puts both in its
    // answer. A failure without an error object gets the fixed text, so the message is not left
    // blank.
    if (outcome.status == integration::enrol::HostEnrolOutcome::Status::Failed)
        return std::unexpected(
            EnrolFailure{outcome.host, outcome.error ? outcome.error->text() : std::string("enrolment failed")});
    app.log_info(fmt::format("[{}] {}", models::host_kind::id(HostKind::ClaudeCode), outcome.detail));
    return {};
}

}  // namespace ostrel::gui::dispatch
