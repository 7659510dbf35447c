/*
 * Probes the gateway in a background job and folds the result into the GUI state, the tray, the
 * notifications and the page. A request marks the status as probing and start_probe takes the
 * in-flight slot, whose token lets probe_task abandon the work. probe_gateway then gathers health,
 * identity and catalog into one outcome without touching the application.
 * on_gateway_probe_finished frees the slot and either stores that outcome or puts the earlier
 * status back. The slot must be freed on each of those paths, or later probes would be turned away
 * as busy.
 */
#include "gui/handlers/gateway_probe.hpp"

#include <limits>
#include <random>
#include <string>
#include <variant>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <fmt/format.h>

#include "auth/cache.hpp"
#include "auth/chain.hpp"
#include "auth/profile.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "feedback/activity_log.hpp"
#include "gateway/client.hpp"
#include "gateway/fetch.hpp"
#include "gui/app.hpp"
#include "gui/handlers/sign_in_latch.hpp"
#include "identifiers/uuid.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "proxy/handle.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::handlers {

// Answers the request only on failure. After true the caller still owes the page its reply; after
// false it must not send a second one.
bool apply_runtime_config(GuiApp& app, ReplyTo reply_to) {
    auto swapped = proxy::handle::swap_runtime_config(app.context()->proxy());
    if (swapped) return true;
    const auto text = swapped.error().text();
    app.log_error(text);
    finish_unit_request(app, std::unexpected(ipc_runtime::OstrelError::internal(text)), reply_to);
    return false;
}

}  // namespace ostrel::gui::handlers

