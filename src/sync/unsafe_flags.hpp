// The warnings for the sync flags that weaken its checks, logged once before the first run.
#pragma once

#include "config/store/store.hpp"
#include "platform/environment.hpp"

namespace ostrel::sync::unsafe_flags {

// WARN, in this order: "--allow-unsigned bypasses signature verification"; "--force-replay
// bypasses manifest version + skew checks"; and, only when no signing key is pinned for the
// gateway in force (a pin, or trust that cannot be read, stays silent), "--allow-tofu enables
// trust-on-first-use pubkey fetch over the gateway channel; this is insecure if the gateway is
// not authenticated yet".
void warn_unsafe_flags(bool allow_unsigned, bool force_replay, bool allow_tofu,
                       const platform::Environment& env = {},
                       const config::store::StoreLayout& layout = config::store::default_layout());

}  // namespace ostrel::sync::unsafe_flags
