/*
 * Gathers the account page's data in one coroutine per request and hands it back as a
 * ProfileFetchFinished event. start_fetch copies the app state before the job starts, so the
 * coroutine works from that copy and is given no reference to the GuiApp; the finished handler
 * takes the app up again. Inside the job the credential comes first, because the whoami and usage
 * calls need its bearer. A failed step ends the job with its error, except whoami, whose failure
 * only leaves the identity poorer. Success and failure both travel in the event's result.
 */
#include "gui/handlers/profile.hpp"

#include <string>
#include <utility>

#include "auth/profile.hpp"
#include "gateway/identity/endpoints.hpp"
#include "gui/app.hpp"
#include "gui/hosts/handlers.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::handlers::profile {

namespace {

namespace asio = boost::asio;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;

constexpr std::string_view kProfileTarget = "nimbrel_ostrel::gui::handlers::profile";

UiEvent profile_finished(ValueOutcome result, ReplyTo reply_to) {
    return UiEvent{ui_event::ProfileFetchFinished{std::move(result), reply_to}};
}

// Turns a job that broke off into an ordinary failed result, so that on_profile_fetch_finished
// handles it like any other error and the request is still answered.
UiEvent profile_broke_off(std::string what, ReplyTo reply_to) {
    return profile_finished(std::unexpected(task_failed(what)), reply_to);
}

}  // namespace

void on_profile_fetch_requested(GuiApp& app, ui_event::ProfileFetchRequested request) {
    const obs::Span span(kProfileTarget, "on_profile_fetch_requested");
    start_fetch(app, request.reply_to);
    span.close({{"reply_to", reply_to_debug(request.reply_to)}});
}

void start_fetch(GuiApp& app, ReplyTo reply_to, WallNow now) {
    // The snapshot is taken here, before the coroutine runs, so state changes made while the job
    // waits on the gateway do not show in its answer.
    start_job(
        job_clones(app, reply_to),
        [snapshot = state::snapshot(app.state()), now = std::move(now)](JobClones clones) {
            return fetch_task(snapshot, std::move(clones), now);
        },
        profile_broke_off);
}

asio::awaitable<UiEvent> fetch_task(state::AppState snapshot, JobClones clones, WallNow now) {
    // Named awaitables: g++ 12 mishandles temporaries with destructors inside a co_await.
    const auto& context = *clones.context;
    const auto env = context.environment();
    // The credential work runs on the blocking pool. The closure owns its copies of env and the
    // clock, so it needs no reference into this coroutine's frame.
    auto signing = tasks::run_blocking(context.blocking_executor(), [env, now = std::move(now)] {
        return hosts::handlers::cached_bearer(hosts::handlers::fresh_credential(env, now), env);
    });
    auto signed_in = co_await std::move(signing);
    if (!signed_in) co_return profile_finished(std::unexpected(std::move(signed_in.error())), clones.reply_to);
    const gateway::GatewayClient client{signed_in->gateway, context.http_client()};

    // Stays empty when the call below fails; profile_identity then fills what it can from the
    // snapshot.
    std::optional<gateway::identity::WhoamiResponse> whoami;
    auto asking = gateway::identity::fetch_whoami(client, signed_in->bearer);
    if (auto answered = co_await std::move(asking)) {
        whoami = std::move(*answered);
    } else {
        LOG_WARN(kProfileTarget, "whoami enrichment failed; falling back to snapshot identity",
                 {"error", answered.error().text()});
    }

    auto resolving = ostrel::auth::profile::resolve_ostrel_profile(client, env);
    auto resolved = co_await std::move(resolving);
    if (!resolved)
        co_return profile_finished(std::unexpected(GuiError{GuiError::ProfileFetch{std::move(resolved.error())}}),
                                   clones.reply_to);

    // The usage is required, as the profile is: a failure here drops the profile already resolved
    // and answers with the error alone.
    auto fetching = gateway::identity::fetch_profile_usage(client, signed_in->bearer);
    auto usage = co_await std::move(fetching);
    if (!usage)
        co_return profile_finished(std::unexpected(GuiError{GuiError::Gateway{std::move(usage.error())}}),
                                   clones.reply_to);

    payload::ProfileView view{client.base_url, profile_identity(snapshot, whoami), std::move(*resolved),
                              json::Value(*usage)};
    co_return profile_finished(json::Value(view), clones.reply_to);
}

payload::ProfileIdentity profile_identity(const state::AppState& snapshot,
                                          const std::optional<gateway::identity::WhoamiResponse>& whoami) {
    const auto& verified = snapshot.verified_identity;
    // Reads one field of the verified identity through a member pointer and gives nullopt when
    // there is no verified identity, so the three uses below need no test of their own.
    const auto from_snapshot = [&](std::optional<std::string> state::VerifiedIdentity::*field) {
        return verified ? (*verified).*field : std::nullopt;
    };
    payload::ProfileIdentity identity;
    // The fallback goes field by field, not record by record: a whoami with user id u1 and no
    // email, over a snapshot with u2 and e2, gives u1 together with e2.
    identity.email = whoami && whoami->email ? whoami->email : from_snapshot(&state::VerifiedIdentity::email);
    identity.user_id = whoami && whoami->user_id ? std::optional(whoami->user_id->str())
                                                 : from_snapshot(&state::VerifiedIdentity::user_id);
    identity.tenant_id = whoami && whoami->tenant_id ? std::optional(whoami->tenant_id->str())
                                                     : from_snapshot(&state::VerifiedIdentity::tenant_id);
    if (whoami) {
        identity.display_name = whoami->display_name;
        identity.provider = whoami->provider;
        identity.roles = whoami->roles;
        for (const auto& [key, value] : whoami->extra) identity.extra[key] = value;
    }
    // These times come from the snapshot alone, even when the ids above came from whoami.
    if (verified) {
        identity.exp_unix = verified->exp_unix;
        identity.verified_at_unix = verified->verified_at_unix;
    }
    if (snapshot.cached_token) {
        identity.token_length = snapshot.cached_token->length;
        identity.token_ttl_seconds = snapshot.cached_token->ttl_seconds;
    }
    return identity;
}

void on_profile_fetch_finished(GuiApp& app, ui_event::ProfileFetchFinished finished) {
    const auto& reply_to = finished.reply_to;
    // The event was passed by value, so its result can be moved out; reply_to refers to a
    // different member and stays valid.
    if (finished.result) return app.finish_request_value(std::move(*finished.result), reply_to);
    const auto& error = finished.result.error();
    // Tested before the general path, which would write an ERROR and an activity line for a normal
    // signed-out state.
    if (std::holds_alternative<GuiError::NotAuthenticated>(error.kind)) {
        LOG_DEBUG(kProfileTarget, "profile fetch skipped: not authenticated yet");
        if (reply_to)
            app.send_reply(reply_to->mount, reply_to->id,
                           emit::reply_payload(std::unexpected(
                               OstrelError::of(ErrorScope::Identity, ErrorCode::Internal, error.text()))));
        return;
    }
    const auto message = error.text();
    LOG_ERROR(kProfileTarget, "profile fetch failed", {"error", message});
    app.log_error("profile fetch failed: " + message);
    app.finish_request_value(std::unexpected(OstrelError::of(ErrorScope::Identity, ErrorCode::Internal, message)),
                             reply_to);
}

}  // namespace ostrel::gui::handlers::profile
