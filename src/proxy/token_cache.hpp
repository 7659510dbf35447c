// The gateway token of the owning proxy: what forwarding, the heartbeat, the event stream and
// the drive loop put on their gateway calls. The cached token is handed out while it has
// enough lifetime left and is still bound to the credentials on disk; renewals go through the
// token source one at a time (callers arriving meanwhile wait for that one renewal and share
// its token); while the sign-in latch holds, nothing is renewed.
//
// Locks: the refresh lock (held across a whole renewal), then the entry lock (a plain mutex
// held only to copy in or out, never across a suspension, the token source, an identity read
// or a latch operation): a cache hit, the path of every forwarded request, takes no turn on an
// executor and so never wakes another thread.
//
// One cache per owning proxy, held by shared_ptr by every task that uses it; the caller of a
// coroutine below keeps the cache alive until it completes. Log target
// "nimbrel_ostrel::proxy::token_cache".
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "auth/credential.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "proxy/error.hpp"
#include "proxy/sign_in_latch.hpp"
#include "tasks/mutex.hpp"
#include "tasks/watched.hpp"

namespace ostrel::proxy {

using TokenResult = std::expected<auth::HelperOutput, ProxyError>;
// Asked for a token with at least this many seconds of lifetime left. The awaitable it
// returns must not refer to the callable: a renewal abandoned at its time limit finishes on
// its own.
using TokenSource = std::function<boost::asio::awaitable<TokenResult>(std::uint64_t min_remaining)>;

// The proxy's token source: auth::bearer_for_session for `session_id` over `http` (a token
// cached for this session id, else a mint). A configuration that does not load is the
// Configuration error, a chain failure CredentialChain (keeping its retryable mark).
TokenSource session_token_source(std::string session_id, net::HttpClient http, platform::Environment env = {});

struct TokenCacheOptions {
    // The monotonic clock entries are aged by.
    std::function<std::chrono::steady_clock::time_point()> clock = [] { return std::chrono::steady_clock::now(); };
    // How long one call of the token source may take ("authentication timed out after 10s").
    std::chrono::steady_clock::duration source_limit = std::chrono::seconds(10);
    // Where the configuration and the credentials are read.
    platform::Environment env;
    // Whether the owner has a window to sign in with; the latched text names it, else the
    // `login` command that releases the latch.
    bool window = false;
};

class TokenCache {
public:
    // Empty, not latched, reset generation 0. Locks and waits live on `executor`; identity
    // reads go to `blocking`.
    TokenCache(boost::asio::any_io_executor executor, boost::asio::any_io_executor blocking, TokenSource source,
               TokenCacheOptions options = {});
    TokenCache(const TokenCache&) = delete;
    TokenCache& operator=(const TokenCache&) = delete;

    // The cached token when it is usable for `min_remaining` seconds and still bound to the
    // credentials on disk (read at most once per 5 s), else none. Never calls the source.
    // TRACE "token cache hit" {cached_age_secs}; an entry whose credentials changed is dropped
    // (INFO "credentials changed on disk; discarding cached token"), as is one whose identity
    // cannot be read (WARN "credential identity unreadable; cached token discarded" {error}).
    boost::asio::awaitable<std::optional<auth::HelperOutput>> bearer(std::uint64_t min_remaining);

    // A usable token, renewed through the source when needed. Callers that queued behind a
    // renewal share its outcome: its token, or its failure (the time-out included) without a
    // renewal of their own. While latched: the cached token when usable, else "authentication
    // unavailable: no JWT available — sign in via {app} GUI" (with a window) or "... — sign in
    // with `{slug} login`" (without), without calling the source. A source failure other than the time-out defers (transient)
    // or latches (anything else); credentials changed during the renewal fail with
    // "authentication unavailable: credentials changed during token refresh" and store nothing.
    boost::asio::awaitable<TokenResult> refresh(std::uint64_t min_remaining);

    // After the gateway answered 401 to a request carrying the cached token: drops the entry
    // and answers whether to renew (refresh with 300) and resend once. No entry (another
    // caller invalidated it first): false. A token issued 120 s ago or less: the latch engages
    // with "{endpoint} rejected a credential issued {age}s ago", false. Older: INFO "token
    // cache invalidated (upstream rejected JWT)" {endpoint}, true; the next renewal then asks
    // the source for more lifetime than any token has, so a new token is minted instead of the
    // rejected one coming back from the credential cache.
    boost::asio::awaitable<bool> invalidate(std::string endpoint);

    // After a gateway swap: drops the entry (INFO "token cache invalidated (upstream rejected
    // JWT)" when there was one), re-arms the latch and bumps the reset generation.
    boost::asio::awaitable<void> reset();

    // Whether a token is cached at all, usable or not.
    boost::asio::awaitable<bool> has_entry() const;

    SignInLatch& latch() { return latch_; }
    // The reset generation now, and a subscription that wakes on every reset.
    std::uint64_t reset_generation() const { return generation_.get(); }
    tasks::Subscription<std::uint64_t> subscribe_resets() const { return generation_.subscribe(); }

private:
    struct Entry {
        auth::HelperOutput output;
        auth::CredentialBinding binding;
        std::chrono::steady_clock::time_point issued_at;
        std::chrono::steady_clock::time_point verified_at;
    };

    boost::asio::awaitable<std::expected<auth::CredentialBinding, ProxyError>> identity() const;
    // One renewal through the source, under the refresh lock.
    boost::asio::awaitable<TokenResult> renew(std::uint64_t min_remaining);
    std::uint64_t age_secs(std::chrono::steady_clock::time_point since) const;

    boost::asio::any_io_executor blocking_;
    TokenSource source_;
    TokenCacheOptions options_;
    SignInLatch latch_;
    tasks::Watched<std::uint64_t> generation_{0};
    mutable std::mutex entry_mutex_;
    std::optional<Entry> entry_;
    tasks::Mutex refresh_lock_;
    std::atomic<bool> rejected_{false};
    // Renewals finished so far, and the failure of the last one; written under the refresh lock.
    std::atomic<std::uint64_t> renewals_{0};
    std::optional<ProxyError> last_failure_;
};

}  // namespace ostrel::proxy
