// The quit handler: INFO "gui quit requested; leaving the event loop", the focus server (when
// one runs) stopped ("settings server did not stop cleanly: {error}" on failure), and the loop
// told to end.
#pragma once

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::quit {

void on_quit(GuiApp& app);

}  // namespace ostrel::gui::handlers::quit
