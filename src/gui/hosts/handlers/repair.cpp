/*
 * Re-applies one host's profile in a job that no request waits for, and reports how it went. The
 * caller hands in the adapter and the facts of a probe; the job's outcome, or a Failed one made up
 * when the job breaks off, comes back as an UnattendedRepairFinished event. Its handler writes the
 * outcome to the log and asks for a new probe, which brings the host's row up to date.
 */
#include "gui/hosts/handlers/repair.hpp"

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/handlers/frame.hpp"
#include "integration/reapply/host.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

using integration::reapply::ReapplyOutcome;

// `facts` is taken by value because reapply_host gets it by name and the frame must keep it until
// the wait is over.
boost::asio::awaitable<UiEvent> unattended_repair_task(gui::handlers::JobClones clones,
                                                       const integration::HostApp* adapter,
                                                       integration::ProfileFacts facts) {
    // Must come before the reset below, after which the pointer is null.
    const auto context = integration::host_context(*clones.context);
    // Not held while re-applying: a repair still running at exit must not keep the context alive.
    clones.context.reset();
    // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
    auto reapplying = integration::reapply::reapply_host(*adapter, true, context, facts);
    auto outcome = co_await std::move(reapplying);
    co_return UiEvent{ui_event::Host{HostEvent{host_event::UnattendedRepairFinished{adapter->kind(), std::move(outcome)}}}};
}

}  // namespace

std::string_view repair_reason(integration::StaleReason reason) {
    using R = integration::StaleReason;
    // There is no default, so a compiler can warn when a new reason has no case. Settings leaves
    // the switch for the general wording at the end.
    switch (reason) {
        case R::LoopbackSecret: return "its credential is from an earlier release";
        case R::ProxyPort: return "the proxy port moved";
        case R::ManagedServers: return "its managed MCP server list is behind the gateway";
        case R::ModelList: return "its model list is behind the gateway";
        case R::Settings: break;
    }
    return "its settings are behind what this release writes";
}

// The adapter is kept as a pointer, so it must outlive the job.
void start_unattended_repair(GuiApp& app, const integration::HostApp& adapter, integration::ProfileFacts facts) {
    const auto* host = &adapter;
    gui::handlers::start_job(
        gui::handlers::job_clones(app, std::nullopt),
        [host, facts = std::move(facts)](gui::handlers::JobClones clones) {
            return unattended_repair_task(std::move(clones), host, facts);
        },
        [host](std::string what, ReplyTo) {
            // Shaped like an ordinary failed re-apply with no warnings, so the finish handler
            // needs no separate path for it.
            ReapplyOutcome broke_off{std::string(host->display_name()), std::string(host->install_action_label()),
                                     ReapplyOutcome::Kind::Failed,
                                     integration::HostAppError{integration::HostAppError::Io{
                                         io::other(fmt::format("task failed: {}", what))}},
                                     {}};
            return UiEvent{
                ui_event::Host{HostEvent{host_event::UnattendedRepairFinished{host->kind(), std::move(broke_off)}}}};
        });
}

void on_unattended_repair_finished(GuiApp& app, host_event::UnattendedRepairFinished finished) {
    const auto host_id = models::host_kind::id(finished.host_id);
    const auto& report = finished.report;
    switch (report.kind) {
        case ReapplyOutcome::Kind::Reapplied:
            app.log_info(fmt::format("[{}] configuration profile refreshed", host_id));
            break;
        // Not finished yet: the label tells the user what waits for approval.
        case ReapplyOutcome::Kind::Pending:
            app.log_info(fmt::format("[{}] configuration profile handed to the OS; approve it to finish ({})", host_id,
                                     report.label));
            break;
        // A warning rather than an error, since the user can still finish it by hand.
        case ReapplyOutcome::Kind::Declined:
            app.log_warn(fmt::format(
                "[{}] configuration profile needs your approval to refresh — use Repair in the Agents tab", host_id));
            break;
        case ReapplyOutcome::Kind::Failed:
            // The error is optional in the report, hence the fallback text.
            app.log_error(fmt::format("[{}] configuration profile refresh failed: {}", host_id,
                                      report.error ? report.error->text() : std::string("unknown error")));
            break;
    }
    // Logged for every kind of outcome, after its main line.
    for (const auto& warning : report.warnings) app.log_warn(fmt::format("[{}] {}", host_id, warning));
    // Manual, because a Tick probe would be refused while another probe of this host runs.
    emit::emit(app.sink(), host_probe(finished.host_id, ProbeCause::Manual));
}

}  // namespace ostrel::gui::hosts::handlers
