/*
 * Checks whether managed MCP servers accept the proxy's authentication, for one server or for all,
 * and keeps the results. The request handler claims the in-flight flag and starts a job on
 * snapshots of the registry and the loopback endpoint. The job posts one server's result, all
 * results, or not found. The finished handler updates the tool catalog on disk first, then the
 * stored results, then the desktop-unlisted servers and the notice, because the later steps read
 * what the earlier ones wrote.
 */
#include "gui/handlers/mcp_auth_probe.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/this_coro.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "feedback/activity_log.hpp"
#include "gui/app.hpp"
#include "install/mdm/policy_mcp.hpp"
#include "obs/event.hpp"
#include "obs/span.hpp"

namespace ostrel::gui::handlers::mcp_auth_probe {

namespace {

namespace asio = boost::asio;
using proxy::mcp_probe::McpAuthState;
using proxy::mcp_probe::McpServerAuth;
using Outcome = ui_event::McpProbeOutcome;

constexpr std::string_view kMcpAuthProbeTarget = "nimbrel_ostrel::gui::handlers::mcp_auth_probe";

// Describes a failure on this machine's side, in the same shape as a real probe result, so it can
// be stored like one.
McpServerAuth mcp_local_error(std::string id, std::string url, std::string error) {
    McpServerAuth result;
    result.id = std::move(id);
    result.url = std::move(url);
    result.state = McpAuthState::LocalError;
    result.error = std::move(error);
    result.probed_at_unix = feedback::unix_now().seconds;
    return result;
}

// A job that broke off leaves a local error for what it was asked to probe, so the flag clears
// and a conclusive stored result stays.
JobFailed mcp_probe_broke_off(std::optional<std::string> server_id,
                              std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
                              proxy::handle::LoopbackEndpoint endpoint) {
    // Holds the same registry table as the job body, so the failure covers the servers the job set
    // out to probe even if the registry is replaced meanwhile. One requested id gives a single
    // result. Otherwise each registered server gets one with the same reason, and a null registry
    // gives an empty list.
    return [server_id = std::move(server_id), registry = std::move(registry), endpoint](std::string what,
                                                                                        ReplyTo reply_to) {
        const auto reason = task_failed(what).text();
        const auto failed = [&](const std::string& id) {
            return mcp_local_error(id, proxy::mcp_probe::probe_url(endpoint, id), reason);
        };
        if (server_id) return UiEvent{ui_event::McpAuthProbeFinished{Outcome{Outcome::One{failed(*server_id)}}, reply_to}};
        std::vector<std::string> keys;
        if (registry)
            for (const auto& [key, entry] : *registry) keys.push_back(key);
        // Sorting gives the results a stable order by id, whatever order the table iterates in.
        std::ranges::sort(keys);
        Outcome::All all;
        for (const auto& key : keys) all.results.push_back(failed(key));
        return UiEvent{ui_event::McpAuthProbeFinished{Outcome{std::move(all)}, reply_to}};
    };
}

// Only these two states raise the notice. A local error does not, so a job that broke off is not
// itself reported as a sign-in problem.
bool mcp_needs_sign_in_notice(McpAuthState state) {
    return state == McpAuthState::GatewayUnauthorized || state == McpAuthState::NotRegistered;
}

// Looks at all stored results and not just the latest probe's, so probing one healthy server does
// not hide another that still fails. Servers "a" and "b" give "Affected servers: a, b".
void settle_mcp_notice(GuiApp& app) {
    std::vector<std::string> affected;
    for (const auto& entry : state::snapshot(app.state()).mcp_auth)
        if (mcp_needs_sign_in_notice(entry.state)) affected.push_back(entry.id);
    if (affected.empty()) return app.mark_notified(kMcpAuthNotice);
    app.notify_once(kMcpAuthNotice, fmt::format("{} cannot authenticate to MCP", brand::current().display_name),
                    fmt::format("Affected servers: {}", fmt::join(affected, ", ")));
}

// An unreadable catalog keeps the previous list, since nothing new is known; a null registry
// empties it.
void refresh_desktop_unlisted(const GuiApp& app) {
    const auto catalog = ostrel::install::mdm::sync::load_tool_catalog(app.context()->environment());
    if (!catalog) {
        LOG_WARN(kMcpAuthProbeTarget, "mcp tool catalog unreadable; desktop-unlisted servers not refreshed",
                 {"error", catalog.error().text()});
        return;
    }
    const auto registry = app.context()->mcp_registry();
    state::set_desktop_unlisted_mcp(app.state(), registry ? desktop_unlisted_servers(*registry, *catalog)
                                                          : std::vector<std::string>{});
}

}  // namespace

void on_mcp_auth_probe_requested(GuiApp& app, ui_event::McpAuthProbeRequested request,
                                 std::chrono::milliseconds timeout) {
    const obs::Span span(kMcpAuthProbeTarget, "on_mcp_auth_probe_requested");
    const auto server_id_debug = request.server_id ? fmt::format("Some(\"{}\")", *request.server_id) : "None";
    // begin_mcp_probe tests and claims the flag in one call, so once it returns true the job must
    // be started for a finished event to release it.
    if (!state::begin_mcp_probe(app.state())) {
        if (request.reply_to) app.finish_request_value(json::Value{{"inFlight", true}}, request.reply_to);
    } else {
        app.refresh_tray();
        app.emit_mcp_changed();
        const auto& context = *app.context();
        auto registry = context.mcp_registry();
        const auto endpoint = context.proxy().loopback;
        proxy::mcp_probe::ProbeInputs inputs{.install_id = context.install_id().value_or(""),
                                             .env = context.environment(),
                                             .blocking = context.blocking_executor(),
                                             .timeout = timeout};
        // No cancellation token is passed, so this job runs to its end. The registry and endpoint
        // are copied into both callbacks, and the body hands its captures on by copy because a
        // lambda's captures are const when it is called.
        start_job(
            job_clones(app, request.reply_to),
            [server_id = request.server_id, registry, endpoint, inputs = std::move(inputs)](JobClones clones) {
                return probe_task(std::move(clones), server_id, registry, endpoint, inputs);
            },
            mcp_probe_broke_off(request.server_id, registry, endpoint));
    }
    span.close({{"server_id", server_id_debug}, {"reply_to", reply_to_debug(request.reply_to)}});
}

asio::awaitable<UiEvent> probe_task(JobClones clones, std::optional<std::string> server_id,
                                    std::shared_ptr<const mcp_registry::McpRegistryTable> registry,
                                    proxy::handle::LoopbackEndpoint endpoint, proxy::mcp_probe::ProbeInputs inputs) {
    if (!server_id) {
        auto probing = proxy::mcp_probe::probe_all(endpoint, std::move(registry), std::move(inputs));
        auto results = co_await std::move(probing);
        co_return UiEvent{ui_event::McpAuthProbeFinished{Outcome{Outcome::All{std::move(results)}}, clones.reply_to}};
    }
    // A missing registry counts as an unknown id. Answering here avoids building a client for a
    // server that is not managed.
    if (!registry || !registry->contains(*server_id))
        co_return UiEvent{ui_event::McpAuthProbeFinished{Outcome{Outcome::NotFound{}}, clones.reply_to}};
    // The client is built on the executor this coroutine runs on.
    auto client = proxy::mcp_probe::probe_client(co_await asio::this_coro::executor, inputs);
    if (!client) {
        // The URL is worked out first because the next statement moves the id away.
        auto url = proxy::mcp_probe::probe_url(endpoint, *server_id);
        auto failed = mcp_local_error(std::move(*server_id), std::move(url),
                                      fmt::format("probe client build failed: {}", client.error().text()));
        co_return UiEvent{ui_event::McpAuthProbeFinished{Outcome{Outcome::One{std::move(failed)}}, clones.reply_to}};
    }
    auto probing = proxy::mcp_probe::probe_server(endpoint, std::move(*server_id), std::move(*client), std::move(inputs));
    auto result = co_await std::move(probing);
    co_return UiEvent{ui_event::McpAuthProbeFinished{Outcome{Outcome::One{std::move(result)}}, clones.reply_to}};
}

// Runs on the probe results before they are moved into the state. Failures end up in the log and
// are not returned, so the finished handler still stores the results and answers the page.
void refresh_tool_catalog(const GuiApp& app, std::span<const McpServerAuth> results) {
    const auto env = app.context()->environment();
    const auto updated = ostrel::install::mdm::sync::update_tool_catalog(results, env);
    if (updated) return;
    const auto error = updated.error().text();
    LOG_WARN(kMcpAuthProbeTarget, "mcp tool catalog not updated from probe", {"error", error});
    // When the update fails, the old catalog is removed instead of kept, so the desktop policy is
    // not built from tool names that may be out of date. If the removal fails too, the message
    // carries both errors and is logged as an error, not a warning.
    if (const auto removed = ostrel::install::mdm::sync::remove_tool_catalog(env); removed) {
        app.log_warn(fmt::format("tool catalog not updated from the probe ({}); connectors with a wildcard tool "
                                 "policy are withheld from the desktop policy until the next sync refreshes it",
                                 error));
    } else {
        app.log_error(fmt::format("tool catalog not updated from the probe ({}) and could not be cleared ({}); run "
                                  "sync before repairing Claude Desktop",
                                  error, removed.error().text()));
    }
}

// Finds servers that have a tool policy under which no tool known from the catalog is admitted.
// With tools "read" and "write" both denied, the id is returned; if "read" has another decision,
// it is not. A server without a policy is skipped.
std::vector<std::string> desktop_unlisted_servers(const mcp_registry::McpRegistryTable& registry,
                                                  const ostrel::install::mdm::sync::ToolCatalog& catalog) {
    namespace policy_mcp = ostrel::install::mdm::policy_mcp;
    std::vector<std::string> unlisted;
    for (const auto& [id, entry] : registry) {
        if (entry.tool_policy.empty()) continue;
        const auto listed = catalog.find(id);
        // A server missing from the catalog gets an empty list of names. none_of is true for an
        // empty range, so such a server is returned as unlisted.
        const auto names = listed != catalog.end() ? std::span<const std::string>(listed->second)
                                                   : std::span<const std::string>();
        const auto values = policy_mcp::tool_policy_values(entry.tool_policy, names);
        const auto admitted = [&](const std::string& name) {
            // Policy values that could not be produced admit nothing, and neither does a tool
            // without a decision.
            if (!values) return false;
            const auto decision = values->find(name);
            return decision != values->end() &&
                   decision->second != policy_mcp::decision_text(policy_mcp::ToolPermission::Deny);
        };
        if (std::ranges::none_of(names, admitted)) unlisted.push_back(id);
    }
    std::ranges::sort(unlisted);
    return unlisted;
}

void on_mcp_auth_probe_finished(GuiApp& app, ui_event::McpAuthProbeFinished finished) {
    auto& outcome = finished.outcome.value;
    // Stored results, catalog and notice stay untouched here, as nothing was probed; the flag is
    // cleared by hand because no result is stored.
    if (std::holds_alternative<Outcome::NotFound>(outcome)) {
        state::clear_mcp_probe_in_flight(app.state());
        app.refresh_tray();
        app.emit_mcp_changed();
        app.finish_request_value(std::unexpected(ipc_runtime::OstrelError::not_found("no managed MCP server with that id")),
                                 finished.reply_to);
        return;
    }
    if (auto* one = std::get_if<Outcome::One>(&outcome)) {
        // The span views the single result in place, so this call must come before the move in the
        // next line.
        refresh_tool_catalog(app, std::span<const McpServerAuth>(&one->result, 1));
        state::upsert_mcp_auth(app.state(), std::move(one->result));
    } else {
        auto& all = std::get<Outcome::All>(outcome);
        refresh_tool_catalog(app, all.results);
        state::set_mcp_auth_results(app.state(), std::move(all.results));
    }
    // Follows both the catalog update and the stored results, and comes before publishing so that
    // the published state already has the new list.
    refresh_desktop_unlisted(app);
    settle_mcp_notice(app);
    app.refresh_tray();
    app.emit_mcp_changed();
    app.publish_state();
    // The reply only says that the probe ended: a server that failed to authenticate still gets an
    // empty object here, and its state is found in the stored results.
    app.finish_request_value(json::Value::object(), finished.reply_to);
}

}  // namespace ostrel::gui::handlers::mcp_auth_probe
