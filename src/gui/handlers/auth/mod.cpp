/*
 * Signs the GUI in and out and routes the related events to their handlers. A request handler
 * checks its input, takes or cancels in-flight slots and starts a job; the work runs on the
 * blocking pool and comes back as a finished event, whose handler updates state, tray and runtime
 * configuration and answers the requester. Token and browser sign-in share the Login slot and
 * on_sign_in_finished, so a change there affects both. Separately, a watcher on the token cache's
 * latch posts CredentialRejected.
 */
#include "gui/handlers/auth/mod.hpp"

#include <mutex>
#include <random>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>

#include "auth/setup.hpp"
#include "gui/app.hpp"
#include "gui/first_run/record.hpp"
#include "gui/handlers/auth/gateway.hpp"
#include "gui/handlers/auth/session.hpp"
#include "gui/handlers/auth/setup_step.hpp"
#include "gui/handlers/gateway_probe.hpp"
#include "gui/handlers/host_probes.hpp"
#include "i18n.hpp"
#include "identifiers/text.hpp"
#include "install/apply/run.hpp"
#include "mcp_registry.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "platform/user.hpp"
#include "web_url.hpp"

namespace ostrel::gui::handlers::auth {

namespace {

namespace asio = boost::asio;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using ostrel::auth::setup::SignInSetupError;
using state::InFlightKind;

constexpr std::string_view kAuthTarget = "nimbrel_ostrel::gui::handlers::auth";

// A request refused before any job: the error line and the answer {scope, invalid_args}.
void refuse_sign_in_request(GuiApp& app, ErrorScope scope, const std::string& message, const ReplyTo& reply_to) {
    app.log_error(message);
    finish_unit_request(app, std::unexpected(OstrelError::of(scope, ErrorCode::InvalidArgs, message)), reply_to);
}

UiEvent login_broke_off(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::LoginFinished{
        std::unexpected(GuiError{GuiError::Auth{SignInSetupError{SignInSetupError::Join{std::move(what)}}}}), reply_to}};
}

UiEvent logout_broke_off(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::LogoutFinished{
        std::unexpected(GuiError{GuiError::Auth{SignInSetupError{SignInSetupError::Join{std::move(what)}}}}), reply_to}};
}

UnitOutcome as_gui_outcome(SetupOutcome outcome) {
    if (outcome) return {};
    return std::unexpected(GuiError{GuiError::Auth{std::move(outcome.error())}});
}

// The configuration folder's foreign owner behind a failed sign-in, when that is the failure.
const config::ConfigEditError::ForeignOwner* foreign_owner(const GuiError& error) {
    // The owner can sit in two places: under a ConfigWrite inside an Auth error, or directly in a
    // Config error. The pointer given back points into error and must not outlive it.
    const config::ConfigEditError* edit = nullptr;
    if (const auto* auth = std::get_if<GuiError::Auth>(&error.kind)) {
        if (const auto* write = auth->source.as<SignInSetupError::ConfigWrite>()) edit = &write->source;
    } else if (const auto* config = std::get_if<GuiError::Config>(&error.kind)) {
        edit = &config->source;
    }
    return edit ? edit->as<config::ConfigEditError::ForeignOwner>() : nullptr;
}

// After a sign-in: the first-use sync when the run is recorded or under way, else the run.
void follow_sign_in(GuiApp& app) {
    const bool recorded = first_run::record::read(app.context()->environment()).has_value();
    // A run still under way may have no record yet, so the state is asked as well. With the record
    // alone, a sign-in in the middle of the run would post FirstRunStart again.
    if (recorded || state::first_run_active(app.state())) {
        app.take_automatic_sync();
        emit::emit(app.sink(), UiEvent{ui_event::SyncRequested{}});
        request_host_probes(app.sink(), app.adapters());
    } else {
        emit::emit(app.sink(), UiEvent{ui_event::FirstRunStart{}});
    }
}

