/*
 * Takes a gateway address from the page, checks it and has it written to the configuration on the
 * blocking pool. A request is either refused and answered at once, or it starts a job holding the
 * SetGateway slot, whose SetGatewayFinished event is handled later and brings the answer. The
 * slot's token carries a cancellation to the pool, where set_gateway_task looks at it before
 * writing. reply_to travels through the job and its event so that the answer reaches the
 * requester.
 */
#include "gui/handlers/auth/gateway.hpp"

#include "auth/setup.hpp"
#include "gui/app.hpp"
#include "gui/handlers/auth/mod.hpp"
#include "gui/handlers/auth/setup_step.hpp"
#include "gui/handlers/gateway_probe.hpp"
#include "i18n.hpp"
#include "identifiers/text.hpp"
#include "mcp_registry.hpp"
#include "obs/span.hpp"

namespace ostrel::gui::handlers::auth::gateway {

namespace {

using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using ostrel::auth::setup::SignInSetupError;
using state::InFlightKind;

constexpr std::string_view kGatewaySaveTarget = "nimbrel_ostrel::gui::handlers::auth::gateway";

void refuse_gateway_request(GuiApp& app, const std::string& message, const ReplyTo& reply_to) {
    app.log_error(message);
    finish_unit_request(app, std::unexpected(OstrelError::of(ErrorScope::Gateway, ErrorCode::InvalidArgs, message)),
                        reply_to);
}

// A job that breaks off still has to end in SetGatewayFinished, because that event's handler
// empties the slot and answers reply_to. The Join error takes the ordinary failure branch there
// and shows as "gateway-set-failure".
UiEvent gateway_save_broke_off(std::string what, ReplyTo reply_to) {
    return UiEvent{ui_event::SetGatewayFinished{
        std::unexpected(GuiError{GuiError::Auth{SignInSetupError{SignInSetupError::Join{std::move(what)}}}}), reply_to}};
}

}  // namespace

void on_set_gateway_requested(GuiApp& app, ui_event::SetGatewayRequested request) {
    const obs::Span span(kGatewaySaveTarget, "on_set_gateway_requested");
    const std::string url(identifiers::trim_unicode(request.url));
    if (url.empty()) {
        refuse_gateway_request(app, i18n::t("gateway-set-empty"), request.reply_to);
    } else if (auto refused = insecure_gateway(url)) {
        refuse_gateway_request(app, *refused, request.reply_to);
    } else {
        app.log_info(i18n::t_args("gateway-saving", {{"url", url}}));
        state::cancel_in_flight(app.state(), InFlightKind::Sync);
        auto slot = state::start_in_flight(app.state(), InFlightKind::SetGateway);
        // url is copied into the job, not moved, since span.close still reads it below.
        start_job(
            job_clones(app, request.reply_to, std::move(slot)),
            [url](JobClones clones) { return set_gateway_task(std::move(clones), url); }, gateway_save_broke_off);
    }
    span.close({{"gateway", url}, {"reply_to", reply_to_debug(request.reply_to)}});
}

boost::asio::awaitable<UiEvent> set_gateway_task(JobClones clones, std::string url) {
    const auto& context = *clones.context;
    // Looked at on the pool, right before the write: a save cancelled by then writes nothing.
    auto saving = setup_step(context.blocking_executor(),
                             [token = clones.token, url = std::move(url), env = context.environment()]()
                                 -> std::expected<ostrel::auth::setup::SetupPaths, SignInSetupError> {
                                 // A token that fires after this check changes nothing: the write
                                 // runs to its end and its own outcome is reported.
                                 if (token->is_cancelled()) return std::unexpected(SignInSetupError{SignInSetupError::Cancelled{}});
                                 return ostrel::auth::setup::set_gateway_url(url, env);
                             });
    auto outcome = co_await std::move(saving);
    UnitOutcome result;
    if (!outcome) {
        // Cancelled gets its own GuiError kind so that the finished handler can tell it from a
        // failure; other errors go through whole as Auth.
        if (outcome.error().as<SignInSetupError::Cancelled>()) result = std::unexpected(GuiError{GuiError::Cancelled{}});
        else result = std::unexpected(GuiError{GuiError::Auth{std::move(outcome.error())}});
    }
    co_return UiEvent{ui_event::SetGatewayFinished{std::move(result), clones.reply_to}};
}

void on_set_gateway_finished(GuiApp& app, ui_event::SetGatewayFinished finished) {
    const auto& reply_to = finished.reply_to;
    state::clear_in_flight(app.state(), InFlightKind::SetGateway);
    if (!finished.result) {
        const auto& error = finished.result.error();
        // A default std::expected holds success, so the cancelled branch, which leaves it alone,
        // answers without an error.
        std::expected<void, OstrelError> outcome;
        if (error.is_cancelled()) {
            app.log_info(i18n::t("gateway-set-cancelled"));
        } else {
            const auto message = i18n::t_args("gateway-set-failure", {{"error", error.text()}});
            app.log_error(message);
            outcome = std::unexpected(OstrelError::of(ErrorScope::Gateway, ErrorCode::Internal, message));
        }
        state::refresh_from_disk(app.state());
        app.refresh_tray();
        return finish_unit_request(app, std::move(outcome), reply_to);
    }
    app.log_info(i18n::t("gateway-saved"));
    // On false the handler stops with no answer of its own, reply_to having gone along with the
    // call; the registry, the probe and the tray are then left as they were.
    if (!apply_runtime_config(app, reply_to)) return;
    mcp_registry::clear(*app.context()->mcp_registry_cell());
    state::refresh_from_disk(app.state());
    gateway_probe::start_probe(app, std::nullopt);
    app.refresh_tray();
    finish_unit_request(app, {}, reply_to);
}

}  // namespace ostrel::gui::handlers::auth::gateway
