// The user's gateway profile, live or cached: the authenticated fetch with its one stale-bearer
// retry, which also records the answer, and the per-gateway, per-user cache file
// "ostrel-profile.json" in the metadata folder, read without any network access. Also the
// identity claims a gateway token carries.
//
// The cache file is {"entries":[{"gateway":..,"user":..,"profile":{..}},..]}, compact, private,
// at most one entry per (gateway without trailing "/", user). Readers take no lock: a store
// replaces the whole file by one rename. Stores run their read, edit and write under the lock
// file "ostrel-profile.json.lock" beside it, so overlapping stores keep each other's entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>

#include "auth/chain.hpp"
#include "auth/credential.hpp"
#include "config/file.hpp"
#include "config/file_error.hpp"
#include "gateway/client.hpp"
#include "gateway/profile_fetch.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::profile {

using gateway::profile_fetch::OstrelProfileResponse;

// The claims read from a gateway token's payload; unknown claims are ignored.
struct JwtIdentity {
    std::optional<std::string> sub;
    std::optional<std::string> email;
    std::optional<std::string> tenant_id;
    std::int64_t exp = 0;  // UNIX seconds; 0 when absent
    friend bool operator==(const JwtIdentity&, const JwtIdentity&) = default;
};

// The second "."-separated part of `token` as URL-safe Base64 without padding, read as a JSON
// object of claims; nothing when any step fails. Signatures are not checked.
std::optional<JwtIdentity> decode_jwt_identity(std::string_view token);

struct Entry {
    std::string gateway;  // without trailing "/"
    std::string user;     // the token's `sub`
    OstrelProfileResponse profile;
    friend bool operator==(const Entry&, const Entry&) = default;
};

struct Cached {
    std::vector<Entry> entries;  // required
};

void to_json(json::Value& out, const Entry& entry);
void to_json(json::Value& out, const Cached& cached);
std::expected<Entry, json::Error> json_read(const json::Value& v, json::Tag<Entry>);
std::expected<Cached, json::Error> json_read(const json::Value& v, json::Tag<Cached>);

struct ProfileCacheError {
    // "read cached ostrel profile {path}: {source}"
    struct Io {
        std::filesystem::path path;
        io::Error source;
    };
    // "decode cached ostrel profile {path}: {source}"
    struct Json {
        std::filesystem::path path;
        json::Error source;
    };
    // The configuration error's own text.
    struct Config {
        config::ConfigFileError source;
    };
    std::variant<Io, Json, Config> kind;

    std::string text() const;
};

// The gateway text as a cache key: every trailing "/" removed.
std::string_view cache_key(std::string_view gateway);

// The metadata folder + "ostrel-profile.json"; none without a metadata folder.
std::optional<std::filesystem::path> profile_path(const platform::Environment& env = {});

// The entries of the file; empty when the file or the metadata folder is missing.
std::expected<std::vector<Entry>, ProfileCacheError> read_entries(const platform::Environment& env = {});

// The profile of the entry for (cache_key(gateway), user), else none.
std::expected<std::optional<OstrelProfileResponse>, ProfileCacheError> lookup(std::string_view gateway,
                                                                             std::string_view user,
                                                                             const platform::Environment& env = {});

// Replaces the entry for (cache_key(gateway), user), appending it last; other entries stay. A
// file that does not read is started afresh. Without a metadata folder: the I/O error
// "ostrel metadata directory unavailable".
std::expected<void, io::Error> store(std::string_view gateway, std::string_view user,
                                     const OstrelProfileResponse& profile, const platform::Environment& env = {});

// The `sub` of the cached gateway token when the credential cache holds one for `gateway`
// (exact text) bound to the credentials configured now; none otherwise, and for any read or
// identity error. The expiry is not checked and the file is never deleted.
std::optional<std::string> cached_user(const config::Config& config, std::string_view gateway,
                                       const platform::Environment& env = {});

