// A host turned on or off for the account from the window. The host is not resolved: a kind
// this build leaves out is still the account's preference, so it goes to the gateway too.
#pragma once

#include "gui/events.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

void on_enabled_set_requested(GuiApp& app, host_event::EnabledSetRequested request);
void on_enabled_set_finished(GuiApp& app, host_event::EnabledSetFinished finished);

}  // namespace ostrel::gui::hosts::handlers
