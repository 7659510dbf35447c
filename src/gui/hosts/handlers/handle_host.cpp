/*
 * Routes each host event to the handler for its type. Requests and the finished events of their
 * jobs come in through the same function, so one page action usually passes here twice. Nothing is
 * kept between calls: app is handed on by reference, and the options reach only the restart and
 * profile-install handlers.
 */
#include "gui/hosts/handlers/handle_host.hpp"

#include "gui/app.hpp"
#include "gui/hosts/handlers/enabled.hpp"
#include "gui/hosts/handlers/model_filter.hpp"
#include "gui/hosts/handlers/pending.hpp"
#include "gui/hosts/handlers/personal_keys.hpp"
#include "gui/hosts/handlers/probe.hpp"
#include "gui/hosts/handlers/profile.hpp"
#include "gui/hosts/handlers/repair.hpp"
#include "overloaded.hpp"

namespace ostrel::gui::hosts::handlers {

namespace he = host_event;

// The visitor has no catch-all, so a new alternative in HostEvent does not compile until it gets a
// line here. The event is this function's own object, which is why the lambdas can take it by
// non-const reference and move it into the handler. elevated() is called only when a profile
// install is requested.
void handle_host(GuiApp& app, HostEvent event, HostOptions options) {
    std::visit(
        Overloaded{
            [&](he::RestartRequested& e) { on_restart_requested(app, std::move(e), options.reopen_delay); },
            [&](he::ProbeFailed& e) { on_probe_failed(app, std::move(e)); },
            [&](he::ProbeRequested& e) { on_probe_requested(app, std::move(e)); },
            [&](he::ProbeFinished& e) { on_probe_finished(app, std::move(e)); },
            [&](he::ProfileGenerateRequested& e) { on_profile_generate_requested(app, std::move(e)); },
            [&](he::ProfileGenerateFinished& e) { on_profile_generate_finished(app, std::move(e)); },
            [&](he::ProfileInstallRequested& e) { on_profile_install_requested(app, std::move(e), options.elevated()); },
            [&](he::ProfileInstallFinished& e) { on_profile_install_finished(app, std::move(e)); },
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