namespace ostrel::gui::handlers::gateway_probe {

namespace {

namespace asio = boost::asio;
using payload::GatewayStatus;
using state::GatewayProbeOutcome;
using state::InFlightKind;

constexpr std::string_view kGatewayProbeTarget = "nimbrel_ostrel::gui::handlers::gateway_probe";

// Wall-clock seconds, unlike the steady clock that times the health request. The signed type lets
// an expiry in the past give a negative difference, which settle_gateway_notices clamps to zero.
std::int64_t probe_unix_now() { return static_cast<std::int64_t>(feedback::unix_now().seconds); }

// Builds a complete outcome for a configuration that could not be loaded or resolved, so the
// finished handler needs no special case. The URL is what resolve_gateway gives for no configured
// value. The reason is copied into the status first and moved into the catalog second; swapping
// those lines would leave the status with a moved-from text.
GatewayProbeOutcome unreadable_configuration(std::string reason) {
    GatewayProbeOutcome outcome;
    auto fallback = config::profile::resolve_gateway(std::nullopt);
    if (fallback) outcome.gateway_url = std::move(*fallback);
    outcome.status = GatewayStatus{GatewayStatus::Unreachable{reason}};
    outcome.catalog = std::unexpected(std::move(reason));
    outcome.probed_at_unix = probe_unix_now();
    return outcome;
}

state::VerifiedIdentity identity_from(const ostrel::auth::profile::JwtIdentity& claims) {
    state::VerifiedIdentity identity;
    identity.email = claims.email;
    identity.user_id = claims.sub;
    identity.tenant_id = claims.tenant_id;
    // A zero expiry claim counts as absent: the page then gets null and no expiry notice is raised
    // for the session.
    if (claims.exp != 0) identity.exp_unix = claims.exp;
    identity.verified_at_unix = probe_unix_now();
    return identity;
}

// A job that broke off stores an unreachable status with why, against the gateway it started on.
JobFailed probe_broke_off(std::string gateway_url) {
    // The URL is captured when the probe starts, so the finished handler can still notice that the
    // gateway changed meanwhile. For an exception text of "boom", status and catalog both carry
    // "io: task failed: boom". The outcome is present, so it is stored like a completed probe and
    // not treated as cancelled.
    return [gateway_url = std::move(gateway_url)](std::string what, ReplyTo reply_to) {
        const auto reason = task_failed(what).text();
        GatewayProbeOutcome outcome;
        outcome.gateway_url = gateway_url;
        outcome.status = GatewayStatus{GatewayStatus::Unreachable{reason}};
        outcome.catalog = std::unexpected(reason);
        outcome.probed_at_unix = probe_unix_now();
        return UiEvent{ui_event::GatewayProbeFinished{std::move(outcome), reply_to}};
    };
}

// The page's answer to a status the probe left.
std::expected<json::Value, ipc_runtime::OstrelError> probe_answer(const GatewayStatus& status,
                                                                  const std::optional<state::VerifiedIdentity>& identity) {
    // The visitor is instantiated for each status type, and its explicit return type lets the
    // branches yield either a value or an error. A status type without a branch of its own falls
    // to "unknown".
    return std::visit(
        [&](const auto& s) -> std::expected<json::Value, ipc_runtime::OstrelError> {
            using S = std::decay_t<decltype(s)>;
            if constexpr (std::is_same_v<S, GatewayStatus::Reachable>) {
                json::Value value = json::Value::object();
                value["state"] = "reachable";
                value["latencyMs"] = s.latency_ms;
                // Null when no token was obtained or its claims could not be decoded; the gateway
                // still counts as reachable.
                value["identity"] = identity ? identity_object(*identity) : json::Value(nullptr);
                return value;
            } else if constexpr (std::is_same_v<S, GatewayStatus::Unreachable>) {
                // The page sees an unreachable gateway as a failed request, although the probe
                // itself ran to its end.
                return std::unexpected(ipc_runtime::OstrelError::of(ipc_runtime::ErrorScope::Gateway,
                                                                    ipc_runtime::ErrorCode::Unreachable, s.reason));
            } else if constexpr (std::is_same_v<S, GatewayStatus::Probing>) {
                return json::Value{{"state", "probing"}};
            } else {
                return json::Value{{"state", "unknown"}};
            }
        },
        status.value);
}

// Cancelled or superseded: the slot emptied and the status from before the request back.
void put_back(GuiApp& app, const ReplyTo& reply_to, std::string_view outcome_state) {
    // Free the slot and restore the status before the tray and the page are refreshed, since both
    // are meant to show the restored state. Notifications are left as they were, because a dropped
    // outcome says nothing about the gateway in force.
    state::clear_in_flight(app.state(), InFlightKind::GatewayProbe);
    state::restore_gateway_status(app.state());
    app.refresh_tray();
    app.emit_gateway_changed();
    app.finish_request_value(json::Value{{"state", std::string(outcome_state)}}, reply_to);
}

// Reads a fresh snapshot, so it has to run after the outcome was applied. Both notice keys are
// settled on each call: notify_once when the condition holds, mark_notified when it does not.
void settle_gateway_notices(GuiApp& app) {
    const auto now = state::snapshot(app.state());
    const auto name = std::string(brand::current().display_name);
    const auto* unreachable = std::get_if<GatewayStatus::Unreachable>(&now.gateway_status.value);
    // Being unreachable is not enough: a sync summary must be stored too, so a setup with none
    // gets no warning about ungoverned traffic.
    if (unreachable && now.last_sync_summary) {
        app.notify_once(kUnreachableNotice, fmt::format("{} cannot reach the gateway", name),
                        "Agent traffic is ungoverned until it comes back: " + unreachable->reason);
    } else {
        app.mark_notified(kUnreachableNotice);
    }
    const auto& identity = now.verified_identity;
    bool expiring = false;
    // A personal access token, a missing identity or a missing expiry each rule the warning out.
    // An expired session has zero seconds left and still warns. With exactly 86,400 seconds left
    // it warns; with 86,401 it does not.
    if (!now.pat_present && identity && identity->exp_unix) {
        const auto left = std::max<std::int64_t>(*identity->exp_unix - probe_unix_now(), 0);
        expiring = left <= kExpiryWarningSeconds;
    }
    if (expiring) {
        app.notify_once(kSessionExpiringNotice, fmt::format("{} session expires soon", name),
                        "Sign in again from the account menu to keep syncing without interruption.");
    } else {
        app.mark_notified(kSessionExpiringNotice);
    }
}

}  // namespace

using payload::GatewayStatus;

// Splits off whole seconds first, then cuts the rest down to milliseconds: 1,234,567,890 ns gives
// 1 s and 234 ms, so 1234. Zero and negative durations return 0 before the casts to unsigned,
// where a negative count would turn into a huge one.
std::uint64_t latency_ms(std::chrono::nanoseconds elapsed) {
    if (elapsed.count() <= 0) return 0;
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    const auto seconds = static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
    const auto rest = static_cast<std::uint64_t>((elapsed - std::chrono::seconds(seconds)).count()) / 1'000'000;
    // Tests by division before multiplying, so the check itself cannot overflow.
    if (seconds > (kMax - rest) / 1000) return kMax;
    return seconds * 1000 + rest;
}

// Leaves verified_at_unix out. Every key is present even when its value is null, so the page can
// read them without testing for existence.
json::Value identity_object(const state::VerifiedIdentity& identity) {
    const auto text = [](const std::optional<std::string>& value) {
        return value ? json::Value(*value) : json::Value(nullptr);
    };
    json::Value object = json::Value::object();
    object["email"] = text(identity.email);
    object["user_id"] = text(identity.user_id);
    object["tenant_id"] = text(identity.tenant_id);
    object["exp_unix"] = identity.exp_unix ? json::Value(*identity.exp_unix) : json::Value(nullptr);
    return object;
}

void on_gateway_probe_requested(GuiApp& app, ui_event::GatewayProbeRequested request) {
    const obs::Span span(kGatewayProbeTarget, "on_gateway_probe_requested");
    // A second request is answered at once and does not wait for the running probe's result;
    // without a reply target it is simply dropped.
    if (state::in_flight_busy(app.state(), InFlightKind::GatewayProbe)) {
        if (request.reply_to) app.finish_request_value(json::Value{{"inFlight", true}}, request.reply_to);
    } else {
        // Marking comes before the start so the page and the tray show the probe from its
        // beginning. It does not take the slot; start_probe does that.
        state::mark_gateway_probing(app.state());
        app.refresh_tray();
        app.emit_gateway_changed();
        start_probe(app, request.reply_to);
    }
    span.close({{"reply_to", reply_to_debug(request.reply_to)}});
}

void start_probe(GuiApp& app, ReplyTo reply_to, MonotonicNow clock) {
    if (state::in_flight_busy(app.state(), InFlightKind::GatewayProbe)) return;
    // The slot and the job share this token: cancelling through the slot is what ends the race in
    // probe_task. Nothing may return between this line and start_job, or the slot would stay taken
    // with no job to free it.
    auto token = state::start_in_flight(app.state(), InFlightKind::GatewayProbe);
    // Read once, before the job starts, so a latch that changes during the run does not switch the
    // way the token is obtained.
    const bool latched = auth::sign_in_latched(*app.context());
    start_job(
        job_clones(app, reply_to, std::move(token)),
        [latched, clock = std::move(clock)](JobClones clones) { return probe_task(std::move(clones), latched, clock); },
        probe_broke_off(state::snapshot(app.state()).gateway_url));
}

asio::awaitable<UiEvent> probe_task(JobClones clones, bool latched, MonotonicNow clock) {
    using namespace asio::experimental::awaitable_operators;
    // The loser of the race is cancelled and awaited to its end: a cancelled probe abandons its
    // request and lets go of the context before the job ends.
    thread_local std::minstd_rand coin{std::random_device{}()};
    // The token must not be null here; start_probe passes the one the slot handed out.
    const auto token = clones.token;
    std::optional<GatewayProbeOutcome> outcome;
    if (coin() % 2 == 0) {
        // The operand order decides the variant index: the probe's result is index 1 here and
        // index 0 in the other branch. When the cancellation wins, outcome stays empty, and that
        // is how the finished handler recognises it.
        auto raced = co_await (token->cancelled() || probe_gateway(clones.context, latched, std::move(clock)));
        if (raced.index() == 1) outcome = std::move(std::get<1>(raced));
    } else {
        auto raced = co_await (probe_gateway(clones.context, latched, std::move(clock)) || token->cancelled());
        if (raced.index() == 0) outcome = std::move(std::get<0>(raced));
    }
    co_return UiEvent{ui_event::GatewayProbeFinished{std::move(outcome), clones.reply_to}};
}

// Reports failures inside the outcome instead of throwing them. Only an unreadable configuration
// ends it early; a failed credential step is recorded and the catalog is still handled.
asio::awaitable<GatewayProbeOutcome> probe_gateway(std::shared_ptr<context::OstrelContext> context, bool latched,
                                                   MonotonicNow clock) {
    const auto env = context->environment();
    const auto blocking = context->blocking_executor();
    auto loading = tasks::run_blocking(blocking, [env] { return config::profile::load_with_default_gateway(env); });
    auto config = co_await std::move(loading);
    if (!config) co_return unreadable_configuration(config.error().text());
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) co_return unreadable_configuration(gateway.error().text());

