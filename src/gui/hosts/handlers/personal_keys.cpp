/*
 * Lists, stores and removes a user's provider keys at the gateway and turns the outcome into the
 * page's answer. A request becomes a job whose coroutine reads the cached token, makes the gateway
 * calls and ends in PersonalKeyFinished; the finished handler maps an error to the page's form, or
 * asks for a sync after a change. Configuration and cache reads run on the blocking pool, gateway
 * calls are awaited directly. The resync flag is decided at the request and travels with the job
 * to the finished event.
 */
#include "gui/hosts/handlers/personal_keys.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include <fmt/format.h>

#include "auth/profile.hpp"
#include "gui/app.hpp"
#include "gui/hosts/handlers.hpp"
#include "obs/event.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::hosts::handlers::personal_keys {

namespace {

namespace asio = boost::asio;
namespace keys = gateway::personal_keys;
using gui::handlers::JobClones;
using host_event::PersonalKeyOp;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;

constexpr std::string_view kPersonalKeysTarget = "nimbrel_ostrel::gui::hosts::handlers::personal_keys";

UiEvent personal_key_finished(ValueOutcome result, bool resync, ReplyTo reply_to) {
    return UiEvent{ui_event::Host{HostEvent{host_event::PersonalKeyFinished{std::move(result), resync, reply_to}}}};
}

// The reason in the detail lets the page tell apart failures that share a code: "unverified" and
// "unreachable" both come as Unreachable.
OstrelError keys_error(ErrorCode code, std::string message, std::string_view reason) {
    auto error = OstrelError::of(ErrorScope::Gateway, code, std::move(message));
    error.detail = json::Value{{"reason", std::string(reason)}};
    return error;
}

OstrelError gateway_failure(const gateway::GatewayError& error) {
    // Non-null when the gateway answered with a refusal; its status then picks code and reason. A
    // 422 without a message gives InvalidArgs, "gateway answered 422" and "key_rejected"; a 500
    // falls to the default.
    if (const auto* refused = error.rejection()) {
        auto message = refused->rejection.message.value_or(fmt::format("gateway answered {}", refused->status));
        switch (refused->status) {
            case 400: return keys_error(ErrorCode::Unreachable, std::move(message), "unverified");
            case 401: return keys_error(ErrorCode::Unauthorized, std::move(message), "signed_out");
            case 404: return keys_error(ErrorCode::NotFound, std::move(message), "not_offered");
            case 422: return keys_error(ErrorCode::InvalidArgs, std::move(message), "key_rejected");
            default: return keys_error(ErrorCode::Internal, std::move(message), "gateway_error");
        }
    }
    // Not reached, or its answer unreadable; a request refused before sending is no outage.
    if (gateway::GatewayError::carries_transport(error.kind()))
        return keys_error(ErrorCode::Unreachable, error.text(), "unreachable");
    return keys_error(ErrorCode::Internal, error.text(), "gateway_error");
}

}  // namespace

void on_personal_key_requested(GuiApp& app, host_event::PersonalKeyRequested request) {
    // Holds for a set or a remove; a list, the last branch below, clears it, because listing
    // changes nothing the hosts depend on.
    bool resync = true;
    if (const auto* set = std::get_if<PersonalKeyOp::Set>(&request.op.value)) {
        app.log_info(fmt::format("personal key: verifying and storing for {}", set->provider));
    } else if (const auto* remove = std::get_if<PersonalKeyOp::Remove>(&request.op.value)) {
        app.log_info(fmt::format("personal key: removing for {}", remove->provider));
    } else {
        resync = false;
    }
    // The operation (and a key it carries) moves into the job: the request keeps no copy.
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [op = std::make_shared<PersonalKeyOp>(std::move(request.op)), resync](JobClones clones) {
            // The shared pointer lets a const lambda move the operation out, key included. That
            // leaves a moved-from operation behind, so this callable is good for one call.
            return personal_key_task(std::move(*op), resync, std::move(clones));
        },
        [resync](std::string what, ReplyTo reply_to) {
            return personal_key_finished(std::unexpected(gui::handlers::task_failed(what)), resync, reply_to);
        });
}

