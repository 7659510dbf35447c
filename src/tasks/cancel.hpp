// A cancellation token: one side cancels (the user's "cancel", from any thread), any number of
// tasks look at it between steps or wait for it. Cancelling is final; a token serves one
// operation. Shared by reference (std::shared_ptr) between the caller and the work.
#pragma once

#include <boost/asio/awaitable.hpp>

#include "tasks/watched.hpp"

namespace ostrel::tasks {

class CancelToken {
public:
    void cancel() { state_.set(true); }
    bool is_cancelled() const { return state_.get(); }

    // Completes once the token is cancelled (at once when it already is).
    boost::asio::awaitable<void> cancelled() const {
        auto subscription = state_.subscribe();
        while (!subscription.current())
            if (!co_await subscription.changed()) co_return;
    }

private:
    Watched<bool> state_{false};
};

}  // namespace ostrel::tasks
