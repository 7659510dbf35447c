// What the caller of a sync attempt chooses for it.
#pragma once

#include <memory>

#include "gateway/conditional.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::sync {

struct SyncOptions {
    // Fired by the caller (the GUI's cancel); the apply step looks at it between plugins.
    std::shared_ptr<tasks::CancelToken> cancel = std::make_shared<tasks::CancelToken>();
    // Parse the manifest without checking its signature, unless a key is pinned for the gateway.
    bool allow_unsigned = false;
    // Skip the clock, version and stored-envelope checks of the replay check.
    bool force_replay = false;
    // With nothing pinned, fetch the gateway's key, and pin it once a manifest verified under it.
    bool allow_tofu = false;
    gateway::conditional::Freshness freshness = gateway::conditional::Freshness::Memo;
};

}  // namespace ostrel::sync
