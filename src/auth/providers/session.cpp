/*
 * Runs the browser sign-in: it binds a loopback listener, hands it to the device-link flow and
 * races that flow against the user's cancel token. The result has three outcomes: a code, an empty
 * optional for a cancel, or a ProviderFailure. The address builder stands apart from this path and
 * does no I/O.
 */
#include "auth/providers/session.hpp"

#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "gateway/client.hpp"
#include "stdio.hpp"

namespace ostrel::auth::providers::session {

namespace {

namespace asio = boost::asio;

asio::awaitable<std::expected<std::string, ProviderFailure>> bind_and_run(std::string gateway,
                                                                          loopback::DeviceLinkOptions options) {
    // The listener is bound on the coroutine's own executor and then moved into the flow, so it
    // lives no longer than the flow does.
    auto listener = loopback::bind_callback_listener(co_await asio::this_coro::executor);
    if (!listener) {
        stdio::warn_to_log(fmt::format("loopback callback listener unavailable: {}", listener.error().text()));
        co_return std::unexpected(loopback_failure(std::move(listener.error())));
    }
    co_return co_await loopback::run_device_link(std::move(*listener), std::move(gateway), std::move(options));
}

}  // namespace

std::string device_link_url(std::string_view gateway, const std::optional<identifiers::ValidatedUrl>& redirect) {
    std::string url = gateway::endpoint(gateway, brand::current().device_link_path);
    // Keeping only unreserved characters also escapes "&", "=" and "/", so the redirect stays one
    // query value: "a/b?c" becomes "a%2Fb%3Fc".
    if (redirect) url += "?redirect=" + boost::urls::encode(redirect->str(), boost::urls::unreserved_chars);
    return url;
}

ProviderFailure loopback_failure(loopback::LoopbackError error) {
    return ProviderFailure{ProviderFailure::Failed{"session", ProviderError{ProviderError::Loopback{std::move(error)}}}};
}

asio::awaitable<std::expected<std::optional<std::string>, ProviderFailure>> sign_in(
    std::string gateway, std::shared_ptr<tasks::CancelToken> cancel, loopback::DeviceLinkOptions options) {
    using namespace asio::experimental::awaitable_operators;
    // The first side to finish cancels the other. A failure comes back as a value and not as an
    // exception, so it too ends the wait.
    auto first = co_await (bind_and_run(std::move(gateway), std::move(options)) || cancel->cancelled());
    // Index 1 is the cancel side. It must be tested first, since std::get<0> throws when the
    // cancel won.
    if (first.index() == 1) co_return std::optional<std::string>();
    auto& code = std::get<0>(first);
    if (!code) co_return std::unexpected(std::move(code.error()));
    co_return std::optional<std::string>(std::move(*code));
}

}  // namespace ostrel::auth::providers::session
