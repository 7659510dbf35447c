/*
 * Carries a profile repair through its two halves, generate and install, each split into a request
 * handler that starts a job and a finish handler that takes the job's event. The jobs work from
 * cloned context and an adapter pointer and hand their result back as an event; the finish
 * handlers turn it into app state, log lines and the answer for `reply_to`. The halves meet in the
 * host's last generated profile: a successful generate stores it, and an install request must name
 * its path. In a first-use run the finished generate emits the install request itself, so the run
 * passes the same check as the user.
 */
#include "gui/hosts/handlers/profile.hpp"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>

#include "config/store/store.hpp"
#include "feedback/activity_log.hpp"
#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "gui/hosts/handlers/probe.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/onboarding/flow.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/reapply/host.hpp"
#include "sync/registry_refresh.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

namespace he = host_event;
using integration::HostAppError;
using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using ProfileAnswer = std::expected<json::Value, OstrelError>;
using GenerateOutcome = std::expected<integration::GeneratedProfile, GuiError>;
using InstallOutcome = std::expected<he::ProfileInstalled, he::ProfileInstallFailure>;

// Also the answer when nothing has been generated for the host yet.
constexpr std::string_view kNotLastGenerated = "install profile: path is not the profile last generated for this host";

UiEvent profile_event(HostEvent event) { return UiEvent{ui_event::Host{std::move(event)}}; }

// The model protocols the stored manifest sets per host, as the probes compare them.
integration::ProtocolOverrides stored_overrides(const platform::Environment& env) {
    // Both the outer result and the value inside it can be empty. Either way no overrides are
    // returned, so an unreadable or absent manifest does not stop the generation.
    const auto manifest = integration::host_app::probe::stored_manifest(env);
    if (!manifest || !*manifest) return {};
    return integration::host_app::probe::host_model_overrides(**manifest);
}

// Each step that can fail ends the coroutine with its own GuiError kind: Sync for the registry,
// ProfileInputs for the context, HostApp for the adapter. The context is held by value, so it
// lives as long as the frame; the adapter is a bare pointer and must outlive the job.
boost::asio::awaitable<GenerateOutcome> generate_for(std::shared_ptr<context::OstrelContext> context,
                                                     const integration::HostApp* adapter) {
    // A failed refresh stops here, before the adapter is asked to write a profile from an outdated
    // server list.
    if (adapter->profile_needs_mcp_registry()) {
        // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
        auto refreshing = sync::registry_refresh::refresh_registry(*context);
        if (auto refreshed = co_await std::move(refreshing); !refreshed)
            co_return std::unexpected(GuiError{GuiError::Sync{std::move(refreshed.error())}});
    }
    // After the refresh: the context's registry is the one just renewed.
    const auto host = integration::host_context(*context);
    // Reading the manifest blocks, so it goes to the pool. The lambda borrows `host` from this
    // coroutine's frame, which stays in place while the coroutine waits.
    auto reading = tasks::run_blocking(host.blocking, [&host] { return stored_overrides(host.env); });
    auto overrides = co_await std::move(reading);
    auto building = integration::reapply::reapply_context(host, std::move(overrides), *adapter);
    auto rendered = co_await std::move(building);
    if (!rendered) co_return std::unexpected(GuiError{GuiError::ProfileInputs{std::move(rendered.error())}});
    // `rendered` is borrowed in the same way and must not be moved from before the wait below is
    // over.
    auto generating =
        tasks::run_blocking(host.blocking, [adapter, &rendered] { return adapter->generate_profile(*rendered); });
    auto generated = co_await std::move(generating);
    if (!generated)
        co_return std::unexpected(GuiError{GuiError::HostApp{"host generate_profile", generated.error().text()}});
    co_return std::move(*generated);
}

// Success and failure travel in the same event, together with `reply_to`, so that
// on_profile_generate_finished can answer the one who asked.
boost::asio::awaitable<UiEvent> generate_task(gui::handlers::JobClones clones, const integration::HostApp* adapter) {
    auto generating = generate_for(clones.context, adapter);
    auto result = co_await std::move(generating);
    co_return profile_event(HostEvent{he::ProfileGenerateFinished{adapter->kind(), std::move(result), clones.reply_to}});
}

