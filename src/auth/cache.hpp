// The credential cache: one private JSON file "cache.json" in the cache folder holding the
// last gateway token, its absolute expiry, the gateway it was minted for and the credential
// binding of the credentials that produced it. An entry is handed out only while its gateway
// and binding match the configuration and it has more than the asked lifetime left.
//
// Writers and the deletions of a judged entry take an exclusive flock on "cache.json.lock"
// beside it; a deletion re-reads the file under the lock and removes it only when it still
// holds the bytes that were judged, so an entry another process stored meanwhile survives.
// Plain readers take no lock: writes replace the file by rename.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "auth/credential.hpp"
#include "config/file.hpp"
#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::auth::cache {

using Clock = std::chrono::system_clock;

struct CacheEntry {
    HelperOutput output;
    std::uint64_t expires_at = 0;  // UNIX seconds
    std::string gateway;           // as the writer passed it, not canonical
    std::optional<CredentialBinding> binding;
    friend bool operator==(const CacheEntry&, const CacheEntry&) = default;
};

void to_json(json::Value& out, const CacheEntry& entry);
std::expected<CacheEntry, json::Error> json_read(const json::Value& v, json::Tag<CacheEntry>);

struct Fresh {
    HelperOutput output;
    std::chrono::seconds age;
};

// The cache folder + "cache.json"; "credential cache path unresolvable" without a cache folder.
std::expected<std::filesystem::path, io::Error> cache_path(const platform::Environment& env = {});

// The stored entry; none without a file. A read failure is "read {path}: {cause}" (the
// cause's kind), a file that is not an entry "parse {path}: {cause}; sign in again to
// replace it" (kind InvalidData).
std::expected<std::optional<CacheEntry>, io::Error> read(const platform::Environment& env = {});

// The entry's output and age when it is fresh (expires_at > now + min_remaining). An
// unreadable entry is logged (WARN "discarding unreadable credential cache") and deleted; one
// whose gateway (exact text) or binding no longer matches is deleted; a stale one is kept.
std::expected<std::optional<Fresh>, io::Error> load_with_age(const config::Config& config, std::string_view gateway,
                                                             std::uint64_t min_remaining,
                                                             const platform::Environment& env = {},
                                                             Clock::time_point now = Clock::now());
std::expected<std::optional<HelperOutput>, io::Error> load_fresh(const config::Config& config,
                                                                 std::string_view gateway,
                                                                 std::uint64_t min_remaining,
                                                                 const platform::Environment& env = {},
                                                                 Clock::time_point now = Clock::now());

// Stores `output` for `gateway`, bound to `binding_at_start`. Refuses with "gateway or
// credentials changed during authentication; retry sign-in" when the binding now, or the
// canonical form of `gateway`, no longer matches it.
std::expected<void, io::Error> store_entry(const config::Config& config, std::string_view gateway,
                                           const HelperOutput& output, const CredentialBinding& binding_at_start,
                                           const platform::Environment& env = {},
                                           Clock::time_point now = Clock::now());

// Deletes the file whatever it holds; a missing file is success.
std::expected<void, io::Error> clear(const platform::Environment& env = {});

// The stored entry's gateway; read errors are passed on, nothing is deleted.
std::expected<std::optional<std::string>, io::Error> cached_summary(const platform::Environment& env = {});

}  // namespace ostrel::auth::cache
