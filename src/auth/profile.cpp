/*
 * Keeps a JSON cache of profiles and runs the fetch that fills it. Online, resolve_ostrel_profile
 * ties the credential cache and the minting chain into a BearerSource; the template of the same
 * name does the fetch and the one retry, then calls remember, which ends in store. Offline,
 * cached_ostrel_profile works out the user from the cached credential and ends in lookup. The two
 * paths meet only in the cache file. Both take the user from the `sub` claim of a bearer, so a
 * profile is found again only under the same subject and gateway.
 */
#include "auth/profile.hpp"

#include <fmt/std.h>

#include "auth/cache.hpp"
#include "auth/identity.hpp"
#include "base64.hpp"
#include "basedirs.hpp"
#include "config/profile.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "obs/event.hpp"

namespace ostrel::auth::profile {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view file_name = "ostrel-profile.json";
constexpr std::string_view target = "nimbrel_ostrel::auth::profile";

// An absent claim is fine, but an error from any one of them fails the whole read, so
// decode_jwt_identity yields nothing instead of a partial identity.
std::expected<JwtIdentity, json::Error> read_identity(const json::Value& v) {
    const auto fields = TRY(json::Fields::open(v, "JwtIdentity"));
    auto sub = TRY(fields.optional<std::string>("sub"));
    auto email = TRY(fields.optional<std::string>("email"));
    auto tenant_id = TRY(fields.optional<std::string>("tenant_id"));
    const auto exp = TRY(fields.optional<std::int64_t>("exp"));
    return JwtIdentity{std::move(sub), std::move(email), std::move(tenant_id), exp.value_or(0)};
}

// A missing file is an empty list, so a first run is no error. Io and Json stay apart and carry
// the path; lookup passes them on, while store treats both as an empty list.
std::expected<std::vector<Entry>, ProfileCacheError> read_file(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(ProfileCacheError{ProfileCacheError::Io{path, std::move(text.error())}});
    if (!*text) return std::vector<Entry>{};
    auto cached = json::read_text<Cached>(**text);
    if (!cached) return std::unexpected(ProfileCacheError{ProfileCacheError::Json{path, std::move(cached.error())}});
    return std::move(cached->entries);
}

}  // namespace

std::optional<JwtIdentity> decode_jwt_identity(std::string_view token) {
    const auto first = token.find('.');
    if (first == std::string_view::npos) return std::nullopt;
    auto payload = token.substr(first + 1);
    // For "aaa.bbb.ccc" the payload is "bbb". With a single dot find gives npos and substr keeps
    // the whole rest, so "aaa.bbb" yields "bbb" too: the third part is not required.
    payload = payload.substr(0, payload.find('.'));
    const auto bytes = base64::decode_url_safe_unpadded(payload);
    if (!bytes) return std::nullopt;
    const auto value = json::parse(*bytes);
    if (!value) return std::nullopt;
    auto identity = read_identity(*value);
    if (!identity) return std::nullopt;
    return std::move(*identity);
}

void to_json(json::Value& out, const Entry& entry) {
    out = json::Value::object();
    out["gateway"] = entry.gateway;
    out["user"] = entry.user;
    to_json(out["profile"], entry.profile);
}

void to_json(json::Value& out, const Cached& cached) {
    out = json::Value::object();
    // The array is assigned before the loop so that the key exists even with no entries; json_read
    // requires it.
    auto& entries = out["entries"] = json::Value::array();
    for (const auto& entry : cached.entries) to_json(entries.emplace_back(), entry);
}

std::expected<Entry, json::Error> json_read(const json::Value& v, json::Tag<Entry>) {
    const auto fields = TRY(json::Fields::open(v, "Entry"));
    auto gateway = TRY(fields.required<std::string>("gateway"));
    auto user = TRY(fields.required<std::string>("user"));
    auto profile = TRY(fields.required<OstrelProfileResponse>("profile"));
    return Entry{std::move(gateway), std::move(user), std::move(profile)};
}

std::expected<Cached, json::Error> json_read(const json::Value& v, json::Tag<Cached>) {
    const auto fields = TRY(json::Fields::open(v, "Cached"));
    auto entries = TRY(fields.required<std::vector<Entry>>("entries"));
    return Cached{std::move(entries)};
}

// After the two tests miss, only Config is left for std::get. A new alternative needs its own test
// before that last line, or std::get would throw.
std::string ProfileCacheError::text() const {
    if (const auto* io = std::get_if<Io>(&kind))
        return fmt::format("read cached ostrel profile {}: {}", io->path.string(), io->source.text());
    if (const auto* json = std::get_if<Json>(&kind))
        return fmt::format("decode cached ostrel profile {}: {}", json->path.string(), json->source.text());
    return std::get<Config>(kind).source.text();
}

