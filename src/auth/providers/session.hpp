// The browser sign-in ("device link") of the session provider: the gateway's device-link
// address, and the GUI's sign-in that waits for the browser's callback until the user cancels.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/loopback/error.hpp"
#include "auth/loopback/listener.hpp"
#include "auth/providers/provider.hpp"
#include "identifiers/url.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::auth::providers::session {

// `gateway` without every trailing "/", then the brand's device_link_path; with a redirect,
// then "?redirect=" and the redirect percent-encoded (A-Z a-z 0-9 - . _ ~ kept, every other
// byte "%XX" upper-case).
std::string device_link_url(std::string_view gateway, const std::optional<identifiers::ValidatedUrl>& redirect);

// Failed { "session", Loopback { error } }.
ProviderFailure loopback_failure(loopback::LoopbackError error);

// The GUI's browser sign-in: binds the callback listener (a failure is reported as "loopback
// callback listener unavailable: {error}" and fails) and runs the device-link flow, until
// `cancel` is cancelled. Gives the code, none when cancelled (the listener is then closed at
// once), or the flow's failure.
boost::asio::awaitable<std::expected<std::optional<std::string>, ProviderFailure>> sign_in(
    std::string gateway, std::shared_ptr<tasks::CancelToken> cancel, loopback::DeviceLinkOptions options = {});

}  // namespace ostrel::auth::providers::session
