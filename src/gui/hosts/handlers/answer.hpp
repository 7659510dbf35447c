// The answers the host handlers share.
#pragma once

#include <string>

#include "gui/events.hpp"
#include "json/strict.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::hosts::handlers {

// Error line `message`, answered {host, internal, message} (and pushed as the page event "error").
void answer_host_failure(const GuiApp& app, const std::string& message, const ReplyTo& reply_to);

// Info line `line`, a sync posted, `value` answered: a host setting the gateway took.
void answer_saved_and_resync(const GuiApp& app, const std::string& line, json::Value value, const ReplyTo& reply_to);

}  // namespace ostrel::gui::hosts::handlers
