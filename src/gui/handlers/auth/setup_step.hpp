// What the sign-in and gateway handlers share: a blocking set-up step on the pool, with a
// task that broke off reported as the sign-in error Join.
#pragma once

#include <exception>
#include <expected>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/setup_error.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::gui::handlers::auth {

using SetupOutcome = std::expected<void, ostrel::auth::setup::SignInSetupError>;

// Runs `work` (a set-up operation giving std::expected<T, SignInSetupError>) on `blocking`;
// its error is passed on, its value dropped, an exception out of it is Join "task join: {what}".
template <class F>
boost::asio::awaitable<SetupOutcome> setup_step(boost::asio::any_io_executor blocking, F work) {
    using ostrel::auth::setup::SignInSetupError;
    try {
        // A named awaitable: g++ 12 mishandles temporaries with destructors inside a co_await.
        auto running = tasks::run_blocking(std::move(blocking), std::move(work));
        auto done = co_await std::move(running);
        if (!done) co_return std::unexpected(std::move(done.error()));
        co_return SetupOutcome{};
    } catch (const std::exception& error) {
        co_return std::unexpected(SignInSetupError{SignInSetupError::Join{error.what()}});
    } catch (...) {
        co_return std::unexpected(SignInSetupError{SignInSetupError::Join{"unknown exception"}});
    }
}

}  // namespace ostrel::gui::handlers::auth