// Declined or failed administrator approval, or a write the system refused for want of rights.
bool needs_elevation(const HostAppError& error) {
    // Any other error, for instance an Io error of a kind other than PermissionDenied, gives false
    // and is answered by install_answer as Internal.
    if (std::holds_alternative<HostAppError::ApprovalDeclined>(error.value) ||
        std::holds_alternative<HostAppError::ElevatedHelper>(error.value))
        return true;
    const auto* failed_io = std::get_if<HostAppError::Io>(&error.value);
    return failed_io && failed_io->source.kind == io::ErrorKind::PermissionDenied;
}

// Blocking: the install, then for a host reading the managed MCP registry the facts and a
// probe, to see whether the list the host reads now matches what the gateway grants.
InstallOutcome install_and_check(const integration::HostApp& adapter, const std::string& path,
                            const integration::HostContext& host) {
    // A failed install returns at once: no probe follows in the job, and the elevation question is
    // settled here, while the typed adapter error is still at hand.
    auto installed = adapter.install_profile(std::filesystem::path(path));
    if (!installed) {
        const bool elevation = needs_elevation(installed.error());
        return std::unexpected(he::ProfileInstallFailure{
            GuiError{GuiError::HostApp{"host install_profile", installed.error().text()}}, elevation});
    }
    // Starts with no registry read, no server count and no mismatch. For a host that does not read
    // the managed registry this is already the whole result.
    he::ProfileInstalled out{path, std::move(*installed), false, std::nullopt, false};
    if (!adapter.profile_needs_mcp_registry()) return out;
    out.reads_mcp_registry = true;
    const auto facts = integration::host_app::probe::profile_facts(host);
    // Without inputs or tool policies the count stays empty rather than 0, so that install_answer
    // can tell "not known" from "none granted".
    if (facts.inputs && facts.inputs->tool_policies) out.granted_servers = facts.inputs->tool_policies->size();
    const auto after = adapter.probe(facts);
    const auto* stale = std::get_if<integration::ProfileState::Stale>(&after.profile_state.value);
    // Only staleness for the ManagedServers reason counts. A profile that is stale for another
    // reason leaves this false, and the install is still answered as a success.
    out.mcp_mismatch = stale && stale->reason == integration::StaleReason::ManagedServers;
    return out;
}

// `path` is a by-value parameter and so lives in the coroutine frame, as `host` does; the blocking
// lambda refers to both until the install is done.
boost::asio::awaitable<UiEvent> install_task(gui::handlers::JobClones clones, const integration::HostApp* adapter,
                                             std::string path) {
    const auto host = integration::host_context(*clones.context);
    auto installing =
        tasks::run_blocking(host.blocking, [adapter, &path, &host] { return install_and_check(*adapter, path, host); });
    auto result = co_await std::move(installing);
    co_return profile_event(HostEvent{he::ProfileInstallFinished{adapter->kind(), std::move(result), clones.reply_to}});
}

// The host's entry in the active first-use run; none outside a run or for a host the run does
// not take, whose repair the user asked for and must not be carried on by the run.
bool in_first_use(const GuiApp& app, HostKind host) {
    const auto run = state::snapshot(app.state()).first_run;
    return run.active && std::any_of(run.hosts.begin(), run.hosts.end(),
                                     [&](const state::FirstRunHost& each) { return each.kind == host; });
}

// settle_first_use gets only the app, so the host's Failed status has to be in the state before it
// is called.
void fail_first_use_host(GuiApp& app, HostKind host, std::string text) {
    state::set_first_run_host(app.state(), host, payload::FirstRunStatus::Failed, std::move(text));
    onboarding::settle_first_use(app);
}

// A generated profile moves the run on to installing exactly that file.
void first_use_generated(GuiApp& app, HostKind host, const GenerateOutcome& result) {
    // Must run after the generated profile was stored: the path is read back from the state, not
    // from `result`, because the install request is compared with the stored one.
    if (!result) return fail_first_use_host(app, host, result.error().text());
    const auto stored = state::snapshot(app.state());
    const auto entry = stored.hosts.find(host);
    // An empty path has to be caught here. In on_profile_install_requested it would equal itself,
    // pass the comparison and reach the adapter.
    if (entry == stored.hosts.end() || !entry->second.last_generated_profile ||
        entry->second.last_generated_profile->path.empty())
        return fail_first_use_host(app, host, "profile was generated but its path was not recorded");
    state::set_first_run_host(app.state(), host, payload::FirstRunStatus::Installing, std::nullopt);
    onboarding::emit_setup_progress(app);
    // No `reply_to`, as no request waits for this install. The run picks up the result in
    // on_profile_install_finished.
    emit::emit(app.sink(), profile_event(HostEvent{he::ProfileInstallRequested{
                               host, entry->second.last_generated_profile->path, std::nullopt}}));
}

