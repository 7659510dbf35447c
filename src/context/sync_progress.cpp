/*
 * Shares ownership of the callback, so that `post` can copy the pointer under the lock and an
 * `install` during the call cannot destroy what is running.
 */
#include "context/sync_progress.hpp"

namespace ostrel::context {

void SyncProgressSlot::install(Callback callback) {
    auto shared = std::make_shared<const Callback>(std::move(callback));
    std::lock_guard lock(mutex_);
    callback_ = std::move(shared);
}

void SyncProgressSlot::post(const sync::SyncProgress& progress) const {
    std::shared_ptr<const Callback> callback;
    {
        std::lock_guard lock(mutex_);
        callback = callback_;
    }
    // An empty `std::function` may be installed too, and calling it would throw.
    if (callback && *callback) (*callback)(progress);
}

}  // namespace ostrel::context
