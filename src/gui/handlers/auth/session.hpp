// The browser sign-in from the page's "session.login": the gateway's device link opened in the
// browser, its one-time code taken on the loopback callback, then either a long-lived device
// token stored as the personal access token (`keep_signed_in`) or a session with the gateway
// token in the credential cache. Shares the sign-in slot and finished handler with the token
// sign-in; a running sync goes on.
#pragma once

#include <string>

#include <boost/asio/awaitable.hpp>

#include "gui/events.hpp"
#include "gui/handlers/frame.hpp"

namespace ostrel::gui {
class GuiApp;
}

namespace ostrel::gui::handlers::auth::session {

// The name the device token is issued for: "{app} — {host name}", or "{app} — device" when the
// host name cannot be read.
std::string device_label();

// An insecure gateway: its text {identity, invalid_args}, nothing stored or sent. Else
// "login-saving", a fresh sign-in slot, a new session id and session_login_task.
void on_session_login_requested(GuiApp& app, ui_event::SessionLoginRequested request);

// The steps in order; the first failure ends it as GuiError Auth with its sign-in error.
// SessionLoginFinished.
boost::asio::awaitable<UiEvent> session_login_task(JobClones clones, std::string gateway, bool keep_signed_in,
                                                   std::string session_id);

}  // namespace ostrel::gui::handlers::auth::session