// Without network: the configuration (its error is Config), the gateway in force, the cached
// user, then lookup. None when there is no cached user.
std::expected<std::optional<OstrelProfileResponse>, ProfileCacheError> cached_ostrel_profile(
    const platform::Environment& env = {});

// A fresh token from the credential chain for today's session id, stored in the credential
// cache; a chain failure is Credential.
boost::asio::awaitable<std::expected<HelperOutput, AccessError>> mint_for_profile(const config::Config& config,
                                                                                 const net::HttpClient& http,
                                                                                 platform::Environment env = {});

// A cached gateway token and how many whole seconds ago it was stored.
struct AgedBearer {
    std::string token;
    std::uint64_t age_secs = 0;
};

// What the authenticated fetch needs of the credential chain, failing with the caller's
// error type E.
template <class E>
struct BearerSource {
    // The cached token for the client's gateway with more than 30 seconds left; none on a miss.
    std::function<std::expected<std::optional<AgedBearer>, E>()> cached;
    // Clears the credential cache.
    std::function<std::expected<void, E>()> clear;
    // A freshly minted token, stored in the credential cache.
    std::function<boost::asio::awaitable<std::expected<std::string, E>>()> mint;
    // How a fetch failure is reported.
    std::function<E(gateway::GatewayError)> gateway_failure;
};

// Cached tokens older than this that the gateway refuses with a 401 are re-minted once.
inline constexpr std::uint64_t stale_bearer_secs = 120;

namespace detail {
// True for a 401 exactly on a cached bearer older than stale_bearer_secs; logs the INFO line.
bool retry_stale(const gateway::GatewayError& error, std::optional<std::uint64_t> age_secs);
// Stores `profile` under the bearer's `sub`; warns when there is none or the store fails.
void remember(std::string_view gateway, std::string_view bearer, const OstrelProfileResponse& profile,
              const platform::Environment& env);
}  // namespace detail

// The bearer (cached, else minted), fetch_ostrel_profile, one re-mint and re-fetch after a 401
// on a cached bearer older than stale_bearer_secs (the credential cache cleared first), and on
// success the profile stored under the client's base URL and the bearer's `sub`. Storing only
// warns on failure.
template <class E>
boost::asio::awaitable<std::expected<OstrelProfileResponse, E>> resolve_ostrel_profile(
    gateway::GatewayClient client, BearerSource<E> source, platform::Environment env = {}) {
    auto cached = source.cached();
    if (!cached) co_return std::unexpected(std::move(cached.error()));
    std::string bearer;
    std::optional<std::uint64_t> age;
    if (*cached) {
        bearer = std::move((*cached)->token);
        age = (*cached)->age_secs;
    } else {
        auto minted = co_await source.mint();
        if (!minted) co_return std::unexpected(std::move(minted.error()));
        bearer = std::move(*minted);
    }
    auto profile = co_await gateway::profile_fetch::fetch_ostrel_profile(client, bearer);
    if (!profile && detail::retry_stale(profile.error(), age)) {
        if (auto cleared = source.clear(); !cleared) co_return std::unexpected(std::move(cleared.error()));
        auto minted = co_await source.mint();
        if (!minted) co_return std::unexpected(std::move(minted.error()));
        bearer = std::move(*minted);
        profile = co_await gateway::profile_fetch::fetch_ostrel_profile(client, bearer);
    }
    if (!profile) co_return std::unexpected(source.gateway_failure(std::move(profile.error())));
    detail::remember(client.base_url, bearer, *profile, env);
    co_return std::move(*profile);
}

// resolve_ostrel_profile above, its bearer from the credential cache (a token for the client's
// base URL with more than 30 seconds left, exact text) or else mint_for_profile. The
// configuration that fails to load is Config, a credential cache failure Cache, a fetch
// failure Gateway.
boost::asio::awaitable<std::expected<OstrelProfileResponse, AccessError>> resolve_ostrel_profile(
    gateway::GatewayClient client, platform::Environment env = {});

}  // namespace ostrel::auth::profile

template <>
struct fmt::formatter<ostrel::auth::profile::ProfileCacheError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::auth::profile::ProfileCacheError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
