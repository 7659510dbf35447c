// Saving the gateway the program talks to, from the page's "gateway.set". Only one save at a
// time holds the gateway slot; a newer one cancels the older, which then writes nothing unless
// it is already writing.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::auth::gateway {

// Blank: "gateway-set-empty" {gateway, invalid_args}, no job. Plain http to a host that is not
// loopback: the insecure-gateway text {gateway, invalid_args}, nothing written. Else
// "gateway-saving" with the trimmed URL, the sync slot cancelled, a fresh gateway slot and
// set_gateway_task.
void on_set_gateway_requested(GuiApp& app, ui_event::SetGatewayRequested request);

// On the blocking pool: Cancelled without writing when the slot's token already fired, else
// auth::setup::set_gateway_url. SetGatewayFinished.
boost::asio::awaitable<UiEvent> set_gateway_task(JobClones clones, std::string url);

// Cancelled: "gateway-set-cancelled" and success; other failure: "gateway-set-failure"
// {gateway, internal}; success: "gateway-saved", the runtime-config step, the MCP registry
// cleared, a gateway probe.
void on_set_gateway_finished(GuiApp& app, ui_event::SetGatewayFinished finished);

}  // namespace ostrel::gui::handlers::auth::gateway