asio::awaitable<UiEvent> personal_key_task(PersonalKeyOp op, bool resync, JobClones clones) {
    // Named awaitables: g++ 12 mishandles temporaries with destructors inside a co_await.
    const auto& context = *clones.context;
    const auto env = context.environment();
    const auto blocking = context.blocking_executor();
    const auto finish = [&](ValueOutcome result) { return personal_key_finished(std::move(result), resync, clones.reply_to); };
    const auto refused = [&](gateway::GatewayError error) {
        return finish(std::unexpected(GuiError{GuiError::Gateway{std::move(error)}}));
    };

    // Reads that can block go to the pool, and the task takes its own copy of env.
    auto signing = tasks::run_blocking(blocking, [env] { return cached_bearer(fresh_credential(env), env); });
    auto signed_in = co_await std::move(signing);
    // Without a usable token the job ends before a client is built, so no request goes out.
    if (!signed_in) co_return finish(std::unexpected(std::move(signed_in.error())));
    const gateway::GatewayClient client{signed_in->gateway, context.http_client()};
    // Points into signed_in, which must stay unmoved until the last gateway call.
    const auto& bearer = signed_in->bearer;

    if (auto* remove = std::get_if<PersonalKeyOp::Remove>(&op.value)) {
        auto removing = keys::delete_personal_key(client, bearer, remove->provider);
        if (auto removed = co_await std::move(removing); !removed) co_return refused(std::move(removed.error()));
        co_return finish(json::Value{{"credential", remove->provider}});
    }
    if (auto* set = std::get_if<PersonalKeyOp::Set>(&op.value)) {
        // The key is moved into the request, not copied; op must not be read for it afterwards.
        auto storing = keys::set_personal_key(client, bearer, set->provider,
                                              keys::SetProviderCredentialRequest{std::move(set->key), set->label});
        if (auto stored = co_await std::move(storing); !stored) co_return refused(std::move(stored.error()));
    }
    // Reached by a list and by a set that succeeded, so a stored key is answered with the fresh
    // list.
    auto listing = keys::list_personal_keys(client, bearer);
    auto statuses = co_await std::move(listing);
    if (!statuses) co_return refused(std::move(statuses.error()));
    auto building = tasks::run_blocking(blocking, [statuses = std::move(*statuses), env] { return list_items(statuses, env); });
    auto items = co_await std::move(building);
    co_return finish(std::move(items));
}

void on_personal_key_finished(GuiApp& app, host_event::PersonalKeyFinished finished) {
    std::expected<json::Value, OstrelError> answer;
    if (finished.result) {
        answer = std::move(*finished.result);
        if (finished.resync) {
            app.log_info("personal keys changed; re-syncing hosts with the new model list");
            emit::emit(app.sink(), UiEvent{ui_event::SyncRequested{}});
        }
    } else {
        // Mapped before logging, so the log line and the page carry the same message.
        answer = std::unexpected(failure(finished.result.error()));
        app.log_error("personal key: " + answer.error().message);
    }
    app.finish_request_value(std::move(answer), finished.reply_to);
}

json::Value list_items(const std::vector<keys::ProviderCredentialStatus>& statuses, const platform::Environment& env) {
    std::vector<gateway::profile_fetch::ProviderHealth> providers;
    // Two layers: the outer result fails when the cache cannot be read, the inner one is empty
    // when nothing is cached. Either way providers stays empty and the items are still listed.
    auto cached = ostrel::auth::profile::cached_ostrel_profile(env);
    if (!cached) {
        LOG_INFO(kPersonalKeysTarget, "no cached ostrel profile; personal keys list no endpoints",
                 {"error", cached.error().text()});
    } else if (!*cached) {
        LOG_INFO(kPersonalKeysTarget, "no cached ostrel profile; personal keys list no endpoints");
    } else {
        providers = std::move((*cached)->providers);
    }

    json::Value items = json::Value::array();
    std::vector<const keys::ProviderCredentialStatus*> listed;
    for (const auto& status : statuses) {
        // A, B, A yields A, B. listed keeps pointers into the caller's vector, which does not
        // change here.
        if (std::any_of(listed.begin(), listed.end(), [&](const auto* earlier) { return *earlier == status; })) continue;
        listed.push_back(&status);
        json::Value endpoints = json::Value::array();
        std::vector<std::string_view> named;
        for (const auto& provider : providers) {
            if (provider.credential != status.credential) continue;
            // A provider name counts once per item: x, x, y under one credential give ["x", "y"].
            // named starts empty for each status.
            if (std::find(named.begin(), named.end(), provider.name) != named.end()) continue;
            named.push_back(provider.name);
            endpoints.push_back(provider.name);
        }
        json::Value item = json::Value(status);
        item["endpoints"] = std::move(endpoints);
        items.push_back(std::move(item));
    }
    return items;
}

// A missing sign-in gets a fixed text and a gateway error goes on to gateway_failure. Any other
// kind keeps its own text as an internal failure, so a new GuiError kind compiles and lands there.
OstrelError failure(const GuiError& error) {
    return std::visit(
        [&](const auto& kind) {
            using K = std::decay_t<decltype(kind)>;
            if constexpr (std::is_same_v<K, GuiError::NotAuthenticated>) {
                return keys_error(ErrorCode::Unauthorized, "Sign in to manage personal keys", "signed_out");
            } else if constexpr (std::is_same_v<K, GuiError::Gateway>) {
                return gateway_failure(kind.source);
            } else {
                return keys_error(ErrorCode::Internal, error.text(), "gateway_error");
            }
        },
        error.kind);
}

}  // namespace ostrel::gui::hosts::handlers::personal_keys
