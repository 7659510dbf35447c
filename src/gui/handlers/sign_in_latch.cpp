/*
 * Reaches the latch through the serving proxy's token cache and turns a missing cache into a null
 * pointer, so the query and the re-arm each need just one null check.
 */
#include "gui/handlers/sign_in_latch.hpp"

#include "proxy/handle.hpp"

namespace ostrel::gui::handlers::auth {

proxy::SignInLatch* sign_in_latch_state(const context::OstrelContext& context) {
    const auto& cache = context.proxy().token_cache;
    return cache ? &cache->latch() : nullptr;
}

bool sign_in_latched(const context::OstrelContext& context) {
    auto* latch = sign_in_latch_state(context);
    return latch && latch->is_latched();
}

void rearm_sign_in_latch(const context::OstrelContext& context) {
    if (auto* latch = sign_in_latch_state(context)) latch->rearm();
}

}  // namespace ostrel::gui::handlers::auth
