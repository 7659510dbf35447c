/*
 * Hands out one cached gateway token and renews it through the token source when it is missing,
 * too short-lived or no longer bound to the credentials on disk. A refresh tries the cache, then
 * the latch, then queues on the refresh lock and tries both again before it calls the source.
 * Success stores the token and re-arms the latch; a failure reported by the source defers or
 * latches. An upstream rejection comes in through invalidate, which latches for a young token and
 * otherwise sets a flag that the next call of the source consumes.
 */
#include "proxy/token_cache.hpp"

#include <exception>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/chain.hpp"
#include "brand.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"
#include "tasks/blocking.hpp"
#include "tasks/time_limit.hpp"

namespace ostrel::proxy {

namespace asio = boost::asio;
using std::chrono::steady_clock;

namespace {

constexpr auto kTarget = "nimbrel_ostrel::proxy::token_cache";
// A verification younger than this is trusted without reading the disk.
constexpr std::uint64_t kVerifiedFor = 5;
// A 401 on a token at most this old means the credentials themselves are refused.
constexpr auto kRejectedYoung = std::chrono::seconds(120);

// Names the way to sign in that this build has: the window, else the command.
ProxyError no_jwt(bool window) {
    const auto& record = brand::current();
    auto message = window ? fmt::format("no JWT available — sign in via {} GUI", record.display_name)
                          : fmt::format("no JWT available — sign in with `{} login`", record.app_slug);
    return ProxyError{ProxyError::AuthMessage{std::move(message)}};
}

// Adds with saturation, so an enormous min_remaining cannot wrap to a small number and pass. With
// a ttl of 3600 and 300 seconds wanted, age 3299 gives 3599 and passes, while age 3300 gives 3600
// and fails, since the comparison is strict.
bool usable(const auth::HelperOutput& output, std::uint64_t age, std::uint64_t min_remaining) {
    const auto needed =
        min_remaining > std::numeric_limits<std::uint64_t>::max() - age ? std::numeric_limits<std::uint64_t>::max()
                                                                       : age + min_remaining;
    return needed < output.ttl;
}

// The parameters are copies in the frame: a renewal abandoned at its time limit may outlive
// the callable that started it.
asio::awaitable<TokenResult> session_token(std::string session_id, std::uint64_t min_remaining, net::HttpClient http,
                                           platform::Environment env) {
    auto got = co_await auth::bearer_for_session(std::move(session_id), min_remaining, http, std::move(env));
    if (got) co_return std::move(*got);
    co_return std::unexpected(std::visit(
        Overloaded{
            [](config::ConfigFileError& e) { return ProxyError{ProxyError::Configuration{std::move(e)}}; },
            [](auth::ChainError& e) { return ProxyError{ProxyError::CredentialChain{std::move(e)}}; },
        },
        got.error().kind));
}

}  // namespace

TokenSource session_token_source(std::string session_id, net::HttpClient http, platform::Environment env) {
    return [session_id = std::move(session_id), http = std::move(http), env = std::move(env)](std::uint64_t min) {
        return session_token(session_id, min, http, env);
    };
}

TokenCache::TokenCache(asio::any_io_executor executor, asio::any_io_executor blocking, TokenSource source,
                       TokenCacheOptions options)
    : blocking_(std::move(blocking)),
      source_(std::move(source)),
      options_(std::move(options)),
      latch_(options_.env),
      refresh_lock_(executor) {}

std::uint64_t TokenCache::age_secs(steady_clock::time_point since) const {
    const auto elapsed = options_.clock() - since;
    // A start at or after the clock's present time gives 0; cast to unsigned, a negative duration
    // would become a huge age.
    if (elapsed <= steady_clock::duration::zero()) return 0;
    return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::seconds>(elapsed).count());
}

asio::awaitable<std::expected<auth::CredentialBinding, ProxyError>> TokenCache::identity() const {
    // Named, not a temporary of the co_await: g++ 12 destroys such a lambda twice.
    auto read = [env = options_.env] { return read_credential_identity(env); };
    try {
        co_return co_await tasks::run_blocking(blocking_, std::move(read));
    } catch (const std::exception& e) {
        co_return std::unexpected(ProxyError{ProxyError::CredentialStampTask{e.what()}});
    }
}

asio::awaitable<std::optional<auth::HelperOutput>> TokenCache::bearer(std::uint64_t min_remaining) {
    auth::HelperOutput output;
    std::uint64_t age = 0;
    steady_clock::time_point issued_at;
    {
        // The token is copied out because the identity read below suspends and the lock must not
        // be held across it. issued_at goes along to recognise the same entry afterwards.
        const std::lock_guard lock(entry_mutex_);
        if (!entry_) co_return std::nullopt;
        const auto& e = *entry_;
        age = age_secs(e.issued_at);
        if (!usable(e.output, age, min_remaining)) co_return std::nullopt;
        output = e.output;
        issued_at = e.issued_at;
        // Whole seconds are compared, so a verification 4.9 seconds old counts as 4 and still
        // skips the disk.
        if (age_secs(e.verified_at) < kVerifiedFor) {
            LOG_TRACE(kTarget, "token cache hit", {"cached_age_secs", age});
            co_return std::move(output);
        }
    }
    const auto current = co_await identity();
    {
        const std::lock_guard lock(entry_mutex_);
        // Gone, or replaced by a renewal while the disk was read: this copy is no longer the entry.
        if (!entry_ || entry_->issued_at != issued_at) co_return std::nullopt;
        if (current && *current == entry_->binding) {
            entry_->verified_at = options_.clock();
            LOG_TRACE(kTarget, "token cache hit", {"cached_age_secs", age});
            co_return std::move(output);
        }
        entry_.reset();
    }
    if (!current) LOG_WARN(kTarget, "credential identity unreadable; cached token discarded", {"error", current.error().text()});
    else LOG_INFO(kTarget, "credentials changed on disk; discarding cached token");
    co_return std::nullopt;
}

