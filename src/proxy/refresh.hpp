// The token refresh task of the owning proxy: renews the cached gateway token once it has
// entered its last five minutes, so requests rarely wait for a renewal. It looks once per
// period (the first look one period after the start), renews only a token that exists (it
// never obtains a first one) and never ends on a failure: DEBUG "token refresh tick did not
// renew" {error} (target "nimbrel_ostrel::proxy::refresh"), and the next tick tries again.
// Started under the proxy's task supervisor; runs until the runtime stops.
#pragma once

#include <chrono>
#include <memory>

#include "proxy/token_cache.hpp"
#include "tasks.hpp"

namespace ostrel::proxy::refresh {

tasks::Job run(std::shared_ptr<TokenCache> cache, std::chrono::steady_clock::duration period = std::chrono::seconds(60));

}  // namespace ostrel::proxy::refresh
