/*
 * Builds the start-up payload by passing empty inputs to the payload functions, so the status,
 * token, update and MCP fields hold what those functions give for nothing known, and copies the
 * texts from the current brand.
 */
#include "support/gui_state_fixture.hpp"

#include <optional>
#include <utility>

#include "brand.hpp"

namespace ostrel::testing {

gui::payload::StatePayload gui_start_state(std::string gateway_url) {
    namespace p = gui::payload;
    const auto& brand = brand::current();
    p::StatePayload state;
    state.gateway_url = std::move(gateway_url);
    state.gateway_status = p::gateway_status_payload(p::GatewayStatus{});
    state.token = p::token_verdict(std::nullopt);
    state.update = p::update_payload({});
    state.mcp_auth_tone = p::mcp_auth_tone({}, false);
    state.app_name = brand.display_name;
    state.sign_in_label = brand.sign_in_label;
    state.sign_in_hint = brand.sign_in_hint;
    state.docs_url = brand.docs_url;
    state.contact_email = brand.contact_email;
    state.pitch_head = brand.pitch_head;
    state.pitch_body = brand.pitch_body;
    // Dereferenced only when the brand has a notice; otherwise the field stays empty.
    state.demo_notice = brand.demo_notice ? std::optional<std::string>(*brand.demo_notice) : std::nullopt;
    return state;
}

}  // namespace ostrel::testing