// Lines, marker and answer of an install outcome.
ProfileAnswer install_answer(GuiApp& app, HostKind host, InstallOutcome result) {
    const auto host_id = models::host_kind::id(host);
    if (!result) {
        const auto& failure = result.error();
        // Without a need for elevation the answer is a plain Internal error that carries the
        // logged line.
        if (!failure.needs_elevation) {
            const auto message = fmt::format("[{}] profile install failed: {}", host_id, failure.error.text());
            app.log_error(message);
            return std::unexpected(OstrelError::of(ErrorScope::Host, ErrorCode::Internal, message));
        }
        // Takes the adapter's own error text where there is one; a failure of another kind has
        // only its full text.
        const auto* adapter_error = std::get_if<GuiError::HostApp>(&failure.error.kind);
        const auto message = fmt::format("[{}] {}", host_id, adapter_error ? adapter_error->error : failure.error.text());
        app.log_error(message);
        auto error = OstrelError::of(ErrorScope::Host, ErrorCode::ElevationRequired, message);
        // The detail lists the failure per host, here a list of one, so a caller can find the host
        // and the `needs_elevation` flag without parsing the message.
        auto failures = json::Value::array();
        failures.push_back(json::Value{{"host_id", host_id}, {"message", message}, {"needs_elevation", true}});
        error.detail = json::Value{{"host_failures", std::move(failures)}};
        return std::unexpected(std::move(error));
    }

    auto& installed = *result;
    const auto stored = state::snapshot(app.state());
    const auto entry = stored.hosts.find(host);
    // Judged by the last stored snapshot, since the probe after the install has not been asked for
    // yet. No entry, no snapshot or any state but Running gives mark 0 with stamp 0.
    const bool running = entry != stored.hosts.end() && entry->second.snapshot &&
                         entry->second.snapshot->host_running == integration::HostRunning::Running;
    // 2: restart pending, stamped; 0: none.
    state::set_host_mark(app.state(), host, running ? 2 : 0, running ? feedback::unix_now().seconds : 0);

    // Can be null; the log line then says "installed" and the mismatch text uses the host id as
    // the name.
    const auto* adapter = adapter_of(app, host);
    app.log_info(fmt::format("[{}] {}: {}", host_id, adapter ? adapter->install_action_label() : "installed",
                             installed.path));
    for (const auto& warning : installed.warnings) app.log_warn(fmt::format("[{}] {}", host_id, warning));

    // Comes after the mark and the log lines because the profile was in fact written. The answer
    // is still an error, which also fails the host in a first-use run.
    if (installed.mcp_mismatch) {
        const auto message = describe_mcp_mismatch(host_id, adapter ? adapter->display_name() : host_id,
                                                   installed.granted_servers.value_or(0));
        app.log_error(message);
        return std::unexpected(OstrelError::of(ErrorScope::Host, ErrorCode::Internal, message));
    }
    // A count of 3 is answered as 3 and a count of 0 as 0; null means that the host does not read
    // the registry or that the count is not known.
    const auto connectors = installed.reads_mcp_registry && installed.granted_servers
                                ? json::Value(*installed.granted_servers)
                                : json::Value(nullptr);
    return json::Value{{"path", installed.path}, {"warnings", installed.warnings}, {"connectors", connectors}};
}

}  // namespace

std::string describe_mcp_mismatch(std::string_view host_id, std::string_view display_name, std::uint64_t granted) {
    // The arguments follow the sentence, not the parameter list: id "h", name "App" and 3 granted
    // give "[h] … the 3 server(s) … the policy App reads".
    return fmt::format("[{}] the profile was written, but the installed managed MCP server list still differs from "
                       "the {} server(s) the gateway grants; the write did not reach the policy {} reads",
                       host_id, granted, display_name);
}

void on_profile_generate_requested(GuiApp& app, he::ProfileGenerateRequested request) {
    // On null there is no host to work on and nothing is answered here; `reply_to` went into the
    // call.
    const auto* adapter = resolve::refresh_host(app, request.host_id, "repair", request.reply_to);
    if (!adapter) return;
    app.log_info(fmt::format("Generating profile for {}…", adapter->display_name()));
    const auto host = request.host_id;
    // The second callback turns a job that broke off into the same finished event, so the log, the
    // first-use run and the requester still get an outcome.
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [adapter](gui::handlers::JobClones clones) { return generate_task(std::move(clones), adapter); },
        [host](std::string what, ReplyTo reply_to) {
            return profile_event(HostEvent{
                he::ProfileGenerateFinished{host, std::unexpected(gui::handlers::task_failed(what)), reply_to}});
        });
}

