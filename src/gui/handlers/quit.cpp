/*
 * Empties the app's server slot before stopping the server, so a repeated quit finds none; a
 * failed stop is logged and the loop still ends.
 */
#include "gui/handlers/quit.hpp"

#include <utility>

#include "gui/app.hpp"
#include "obs/event.hpp"

namespace ostrel::gui::handlers::quit {

void on_quit(GuiApp& app) {
    LOG_INFO("nimbrel_ostrel::gui::handlers::quit", "gui quit requested; leaving the event loop");
    if (auto server = std::exchange(app.focus_server(), nullptr)) {
        if (auto stopped = server->stop(); !stopped) app.log_error("settings server did not stop cleanly: " + stopped.error());
    }
    app.exit_loop();
}

}  // namespace ostrel::gui::handlers::quit