    GatewayProbeOutcome outcome;
    outcome.gateway_url = *gateway;
    const auto& http = context->http_client();
    // Taken just before the health request and compared right after it, so loading the
    // configuration, minting and fetching the catalog do not count towards the latency.
    const auto started = clock();
    auto asking = gateway::fetch::health(gateway::GatewayClient{*gateway, http});
    auto health = co_await std::move(asking);
    if (health) {
        outcome.status = GatewayStatus{GatewayStatus::Reachable{latency_ms(clock() - started)}};
    } else {
        outcome.status = GatewayStatus{GatewayStatus::Unreachable{health.error().text()}};
    }

    // With no credential configured, the cached one is cleared whether or not the gateway
    // answered. A configured credential is tried only against a reachable gateway, so an outage
    // leaves identity and credential_error empty instead of adding a second error.
    if (!ostrel::auth::credential_configured(*config, env)) {
        auto clearing = tasks::run_blocking(blocking, [env] { return ostrel::auth::cache::clear(env); });
        if (auto cleared = co_await std::move(clearing); !cleared)
            outcome.credential_error = "clear credential cache: " + cleared.error().text();
    } else if (outcome.status.reachable()) {
        auto session = identifiers::new_session_id();
        auto minting = latched ? ostrel::auth::mint_bearer(*config, std::move(session), http, env)
                               : ostrel::auth::bearer_token_or_mint(*config, std::move(session), http, env);
        auto bearer = co_await std::move(minting);
        if (bearer) {
            // Claims that do not decode leave the identity empty and set no error.
            if (auto claims = ostrel::auth::profile::decode_jwt_identity(bearer->token)) outcome.identity = identity_from(*claims);
        } else {
            outcome.credential_error = "authentication: " + bearer.error().text();
        }
    }

