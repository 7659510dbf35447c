/*
 * Waits on a timer in an endless coroutine loop and, at each tick, asks the shared cache to renew
 * its token.
 */
#include "proxy/refresh.hpp"

#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "obs/event.hpp"

namespace ostrel::proxy::refresh {

namespace asio = boost::asio;

tasks::Job run(std::shared_ptr<TokenCache> cache, std::chrono::steady_clock::duration period) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next = std::chrono::steady_clock::now();
    for (;;) {
        // Counts from the previous deadline, not from the end of the work, so a slow renewal does
        // not push later ticks back.
        next += period;
        timer.expires_at(next);
        // A cancelled wait throws here, which ends the loop.
        co_await timer.async_wait(asio::use_awaitable);
        if (!co_await cache->has_entry()) continue;
        const auto renewed = co_await cache->refresh(300);
        if (!renewed)
            LOG_DEBUG("nimbrel_ostrel::proxy::refresh", "token refresh tick did not renew",
                      {"error", renewed.error().text()});
    }
}

}  // namespace ostrel::proxy::refresh
