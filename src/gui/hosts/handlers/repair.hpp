// The unattended repair of a stale host profile, started by a timer probe at most once per host
// and run of the GUI: re-apply without asking for approval, one activity line by the outcome,
// a warning per install note, then a Manual probe to show where it landed.
#pragma once

#include <string_view>

#include "gui/events.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/profile_state.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

// Why the profile is re-applied, for the line that announces it.
std::string_view repair_reason(integration::StaleReason reason);

// The job: reapply_host (unattended) with the app's host context, then UnattendedRepairFinished.
void start_unattended_repair(GuiApp& app, const integration::HostApp& adapter, integration::ProfileFacts facts);

void on_unattended_repair_finished(GuiApp& app, host_event::UnattendedRepairFinished finished);

}  // namespace ostrel::gui::hosts::handlers
