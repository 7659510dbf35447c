#include "gui/hosts/handlers/handle_host.hpp"

#include <fmt/format.h>

#include "gui/app.hpp"
#include "gui/hosts/handlers/enabled.hpp"
#include "gui/hosts/handlers/model_filter.hpp"
#include "gui/hosts/handlers/pending.hpp"
#include "gui/hosts/handlers/personal_keys.hpp"
#include "gui/hosts/handlers/probe.hpp"
#include "gui/hosts/handlers/repair.hpp"
#include "overloaded.hpp"

namespace ostrel::gui::hosts::handlers {

namespace {

namespace he = host_event;

// The variants whose handlers are not in this build: answered with the page command behind them.
void answer_host_unavailable(const GuiApp& app, std::string_view command, const ReplyTo& reply_to) {
    if (!reply_to) return;
    app.finish_request_value(
        std::unexpected(ipc_runtime::OstrelError::internal(fmt::format("{}: not available in this build", command))),
        reply_to);
}

}  // namespace

void handle_host(GuiApp& app, HostEvent event, HostOptions options) {
    std::visit(
        Overloaded{
            [&](he::RestartRequested& e) { on_restart_requested(app, std::move(e), options.reopen_delay); },
            [&](he::ProbeFailed& e) { on_probe_failed(app, std::move(e)); },
            [&](he::ProbeRequested& e) { on_probe_requested(app, std::move(e)); },
            [&](he::ProbeFinished& e) { on_probe_finished(app, std::move(e)); },
            [&](he::ProfileGenerateRequested& e) { answer_host_unavailable(app, "host.profile.generate", e.reply_to); },
            [&](he::ProfileGenerateFinished& e) { answer_host_unavailable(app, "host.profile.generate", e.reply_to); },
            [&](he::ProfileInstallRequested& e) { answer_host_unavailable(app, "host.profile.install", e.reply_to); },
            [&](he::ProfileInstallFinished& e) { answer_host_unavailable(app, "host.profile.install", e.reply_to); },
            [&](he::ProxyProbeRequested& e) { on_proxy_probe_requested(app, std::move(e)); },
            [&](he::ProxyProbeFinished& e) { on_proxy_probe_finished(app, std::move(e)); },
            [&](he::ModelFilterSetRequested& e) { on_model_filter_set_requested(app, std::move(e)); },
            [&](he::ModelFilterSetFinished& e) { on_model_filter_set_finished(app, std::move(e)); },
            [&](he::EnabledSetRequested& e) { on_enabled_set_requested(app, std::move(e)); },
            [&](he::EnabledSetFinished& e) { on_enabled_set_finished(app, std::move(e)); },
            [&](he::UnattendedRepairFinished& e) { on_unattended_repair_finished(app, std::move(e)); },
            [&](he::PersonalKeyRequested& e) { personal_keys::on_personal_key_requested(app, std::move(e)); },
            [&](he::PersonalKeyFinished& e) { personal_keys::on_personal_key_finished(app, std::move(e)); },
        },
        event.value);
}

}  // namespace ostrel::gui::hosts::handlers