// Only narrows the view, so the result points into the caller's text and must not outlive it.
// "host/a//" becomes "host/a", and a text of slashes alone becomes empty. Letter case and
// everything else stay as given.
std::string_view cache_key(std::string_view gateway) {
    while (gateway.ends_with('/')) gateway.remove_suffix(1);
    return gateway;
}

std::optional<fs::path> profile_path(const platform::Environment& env) {
    auto metadata = basedirs::metadata_dir(env);
    if (!metadata) return std::nullopt;
    return *metadata / file_name;
}

// No metadata folder reads as an empty cache here, whereas store reports it as an error.
std::expected<std::vector<Entry>, ProfileCacheError> read_entries(const platform::Environment& env) {
    const auto path = profile_path(env);
    if (!path) return std::vector<Entry>{};
    return read_file(*path);
}

// The stored gateways went through the same cache_key in store, so plain equality is enough. The
// first match wins, which is exact because store leaves one entry per pair.
std::expected<std::optional<OstrelProfileResponse>, ProfileCacheError> lookup(std::string_view gateway,
                                                                             std::string_view user,
                                                                             const platform::Environment& env) {
    const auto key = cache_key(gateway);
    auto entries = TRY(read_entries(env));
    for (auto& entry : entries) {
        // Moving the profile out is harmless: `entries` is this call's own copy of the file's
        // content.
        if (entry.gateway == key && entry.user == user) return std::optional<OstrelProfileResponse>{std::move(entry.profile)};
    }
    return std::optional<OstrelProfileResponse>{};
}

std::expected<void, io::Error> store(std::string_view gateway, std::string_view user,
                                     const OstrelProfileResponse& profile, const platform::Environment& env) {
    const auto path = profile_path(env);
    if (!path) return std::unexpected(io::other("ostrel metadata directory unavailable"));
    std::error_code ec;
    // The folder has to exist before the lock file can be created in it. A folder that is already
    // there sets no error.
    fs::create_directories(path->parent_path(), ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));

    auto lock_path = *path;
    // += appends to the file name itself, where /= would add a path component.
    lock_path += ".lock";
    // Taken before the read and kept in a named variable until the function returns. With the read
    // above this line, two stores could start from the same list and the later write would lose
    // the earlier one's entry.
    const auto lock = TRY(fsutil::hold_lock_file(lock_path));

    const auto key = cache_key(gateway);
    // value_or drops the error, Io as well as Json. The write below then leaves this one entry
    // alone in the file, and the other profiles come back as they are fetched again.
    Cached cached{read_file(*path).value_or(std::vector<Entry>{})};
    // Erasing before appending keeps the pair unique: with entries A, B, C, a store for A leaves
    // B, C, A.
    std::erase_if(cached.entries, [&](const Entry& entry) { return entry.gateway == key && entry.user == user; });
    cached.entries.push_back(Entry{std::string(key), std::string(user), profile});
    json::Value value;
    to_json(value, cached);
    return fsutil::write_private_file(*path, value.dump());
}

std::optional<std::string> cached_user(const config::Config& config, std::string_view gateway,
                                       const platform::Environment& env) {
    // The outer test covers a failed read and the inner one an empty cache; both mean that no user
    // is known.
    const auto entry = cache::read(env);
    if (!entry || !*entry) return std::nullopt;
    // The gateway is compared as it stands, with no slashes removed, unlike in lookup. An entry
    // without a binding cannot be tied to any credentials, so it counts as a miss.
    if ((*entry)->gateway != gateway || !(*entry)->binding) return std::nullopt;
    const auto binding = credential_identity(config, env);
    // Once the configured credentials change, the token of the earlier ones no longer names the
    // user, so the profile cached for that user is not returned under the new set-up.
    if (!binding || *binding != *(*entry)->binding) return std::nullopt;
    auto identity = decode_jwt_identity((*entry)->output.token);
    if (!identity) return std::nullopt;
    return std::move(identity->sub);
}

// A configuration or gateway failure is an error, while a missing user is an empty success, so
// callers can tell a broken set-up from a cache with nothing to offer.
std::expected<std::optional<OstrelProfileResponse>, ProfileCacheError> cached_ostrel_profile(
    const platform::Environment& env) {
    const auto config = config::Config::load(env);
    if (!config) return std::unexpected(ProfileCacheError{ProfileCacheError::Config{config.error()}});
    const auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return std::unexpected(ProfileCacheError{ProfileCacheError::Config{gateway.error()}});
    const auto user = cached_user(*config, *gateway, env);
    if (!user) return std::optional<OstrelProfileResponse>{};
    return lookup(*gateway, *user, env);
}