    // An unreachable gateway gets no catalog request; the catalog repeats the health error.
    if (const auto* down = std::get_if<GatewayStatus::Unreachable>(&outcome.status.value)) {
        outcome.catalog = std::unexpected(down->reason);
    } else {
        auto fetching = ostrel::auth::profile::resolve_ostrel_profile(gateway::GatewayClient{*gateway, http}, env);
        auto profile = co_await std::move(fetching);
        if (profile) outcome.catalog = std::move(profile->providers);
        else outcome.catalog = std::unexpected(profile.error().text());
    }
    outcome.probed_at_unix = probe_unix_now();
    co_return outcome;
}

void on_gateway_probe_finished(GuiApp& app, ui_event::GatewayProbeFinished finished) {
    const auto& reply_to = finished.reply_to;
    if (!finished.outcome) return put_back(app, reply_to, "cancelled");
    auto& outcome = *finished.outcome;
    const auto current = state::snapshot(app.state()).gateway_url;
    // Results for another gateway must not overwrite the status of the one now in force. If the
    // probe ran against A and the state now holds B, the page is told "superseded".
    if (outcome.gateway_url != current) {
        LOG_INFO(kGatewayProbeTarget, "gateway probe outcome discarded: gateway changed while it ran",
                 {"probed", outcome.gateway_url}, {"current", current});
        // The probe did run: without its time the timer would ask again at once, and an
        // unreadable configuration (probed against the default gateway) would be re-probed, and
        // shown as probing, every second.
        app.state().write([at = outcome.probed_at_unix](state::GuiState::Locked& l) { l.state.last_probe_at_unix = at; });
        return put_back(app, reply_to, "superseded");
    }
    if (outcome.status.reachable() && outcome.identity) auth::rearm_sign_in_latch(*app.context());
    // Built before the outcome is moved into the state below; later its status and identity would
    // be moved-from.
    auto answer = probe_answer(outcome.status, outcome.identity);

    state::clear_in_flight(app.state(), InFlightKind::GatewayProbe);
    state::apply_gateway_probe(app.state(), std::move(outcome));
    app.refresh_tray();
    settle_gateway_notices(app);
    app.emit_gateway_changed();
    app.publish_state();

    // With a reply target, success and failure both go out as the reply, and the error event is
    // raised only when nobody waits for one.
    if (reply_to) {
        app.send_reply(reply_to->mount, reply_to->id, emit::reply_payload(answer));
    } else if (!answer) {
        app.emit_error(answer.error());
    }
}

}  // namespace ostrel::gui::handlers::gateway_probe