tasks::Job watch_latch(emit::UiSink sink, std::shared_ptr<proxy::TokenCache> cache) {
    auto subscription = cache->latch().subscribe();
    // changed() gives two layers: an empty outer value ends the loop and the task, while an empty
    // inner one is a change without a reason and posts nothing.
    while (auto reason = co_await subscription.changed()) {
        if (*reason) emit::emit(sink, UiEvent{ui_event::CredentialRejected{**reason}});
    }
    co_return std::expected<void, std::string>{};
}

}  // namespace

// A payload may be moved out of event when its handler takes it, so after true the caller must not
// read event again; after false it is untouched. The kinds tested here and in takes must stay the
// same.
bool take_request(GuiApp& app, UiEvent& event) {
    namespace e = ui_event;
    if (auto* login = std::get_if<e::LoginRequested>(&event.value)) on_login_requested(app, std::move(*login));
    else if (auto* browser = std::get_if<e::SessionLoginRequested>(&event.value))
        session::on_session_login_requested(app, std::move(*browser));
    else if (auto* logout = std::get_if<e::LogoutRequested>(&event.value)) on_logout_requested(app, std::move(*logout));
    else if (auto* save = std::get_if<e::SetGatewayRequested>(&event.value))
        gateway::on_set_gateway_requested(app, std::move(*save));
    else if (const auto* rejected = event.as<e::CredentialRejected>()) on_credential_rejected(app, *rejected);
    else return false;
    return true;
}

bool take_finished(GuiApp& app, UiEvent& event) {
    namespace e = ui_event;
    if (auto* login = std::get_if<e::LoginFinished>(&event.value))
        on_sign_in_finished(app, std::move(login->result), login->reply_to);
    else if (auto* browser = std::get_if<e::SessionLoginFinished>(&event.value))
        on_sign_in_finished(app, std::move(browser->result), browser->reply_to);
    else if (auto* logout = std::get_if<e::LogoutFinished>(&event.value)) on_logout_finished(app, std::move(*logout));
    else if (auto* save = std::get_if<e::SetGatewayFinished>(&event.value))
        gateway::on_set_gateway_finished(app, std::move(*save));
    else return false;
    return true;
}

bool takes(const UiEvent& event) {
    namespace e = ui_event;
    return event.as<e::LoginRequested>() || event.as<e::SessionLoginRequested>() || event.as<e::LogoutRequested>() ||
           event.as<e::SetGatewayRequested>() || event.as<e::CredentialRejected>();
}

std::optional<std::string> insecure_gateway(std::string_view gateway) {
    const std::string trimmed(identifiers::trim_unicode(gateway));
    if (trimmed.empty()) return std::nullopt;
    const auto parsed = web_url::parse(trimmed);
    // check_gateway_url is asked only about http addresses that parse, so whatever it might object
    // to elsewhere is no refusal here. An https address leaves at this line.
    if (!parsed || parsed->scheme() != "http") return std::nullopt;
    auto checked = install::apply::check_gateway_url(trimmed);
    if (checked) return std::nullopt;
    return checked.error().text();
}

void on_login_requested(GuiApp& app, ui_event::LoginRequested request) {
    const obs::Span span(kAuthTarget, "on_login_requested");
    const std::string gateway(identifiers::trim_unicode(request.gateway));
    const auto token = identifiers::trim_unicode(request.token);
    if (token.empty()) {
        refuse_sign_in_request(app, ErrorScope::Identity, i18n::t("login-pat-empty"), request.reply_to);
    } else if (auto refused = insecure_gateway(gateway)) {
        refuse_sign_in_request(app, ErrorScope::Identity, *refused, request.reply_to);
    } else {
        app.log_info(i18n::t("login-saving"));
        state::cancel_in_flight(app.state(), InFlightKind::Sync);
        auto slot = state::start_in_flight(app.state(), InFlightKind::Login);
        // The closure owns copies of both texts, as request ends with this handler. login_task
        // takes them by value, so they live in the coroutine's frame across its suspensions.
        start_job(
            job_clones(app, request.reply_to, std::move(slot)),
            [pat = std::string(token), gateway](JobClones clones) { return login_task(std::move(clones), pat, gateway); },
            login_broke_off);
    }
    span.close({{"gateway", gateway}, {"reply_to", reply_to_debug(request.reply_to)}, {"has_gateway", !gateway.empty()}});
}

