// Who the GUI signs in as: the personal-access-token sign-in, sign-out, the one finished
// handler both sign-in kinds share, and the sign-in latch watcher that turns a credential the
// gateway rejected into one "session-rejected" message.
//
// The token travels in the request event and the job only: spans carry `gateway`, `reply_to`
// and `has_gateway`; no line, error text or page event shows it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"
#include "proxy/token_cache.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::auth {

// The requests of sign-in, browser sign-in, sign-out, gateway save and credential rejection,
// and their finished events: each handles `event` and gives true when it is one of them.
bool take_request(GuiApp& app, UiEvent& event);
bool take_finished(GuiApp& app, UiEvent& event);
// Whether `event` is one of those requests.
bool takes(const UiEvent& event);

// The refusal of a gateway that would carry credentials in the clear: the insecure-gateway
// text for a trimmed `gateway` with plain http to a host that is not loopback; none for
// https, http to loopback, a blank text, another scheme or a text that does not parse (the
// later steps report those).
std::optional<std::string> insecure_gateway(std::string_view gateway);

// Blank token: "login-pat-empty" {identity, invalid_args}, no job. An insecure gateway: its
// text {identity, invalid_args}, nothing written. Else "login-saving", the sync slot cancelled,
// a fresh sign-in slot and login_task.
void on_login_requested(GuiApp& app, ui_event::LoginRequested request);

// auth::setup::login on the blocking pool raced against the slot's token in a random order.
// Work that ends first stands; a token that fires first still waits for it: success stands,
// any other outcome is Cancelled. LoginFinished.
boost::asio::awaitable<UiEvent> login_task(JobClones clones, std::string token, std::string gateway);

// The sign-in slot, then the sync slot cancelled; "logout-running"; auth::setup::logout on
// the blocking pool; LogoutFinished.
void on_logout_requested(GuiApp& app, ui_event::LogoutRequested request);

// LoginFinished and SessionLoginFinished: the slot emptied; cancelled, a foreign-owned
// configuration folder, another failure, or success with the runtime-config step, the MCP
// registry cleared, a gateway probe and then the first sync or the first-use run.
void on_sign_in_finished(GuiApp& app, UnitOutcome result, ReplyTo reply_to);

void on_logout_finished(GuiApp& app, ui_event::LogoutFinished finished);

// "session-rejected" as an error line and the page event "error" {identity, unauthorized};
// the verified identity cleared.
void on_credential_rejected(GuiApp& app, const ui_event::CredentialRejected& rejected);

// Posts CredentialRejected with the reason each time the latch of `cache` engages, for the
// life of the runtime.
void watch_sign_in_latch(GuiApp& app, std::shared_ptr<proxy::TokenCache> cache);

}  // namespace ostrel::gui::handlers::auth
