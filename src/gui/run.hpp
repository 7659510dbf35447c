// The GUI process's main loop: the toolkit's event loop on the calling (main) thread, the UI
// event sink, the quit-signal watcher, the activity-log feed of the page, the proxy start-up
// note and GuiApp, run until a Quit. Called by the GUI entry while this process holds the
// single-instance claim.
//
// Status 0 when the loop ended after a Quit; 1 when it could not be built (WARN "gui: failed to
// build event loop: {error}", the module's or the display's words). SIGINT and SIGTERM each
// post one Quit; when they cannot be watched: WARN "ctrl-c handler not installed; quit signal
// unavailable" and the GUI runs on.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context.hpp"
#include "gui/app.hpp"
#include "gui/dispatch.hpp"
#include "gui/toolkit/toolkit.hpp"

namespace ostrel::gui {

struct RunOptions {
    // The toolkit; none: the GUI module this executable carries.
    std::function<std::expected<std::unique_ptr<toolkit::Toolkit>, std::string>()> load_toolkit;
    dispatch::Handlers handlers = dispatch::program_handlers();
    // None: the registered host adapters.
    std::optional<std::vector<const integration::HostApp*>> adapters;
};

int run(std::shared_ptr<context::OstrelContext> context, RunOptions options = {});

// The proxy start-up note of the context's proxy role, as activity lines.
void record_proxy_note(const context::OstrelContext& context);

}  // namespace ostrel::gui