asio::awaitable<UiEvent> login_task(JobClones clones, std::string token, std::string gateway) {
    using namespace asio::experimental::awaitable_operators;
    // The writes run as a task of their own and only their end is raced: they cannot be
    // interrupted, so a cancellation decides only how their end is reported.
    struct LoginRun {
        // Guards outcome, which the completion handler writes and login_task reads, possibly on
        // different threads. done fires only after outcome is stored, so whoever has waited for it
        // finds the final value.
        std::mutex mutex;
        SetupOutcome outcome;
        tasks::CancelToken done;
    };
    // Shared with the completion handler, so it stays alive until the writes end even if this
    // coroutine is gone before them.
    auto run = std::make_shared<LoginRun>();
    const auto& context = *clones.context;
    auto writes = setup_step(context.blocking_executor(),
                             [token = std::move(token), gateway = std::move(gateway), env = context.environment()] {
                                 std::optional<std::string_view> explicit_gateway;
                                 if (!gateway.empty()) explicit_gateway = gateway;
                                 return ostrel::auth::setup::login(token, explicit_gateway, env);
                             });
    asio::co_spawn(context.executor(), std::move(writes), [run](std::exception_ptr failure, SetupOutcome outcome) {
        {
            const std::lock_guard lock(run->mutex);
            // After an exception outcome is just a default value, which reads as success; without
            // this line a sign-in that broke off would be reported as done.
            if (failure) outcome = std::unexpected(SignInSetupError{SignInSetupError::Join{"task failed"}});
            run->outcome = std::move(outcome);
        }
        run->done.cancel();
    });
    thread_local std::minstd_rand login_coin{std::random_device{}()};
    const auto token_slot = clones.token;
    bool cancelled = false;
    // The race gives the index of the side that ended first. The token stands left here and right
    // in the other branch, so a cancellation is index 0 here and 1 there; operands and number must
    // change together.
    if (login_coin() % 2 == 0) {
        auto raced = co_await (token_slot->cancelled() || run->done.cancelled());
        cancelled = raced.index() == 0;
    } else {
        auto raced = co_await (run->done.cancelled() || token_slot->cancelled());
        cancelled = raced.index() == 1;
    }
    // The writes go on after a cancellation, and outcome is not set until they end. Reading it
    // earlier would find the default success.
    if (cancelled) co_await run->done.cancelled();
    UnitOutcome result;
    {
        const std::lock_guard lock(run->mutex);
        result = as_gui_outcome(run->outcome);
    }
    // If the token fired first but the login was written, the event says success, matching what is
    // now on disk. If the login failed, its error gives way to Cancelled and no failure is shown.
    if (cancelled && !result) result = std::unexpected(GuiError{GuiError::Cancelled{}});
    co_return UiEvent{ui_event::LoginFinished{std::move(result), clones.reply_to}};
}

void on_logout_requested(GuiApp& app, ui_event::LogoutRequested request) {
    const obs::Span span(kAuthTarget, "on_logout_requested");
    // A browser sign-in holds the Login slot too, so this cancels either kind. Sign-out starts no
    // slot of its own.
    state::cancel_in_flight(app.state(), InFlightKind::Login);
    state::cancel_in_flight(app.state(), InFlightKind::Sync);
    app.log_info(i18n::t("logout-running"));
    start_job(
        job_clones(app, request.reply_to),
        [](JobClones clones) -> asio::awaitable<UiEvent> {
            // What the coroutine needs comes in through clones, which lives in its frame. A
            // capture would live in the closure object, which may be gone once the coroutine has
            // suspended.
            const auto context = clones.context;
            auto signing_out = setup_step(context->blocking_executor(), [context] {
                return ostrel::auth::setup::logout(context->plugin_oauth().secrets(), context->environment());
            });
            auto outcome = co_await std::move(signing_out);
            co_return UiEvent{ui_event::LogoutFinished{as_gui_outcome(std::move(outcome)), clones.reply_to}};
        },
        logout_broke_off);
    span.close({{"reply_to", reply_to_debug(request.reply_to)}});
}

