/*
 * Hands out gateway tokens: the cache is asked first, and a miss goes on to run_providers, which
 * fixes the credential binding and then leads or joins a run. The leader's run_once asks the
 * providers in order and stores the token before returning it; a failed store ends the run. Runs
 * are shared through a process-wide map of flights, each with its own mutex. The map's mutex and a
 * flight's are not held together, and neither is held across a co_await.
 */
#include "auth/chain.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "auth/cache.hpp"
#include "auth/identity.hpp"
#include "auth/providers/pat.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "identifiers/text.hpp"

namespace ostrel::auth {

namespace {

namespace asio = boost::asio;
using Outcome = std::expected<HelperOutput, ChainError>;
using GatewayKind = gateway::GatewayError::Kind;

// Seconds of life a cached token needs in the getters that take no limit from the caller. The
// cache compares strictly, so a token with exactly 30 seconds left is a miss and one with 31 is a
// hit.
constexpr std::uint64_t kMinRemaining = 30;

std::string show(const ChainError::Cache& e) { return fmt::format("credential cache: {}", e.source.text()); }
std::string show(const ChainError::NoneSucceeded&) { return "no credential source succeeded"; }
std::string show(const ChainError::Providers& e) {
    return fmt::format("credential providers failed: {}", fmt::join(e.failures, "; "));
}

std::string show(const AccessError::Gateway& e) { return e.source.text(); }
std::string show(const AccessError::Credential& e) {
    return fmt::format("sign in to fetch the ostrel profile: {}", e.source.text());
}
std::string show(const AccessError::Cache& e) { return fmt::format("credential cache: {}", e.source.text()); }
std::string show(const AccessError::Config& e) { return e.source.text(); }

ChainError cache_error(io::Error source) { return ChainError{ChainError::Cache{std::move(source)}}; }

// One run of the providers for credentials whose identity was `binding` when it began.
asio::awaitable<Outcome> run_once(const config::Config& config, std::string session_id, const net::HttpClient& http,
                                  bool store, CredentialBinding binding, platform::Environment env) {
    const auto providers = build_providers(config, env);
    std::vector<std::string> failures;
    // Stays true until one failure is not a credential failure: a 401 from one provider and a
    // gateway error that is_unauthorized rejects from the next end as false.
    bool terminal = true;
    for (const auto& provider : providers) {
        auto fetched = co_await provider->fetch(session_id, http);
        if (fetched) {
            if (store) {
                // The text as resolved is stored, not the canonical binding.gateway, because the
                // cache compares the gateway by exact text and cached_bearer looks it up with this
                // same function.
                const auto gateway = config::profile::resolve_gateway(config.gateway_url);
                if (!gateway) co_return std::unexpected(cache_error(io::other(gateway.error().text())));
                auto stored = cache::store_entry(config, *gateway, *fetched, binding, env);
                if (!stored) co_return std::unexpected(cache_error(std::move(stored.error())));
            }
            co_return std::move(*fetched);
        }
        // Other kinds of error leave no trace in failures, so a run in which no provider reported
        // Failed ends as NoneSucceeded rather than as Providers with an empty list.
        const auto* failed = std::get_if<providers::ProviderFailure::Failed>(&fetched.error().kind);
        if (!failed) continue;
        failures.push_back(fetched.error().text());
        if (!is_auth_failure(failed->source)) terminal = false;
    }
    if (failures.empty()) co_return std::unexpected(ChainError{ChainError::NoneSucceeded{}});
    co_return std::unexpected(ChainError{ChainError::Providers{std::move(failures), terminal}});
}

// Runs in flight, keyed by gateway, binding digest, session id and store flag.
using Channel = asio::experimental::concurrent_channel<void(boost::system::error_code, Outcome)>;

struct Flight {
    std::mutex mutex;
    std::optional<Outcome> outcome;
    std::vector<std::shared_ptr<Channel>> waiters;
};

struct Flights {
    std::mutex mutex;
    std::map<std::string, std::shared_ptr<Flight>> running;
};

Flights& flights() {
    static Flights instance;
    return instance;
}

// Held by the runner: hands the outcome to every waiter, or, when the runner is abandoned
// or cancelled before it has one, closes their channels so that they run the providers
// themselves.
class FlightLead {
public:
    FlightLead(std::string key, std::shared_ptr<Flight> flight) : key_(std::move(key)), flight_(std::move(flight)) {}
    FlightLead(const FlightLead&) = delete;
    FlightLead& operator=(const FlightLead&) = delete;
    ~FlightLead() { finish(std::nullopt); }

