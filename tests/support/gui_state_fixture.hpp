// The state snapshot right after start, as the GUI state view builds it for the current brand:
// the shared starting point of the payload tests and the page's scenario fixtures.
#pragma once

#include <string>

#include "gui/payload.hpp"

namespace ostrel::testing {

// `gateway_url` with an unknown gateway, no token, no update, no MCP probe, and every brand text.
ostrel::gui::payload::StatePayload gui_start_state(std::string gateway_url);

}  // namespace ostrel::testing