asio::awaitable<TokenResult> TokenCache::refresh(std::uint64_t min_remaining) {
    if (auto cached = co_await bearer(min_remaining)) co_return std::move(*cached);
    if (latch_.is_latched()) co_return std::unexpected(no_jwt(options_.window));

    // Taken before the wait to tell whether a renewal ended during it. A caller that read 7 and
    // finds 8 with a failure stored returns that failure; one arriving later reads 8, sees no
    // change and may renew itself.
    const auto seen = renewals_.load();
    const auto renewing = co_await refresh_lock_.lock();
    // Stored by the renewal this caller waited for.
    if (auto cached = co_await bearer(min_remaining)) co_return std::move(*cached);
    // That renewal failed: its outcome is this caller's too, instead of a renewal of its own
    // that would queue the next caller another full time limit.
    if (renewals_.load() != seen && last_failure_) co_return std::unexpected(*last_failure_);
    // Checked again because invalidate does not take the refresh lock and may have latched during
    // the wait.
    if (latch_.is_latched()) co_return std::unexpected(no_jwt(options_.window));

    auto renewed = co_await renew(min_remaining);
    // The failure and the count both change under the refresh lock, so the next waiter to get it
    // sees them together. A success must clear the old failure, or a waiter that needs a longer
    // lifetime than the new token has would be handed it.
    if (renewed) last_failure_.reset();
    else last_failure_ = renewed.error();
    renewals_.fetch_add(1);
    co_return renewed;
}

asio::awaitable<TokenResult> TokenCache::renew(std::uint64_t min_remaining) {
    auto before = co_await identity();
    if (!before) co_return std::unexpected(std::move(before.error()));

    // After a rejection the credential cache would hand back the rejected token: asking for
    // more lifetime than any token has makes the source mint a new one.
    const auto asked = rejected_.exchange(false) ? std::numeric_limits<std::uint64_t>::max() : min_remaining;
    auto renewal = source_(asked);
    auto got = co_await tasks::within(options_.source_limit, std::move(renewal));
    // A time-out says nothing about the credentials, so it neither defers nor latches; refresh
    // still keeps it as the failure that waiting callers share.
    if (!got) co_return std::unexpected(ProxyError{ProxyError::AuthTimeout{}});
    if (!*got) {
        auto& error = got->error();
        if (const auto* temporary = error.as<ProxyError::AuthTemporary>()) latch_.defer(temporary->message);
        else if (error.is_transient()) latch_.defer(error.text());
        else latch_.latch(error.text());
        co_return std::unexpected(std::move(error));
    }

    const auto after = co_await identity();
    if (!after) co_return std::unexpected(after.error());
    // A sign-in while the source ran leaves it unclear which credentials the token came from, so
    // nothing is stored unless both readings agree.
    if (*after != *before)
        co_return std::unexpected(ProxyError{ProxyError::AuthMessage{"credentials changed during token refresh"}});

    LOG_INFO(kTarget, "token cache refresh");
    latch_.note_renewed();
    latch_.rearm();
    auto output = std::move(**got);
    {
        const std::lock_guard lock(entry_mutex_);
        const auto now = options_.clock();
        // One reading of the clock serves as issue and verification time, so for the first five
        // seconds the token is handed out without a disk read.
        entry_ = Entry{output, std::move(*before), now, now};
    }
    co_return output;
}

asio::awaitable<bool> TokenCache::invalidate(std::string endpoint) {
    std::optional<Entry> removed;
    {
        const std::lock_guard lock(entry_mutex_);
        removed.swap(entry_);
    }
    if (!removed) co_return false;
    // Compares the exact duration, not whole seconds: at 120.5 seconds the token counts as older
    // and is renewed, though age_secs would give 120.
    if (options_.clock() - removed->issued_at <= kRejectedYoung) {
        latch_.latch(fmt::format("{} rejected a credential issued {}s ago", endpoint, age_secs(removed->issued_at)));
        co_return false;
    }
    LOG_INFO(kTarget, "token cache invalidated (upstream rejected JWT)", {"endpoint", endpoint});
    // Set before the answer, so the refresh that the caller makes on true can ask for a new token.
    rejected_.store(true);
    co_return true;
}

asio::awaitable<void> TokenCache::reset() {
    bool had = false;
    {
        const std::lock_guard lock(entry_mutex_);
        had = entry_.has_value();
        entry_.reset();
    }
    if (had) LOG_INFO(kTarget, "token cache invalidated (upstream rejected JWT)");
    latch_.rearm();
    // Bumped last, so that subscribers wake only after the old token is dropped and the latch
    // re-armed.
    generation_.update([](std::uint64_t& generation) {
        ++generation;
        return true;
    });
    co_return;
}

asio::awaitable<bool> TokenCache::has_entry() const {
    const std::lock_guard lock(entry_mutex_);
    co_return entry_.has_value();
}

}  // namespace ostrel::proxy
