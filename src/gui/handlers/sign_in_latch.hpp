// The serving proxy's sign-in latch as the GUI handlers see it. A process that serves no proxy
// (attached to another process's, or failed to start one) has no latch: it reads as not held
// and re-arming it does nothing.
#pragma once

#include "context.hpp"
#include "proxy/sign_in_latch.hpp"

namespace ostrel::gui::handlers::auth {

// The latch of the proxy this process serves; null when it serves none.
proxy::SignInLatch* sign_in_latch_state(const context::OstrelContext& context);
// Whether that latch holds now; false without one.
bool sign_in_latched(const context::OstrelContext& context);
// Releases that latch, so the proxy renews tokens again; nothing without one.
void rearm_sign_in_latch(const context::OstrelContext& context);

}  // namespace ostrel::gui::handlers::auth