// The state is updated first, then the window and the first-use run are told, and the answer goes
// out last.
void on_profile_generate_finished(GuiApp& app, he::ProfileGenerateFinished finished) {
    const auto host = finished.host_id;
    const auto host_id = models::host_kind::id(host);
    ProfileAnswer answer;
    if (!finished.result) {
        const auto message = fmt::format("[{}] profile generation failed: {}", host_id, finished.result.error().text());
        app.log_error(message);
        answer = std::unexpected(OstrelError::of(ErrorScope::Host, ErrorCode::Internal, message));
    } else {
        const auto& profile = *finished.result;
        // The path and size only: the file carries the host's token.
        app.log_info(fmt::format("[{}] profile written: {} ({} bytes)", host_id, profile.path, profile.bytes));
        answer = json::Value{{"path", profile.path}, {"bytes", profile.bytes}};
        // Has to precede first_use_generated, which reads it back. A failed generation does not
        // touch it, so an earlier profile stays installable.
        state::set_last_generated_profile(app.state(), host, profile);
    }
    app.refresh_tray();
    app.emit_host_changed(host);
    if (in_first_use(app, host)) first_use_generated(app, host, finished.result);
    app.finish_request_value(std::move(answer), finished.reply_to);
}

void on_profile_install_requested(GuiApp& app, he::ProfileInstallRequested request, bool elevated) {
    const auto* adapter = resolve::refresh_host(app, request.host_id, "install profile", request.reply_to);
    if (!adapter) return;
    const auto host = request.host_id;
    const auto host_id = models::host_kind::id(host);
    const auto stored = state::snapshot(app.state());
    const auto entry = stored.hosts.find(host);
    // Only the file last generated here: any other could carry values nobody reviewed.
    if (entry == stored.hosts.end() || !entry->second.last_generated_profile ||
        entry->second.last_generated_profile->path != request.path)
        return app.finish_request_value(std::unexpected(OstrelError::invalid_args(std::string(kNotLastGenerated))),
                                        request.reply_to);
    app.log_info(fmt::format("[{}] installing {}…", host_id, request.path));
    // Information only: the install below runs the same way whether or not this line is logged.
    if (adapter->config_format() == integration::ConfigFormat::Reg && !elevated) {
        const auto machine = app.context()->policy_store().key_location(config::store::PolicyHive::Machine,
                                                                        config::store::PolicyKey::Claude);
        app.log_info(fmt::format("[{}] the policy is written for this user; if the machine-wide Claude policy ({}) "
                                 "already holds other values, an administrator authentication prompt appears — "
                                 "approve it to replace them.",
                                 host_id, machine));
    }
    // `request.path` is moved into the job here, so any use of it belongs above this call.
    gui::handlers::start_job(
        gui::handlers::job_clones(app, request.reply_to),
        [adapter, path = std::move(request.path)](gui::handlers::JobClones clones) {
            return install_task(std::move(clones), adapter, path);
        },
        [host](std::string what, ReplyTo reply_to) {
            // Broken-off jobs are reported as an Io error, not a HostApp one, so no adapter text
            // is looked for.
            const GuiError join{GuiError::Io{io::other(fmt::format("profile install task join: {}", what))}};
            return profile_event(
                HostEvent{he::ProfileInstallFinished{host, std::unexpected(he::ProfileInstallFailure{join}), reply_to}});
        });
}

void on_profile_install_finished(GuiApp& app, he::ProfileInstallFinished finished) {
    const auto host = finished.host_id;
    // Consumes `finished.result`; everything below goes by `answer` alone. The restart mark is set
    // in here, before the probe below is requested.
    auto answer = install_answer(app, host, std::move(finished.result));
    emit::emit(app.sink(), host_probe(host, ProbeCause::Manual));
    if (in_first_use(app, host)) {
        if (answer) {
            state::set_first_run_host(app.state(), host, payload::FirstRunStatus::Done, std::nullopt);
            onboarding::settle_first_use(app);
        } else {
            // A managed server mismatch lands here too, although the file was installed.
            fail_first_use_host(app, host, answer.error().message);
        }
    }
    // Last, because `answer` is moved from and the first-use branch above still reads its error
    // message.
    app.finish_request_value(std::move(answer), finished.reply_to);
}

}  // namespace ostrel::gui::hosts::handlers
