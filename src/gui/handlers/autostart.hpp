// The tray's "Start at login" item: turns the GUI's start at login off when its autostart entry
// is registered and on when it is absent, for the running executable. Every outcome is one
// activity line (a failure a warn line); then the tray's check mark follows the cached
// registration and the state is published. Nothing else reaches the page.
#pragma once

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::autostart {

void on_autostart_toggle_requested(GuiApp& app);

}  // namespace ostrel::gui::handlers::autostart