// `config` and `http` are references held across the suspension, so the caller must keep both
// alive until the awaitable finishes; `env` is the coroutine's own copy.
boost::asio::awaitable<std::expected<HelperOutput, AccessError>> mint_for_profile(const config::Config& config,
                                                                                 const net::HttpClient& http,
                                                                                 platform::Environment env) {
    auto minted = co_await mint_bearer(config, session_id(config, env), http, env);
    if (!minted) co_return std::unexpected(AccessError{AccessError::Credential{std::move(minted.error())}});
    co_return std::move(*minted);
}

namespace {

// Reduces the minted output to its token, the shape BearerSource::mint asks for; the other fields
// are dropped.
boost::asio::awaitable<std::expected<std::string, AccessError>> minted_token(const config::Config& config,
                                                                            const net::HttpClient& http,
                                                                            platform::Environment env) {
    auto minted = co_await mint_for_profile(config, http, std::move(env));
    if (!minted) co_return std::unexpected(std::move(minted.error()));
    co_return std::move(minted->token);
}

}  // namespace

boost::asio::awaitable<std::expected<OstrelProfileResponse, AccessError>> resolve_ostrel_profile(
    gateway::GatewayClient client, platform::Environment env) {
    const auto config = config::Config::load(env);
    if (!config) co_return std::unexpected(AccessError{AccessError::Config{config.error()}});
    const auto& loaded = *config;
    // The lambdas capture `loaded`, `client` and `env` by reference. That holds because this
    // coroutine's frame lives until the co_await at the end has finished.
    BearerSource<AccessError> source{
        .cached =
            [&]() -> std::expected<std::optional<AgedBearer>, AccessError> {
                auto fresh = cache::load_with_age(loaded, client.base_url, 30, env);
                if (!fresh) return std::unexpected(AccessError{AccessError::Cache{std::move(fresh.error())}});
                if (!*fresh) return std::optional<AgedBearer>{};
                return AgedBearer{std::move((*fresh)->output.token), static_cast<std::uint64_t>((*fresh)->age.count())};
            },
        .clear =
            [&]() -> std::expected<void, AccessError> {
                // Runs between the refusal and the second mint, so the refused bearer is gone even
                // when that mint fails.
                if (auto cleared = cache::clear(env); !cleared)
                    return std::unexpected(AccessError{AccessError::Cache{std::move(cleared.error())}});
                return {};
            },
        .mint = [&] { return minted_token(loaded, client.http, env); },
        .gateway_failure = [](gateway::GatewayError error) { return AccessError{AccessError::Gateway{std::move(error)}}; },
    };
    // `client` and `env` are passed as copies because the lambdas in `source` still read the
    // originals; moving them here would leave the lambdas with emptied objects.
    co_return co_await resolve_ostrel_profile(client, std::move(source), env);
}

namespace detail {

// At an age of 120 seconds a 401 is final, at 121 it is retried. A bearer minted in the same run
// has no age, so its refusal goes straight to the caller.
bool retry_stale(const gateway::GatewayError& error, std::optional<std::uint64_t> age_secs) {
    const auto* rejected = error.rejection();
    if (!rejected || rejected->status != 401 || !age_secs || *age_secs <= stale_bearer_secs) return false;
    LOG_INFO("nimbrel_ostrel::gateway::profile_fetch",
             "gateway refused a stale bearer for the ostrel profile; re-minting once", {"age_secs", *age_secs});
    return true;
}

// Returns nothing on purpose: the profile has already been fetched, so trouble with caching it
// must not fail the call. The caller passes the bearer that worked, which after a retry is the
// second one.
void remember(std::string_view gateway, std::string_view bearer, const OstrelProfileResponse& profile,
              const platform::Environment& env) {
    const auto identity = decode_jwt_identity(bearer);
    // Without a `sub` there is no user to file the entry under, and cached_user could not lead
    // back to it.
    if (!identity || !identity->sub) {
        LOG_WARN(target, "the bearer names no user; the ostrel profile is not cached");
        return;
    }
    if (auto stored = store(gateway, *identity->sub, profile, env); !stored)
        LOG_WARN(target, "could not cache the ostrel profile", {"error", stored.error().text()});
}

}  // namespace detail

}  // namespace ostrel::auth::profile