void on_sign_in_finished(GuiApp& app, UnitOutcome result, ReplyTo reply_to) {
    state::clear_in_flight(app.state(), InFlightKind::Login);
    if (!result) {
        const auto& error = result.error();
        if (error.is_cancelled()) {
            app.log_info(i18n::t_args("login-cancelled", {{"error", error.text()}}));
            // A cancelled sign-in can still have changed the configuration: session_login_task
            // saves a given gateway before its browser step. Reading the disk again keeps the
            // shown state in line with it.
            state::refresh_from_disk(app.state());
            app.refresh_tray();
            return finish_unit_request(app, {}, reply_to);
        }
        std::string message;
        auto code = ErrorCode::Unauthorized;
        if (const auto* foreign = foreign_owner(error)) {
            // The error carries the owner as a SID, which is turned into an account name for the
            // message. ElevationRequired lets the requester tell this case from other failures.
            const auto owner = platform::account_name_of_sid(foreign->owner);
            message = i18n::t_args("login-config-foreign-owner", {{"path", foreign->path.string()}, {"owner", owner}});
            code = ErrorCode::ElevationRequired;
        } else {
            message = i18n::t_args("login-failure", {{"error", error.text()}});
        }
        app.log_error(message);
        state::refresh_from_disk(app.state());
        app.refresh_tray();
        return finish_unit_request(app, std::unexpected(OstrelError::of(ErrorScope::Identity, code, message)), reply_to);
    }
    app.log_info(i18n::t("login-pull-manifest"));
    if (!apply_runtime_config(app, reply_to)) return;
    mcp_registry::clear(*app.context()->mcp_registry_cell());
    gateway_probe::start_probe(app, std::nullopt);
    state::refresh_from_disk(app.state());
    app.refresh_tray();
    follow_sign_in(app);
    finish_unit_request(app, {}, reply_to);
}

void on_logout_finished(GuiApp& app, ui_event::LogoutFinished finished) {
    std::expected<void, OstrelError> outcome;
    if (!finished.result) {
        const auto message = i18n::t_args("logout-failure", {{"error", finished.result.error().text()}});
        app.log_error(message);
        outcome = std::unexpected(OstrelError::of(ErrorScope::Identity, ErrorCode::Internal, message));
    } else {
        app.log_info(i18n::t("logout-success"));
        // Only a successful sign-out clears the registry and the credentials in the state; after a
        // failure the stored ones may still be there.
        mcp_registry::clear(*app.context()->mcp_registry_cell());
        state::clear_credentials(app.state());
    }
    // Runs after a failed sign-out too. The outcome is held until the end, so the requester gets
    // the failure once state and tray are up to date.
    if (!apply_runtime_config(app, finished.reply_to)) return;
    state::refresh_from_disk(app.state());
    app.refresh_tray();
    app.publish_state();
    finish_unit_request(app, std::move(outcome), finished.reply_to);
}

void on_credential_rejected(GuiApp& app, const ui_event::CredentialRejected& rejected) {
    // No request stands behind this event, so there is no reply_to and the message goes out
    // through emit_error. The verified identity in the state is dropped; no stored credential is
    // deleted here.
    const auto gateway = state::snapshot(app.state()).gateway_url;
    const auto message = i18n::t_args("session-rejected", {{"gateway", gateway}, {"reason", rejected.reason}});
    LOG_WARN(kAuthTarget, "credential rejected; waiting for the user to sign in", {"reason", rejected.reason});
    app.log_error(message);
    state::clear_verified_identity(app.state());
    app.refresh_tray();
    app.publish_state();
    app.emit_error(OstrelError::of(ErrorScope::Identity, ErrorCode::Unauthorized, message));
}

void watch_sign_in_latch(GuiApp& app, std::shared_ptr<proxy::TokenCache> cache) {
    // The task gets its own sink and shares ownership of cache, so it holds no reference to app.
    app.context()->task_owner().spawn(watch_latch(emit::clone_sink(app.sink()), std::move(cache)));
}

}  // namespace ostrel::gui::handlers::auth
