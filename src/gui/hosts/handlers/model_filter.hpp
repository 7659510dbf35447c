// A host's model filter from the window: one activity line, the gateway call as a job, then
// "[{id}] model filter saved; re-syncing" with a sync, or the failure answered {host, internal}.
#pragma once

#include "gui/events.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

void on_model_filter_set_requested(GuiApp& app, host_event::ModelFilterSetRequested request);
void on_model_filter_set_finished(GuiApp& app, host_event::ModelFilterSetFinished finished);

}  // namespace ostrel::gui::hosts::handlers
