// The sync progress slot: where the GUI puts the callback that receives a sync attempt's
// progress, and through which the attempt posts it. Empty at start; posting to an empty slot
// does nothing. The callback runs outside the slot's lock, so it may install another.
#pragma once

#include <functional>
#include <memory>
#include <mutex>

#include "sync/progress.hpp"

namespace ostrel::context {

class SyncProgressSlot {
public:
    using Callback = std::function<void(const sync::SyncProgress&)>;

    // Replaces any earlier callback.
    void install(Callback callback);
    // Calls the installed callback, if any, on the calling thread.
    void post(const sync::SyncProgress& progress) const;

private:
    mutable std::mutex mutex_;
    std::shared_ptr<const Callback> callback_;
};

}  // namespace ostrel::context