    void finish(std::optional<Outcome> outcome) {
        // The destructor calls finish again after a normal end. Without this check the second call
        // would erase the key, which by then may belong to a newer flight.
        if (done_) return;
        done_ = true;
        {
            const std::lock_guard lock(flights().mutex);
            // Erased before the waiters wake, so that one whose channel was closed no longer finds
            // this flight under the key and can start a new run.
            flights().running.erase(key_);
        }
        std::vector<std::shared_ptr<Channel>> waiters;
        {
            const std::lock_guard lock(flight_->mutex);
            flight_->outcome = outcome;
            waiters.swap(flight_->waiters);
        }
        for (const auto& waiter : waiters) {
            // Each channel has room for one message, so the send succeeds even when the waiter has
            // not begun to receive.
            if (outcome) waiter->try_send(boost::system::error_code{}, *outcome);
            else waiter->close();
        }
    }

private:
    std::string key_;
    std::shared_ptr<Flight> flight_;
    bool done_ = false;
};

}  // namespace

std::string ChainError::text() const {
    return std::visit([](const auto& e) { return show(e); }, kind);
}

std::string AccessError::text() const {
    return std::visit([](const auto& e) { return show(e); }, kind);
}

std::string SessionBearerError::text() const {
    return std::visit([](const auto& e) { return e.text(); }, kind);
}

std::vector<std::unique_ptr<providers::CredentialProvider>> build_providers(const config::Config& config,
                                                                            const platform::Environment& env) {
    const auto listed = providers::registrations();
    std::vector<const providers::ProviderRegistration*> ordered;
    // The pointers refer to the elements of listed, which therefore has to stay unchanged until
    // the factories have run.
    for (const auto& registration : listed) ordered.push_back(&registration);
    std::ranges::stable_sort(ordered, std::ranges::greater{}, &providers::ProviderRegistration::priority);
    std::vector<std::unique_ptr<providers::CredentialProvider>> built;
    for (const auto* registration : ordered) built.push_back(registration->factory(config, env));
    return built;
}

bool credential_configured(const config::Config& config, const platform::Environment& env) {
    if (const auto pat = env.get(brand::env_var("PAT")); pat && identifiers::is_valid_utf8(*pat)) return true;
    if (const auto file = providers::pat::configured_pat_file(config, env)) {
        std::error_code ec;
        if (std::filesystem::exists(*file, ec)) return true;
    }
    return config.session && config.session->enabled.value_or(false);
}

bool is_auth_failure(const providers::ProviderError& error) {
    const auto* gateway = std::get_if<providers::ProviderError::Gateway>(&error.kind);
    if (!gateway) return true;
    switch (gateway->source.kind()) {
        case GatewayKind::PubkeyDecode:
        case GatewayKind::PubkeyMissing:
        case GatewayKind::ManifestDecode:
        case GatewayKind::ManifestEnvelopeShape:
        case GatewayKind::UnsafePath:
        case GatewayKind::WhoamiDecode:
        case GatewayKind::ProfileDecode:
        case GatewayKind::AuthDecode:
        case GatewayKind::Serialize: return true;
        default: return gateway::errors::is_unauthorized(gateway->source);
    }
}

asio::awaitable<Outcome> run_providers(const config::Config& config, std::string session_id,
                                       const net::HttpClient& http, bool store, platform::Environment env) {
    // Asked first because credential_identity reports the lack of any source as an error, which
    // would reach the caller as Cache instead of NoneSucceeded.
    if (!credential_configured(config, env)) co_return std::unexpected(ChainError{ChainError::NoneSucceeded{}});
    // Taken once, before any wait. store_entry compares it with the binding in force when the
    // token arrives, so credentials changed during the run fail the store.
    auto binding = credential_identity(config, env);
    if (!binding) co_return std::unexpected(cache_error(std::move(binding.error())));

    // The store flag is part of the key, so a caller that needs the token stored cannot join a run
    // that will not store it.
    const auto key = fmt::format("{}\n{}\n{}\n{}", binding->gateway, binding->digest, session_id, store);
    for (;;) {
        std::shared_ptr<Flight> flight;
        bool lead = false;
        {
            const std::lock_guard lock(flights().mutex);
            // operator[] adds a null pointer for an unknown key; whoever finds it null fills it
            // and leads. The reference into the map is used only under the lock, and flight keeps
            // its own share.
            auto& slot = flights().running[key];
            if (!slot) {
                slot = std::make_shared<Flight>();
                lead = true;
            }
            flight = slot;
        }
        if (lead) {
            // Built before the first wait of the run, so that an exception or a destroyed frame
            // still removes the key and releases the waiters.
            FlightLead lead_guard(key, flight);
            auto outcome = co_await run_once(config, session_id, http, store, *binding, env);
            // A run cancelled on the way (its caller's time limit passed) failed for that caller
            // alone: the waiters run the providers themselves.
            const auto cancelled = (co_await asio::this_coro::cancellation_state).cancelled();
            lead_guard.finish(cancelled == asio::cancellation_type::none ? std::optional(outcome) : std::nullopt);
            co_return outcome;
        }
        // One channel per waiter, since a message is taken by a single receiver.
        auto waiter = std::make_shared<Channel>(co_await asio::this_coro::executor, 1);
        {
            const std::lock_guard lock(flight->mutex);
            // The run can end between the two locks. finish has then already emptied the waiter
            // list, so the outcome is read here instead of awaiting a message.
            if (flight->outcome) co_return *flight->outcome;
            flight->waiters.push_back(waiter);
        }
        // An error here, such as a closed channel, leads to another turn: of three waiters
        // released together, the first to reach the map leads, and the others join it if it is
        // still running.
        auto [ec, outcome] = co_await waiter->async_receive(asio::as_tuple(asio::use_awaitable));
        if (!ec) co_return std::move(outcome);
    }
}

asio::awaitable<Outcome> mint_bearer(const config::Config& config, std::string session_id,
                                     const net::HttpClient& http, platform::Environment env) {
    co_return co_await run_providers(config, std::move(session_id), http, true, std::move(env));
}

std::expected<std::optional<HelperOutput>, io::Error> cached_bearer(const config::Config& config,
                                                                    std::uint64_t min_remaining,
                                                                    const std::optional<std::string>& expected_session,
                                                                    const platform::Environment& env) {
    const auto gateway = config::profile::resolve_gateway(config.gateway_url);
    if (!gateway) return std::unexpected(io::other(gateway.error().text()));
    auto cached = TRY(cache::load_fresh(config, *gateway, min_remaining, env));
    if (!cached || !expected_session) return cached;
    // The lookup is by exact lower-case name. An entry without the header, or of another session,
    // is reported as a miss and stays in the cache.
    const auto header = cached->headers.find("x-session-id");
    if (header == cached->headers.end() || header->second != *expected_session) return std::nullopt;
    return cached;
}

// The variable cached holds an error, an empty optional for a miss, or a token, hence the two
// dereferences. session_id matters only on a miss: a cached token is returned whatever session it
// was minted for.
asio::awaitable<Outcome> bearer_token(const config::Config& config, std::string session_id,
                                      const net::HttpClient& http, platform::Environment env) {
    auto cached = cached_bearer(config, kMinRemaining, std::nullopt, env);
    if (!cached) co_return std::unexpected(cache_error(std::move(cached.error())));
    if (*cached) co_return std::move(**cached);
    co_return co_await run_providers(config, std::move(session_id), http, true, std::move(env));
}

asio::awaitable<Outcome> bearer_token_or_mint(const config::Config& config, std::string session_id,
                                              const net::HttpClient& http, platform::Environment env) {
    auto cached = cached_bearer(config, kMinRemaining, std::nullopt, env);
    if (!cached) co_return std::unexpected(cache_error(std::move(cached.error())));
    if (*cached) co_return std::move(**cached);
    co_return co_await mint_bearer(config, std::move(session_id), http, std::move(env));
}

asio::awaitable<std::expected<HelperOutput, SessionBearerError>> bearer_for_session(std::string session_id,
                                                                                   std::uint64_t min_remaining,
                                                                                   const net::HttpClient& http,
                                                                                   platform::Environment env) {
    // Kept in this coroutine's frame, because the run below holds a reference to it across its
    // waits.
    const auto config = config::Config::load(env);
    if (!config) co_return std::unexpected(SessionBearerError{config.error()});
    auto cached = cached_bearer(*config, min_remaining, session_id, env);
    if (!cached) co_return std::unexpected(SessionBearerError{cache_error(std::move(cached.error()))});
    if (*cached) co_return std::move(**cached);
    auto minted = co_await mint_bearer(*config, std::move(session_id), http, std::move(env));
    if (!minted) co_return std::unexpected(SessionBearerError{std::move(minted.error())});
    co_return std::move(*minted);
}

}  // namespace ostrel::auth
