// The GUI's validation: the page's "validate", the tray's "Re-check" and the run after every
// sync start the program's checks on the runtime; the finished report becomes an activity
// line, the stored last report, a tray refresh, a state publication and, for the page, the
// reply {"report": {"any_failed", "rendered", "lines"}}. A validation never answers an error
// and never pushes the page event "error". Runs are not exclusive: each ends on its own and
// the last to finish is the stored report.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "json/strict.hpp"
#include "validate/report.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::validate {

// Span "on_validate_requested" {reply_to}; info line "validate-running"; starts validate_task.
void on_validate_requested(GuiApp& app, ui_event::ValidateRequested request);

// Runs the checks with the context's configuration view and gives ValidateFinished.
boost::asio::awaitable<UiEvent> validate_task(JobClones clones);

// The result line "validate-result": error when a check failed (warn while the first-use run is
// active), warn when a check warned, else info; then store, tray, publication and the reply.
void on_validate_finished(GuiApp& app, ui_event::ValidateFinished finished);

// {"any_failed", "rendered", "lines": [{"level", "label", "value"}]}, in that order.
json::Value report_object(const ostrel::validate::ValidationReport& report);

}  // namespace ostrel::gui::handlers::validate
