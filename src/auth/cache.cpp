/*
 * Keeps one credential helper output in a JSON file, together with its expiry, gateway and
 * credential binding. store_entry writes it under a lock file after confirming that the
 * configuration has not changed since sign-in began. load_with_age returns it only when gateway
 * and binding still match and enough lifetime remains, and deletes an entry that is unreadable or
 * belongs elsewhere. Readers take no lock; a deletion takes it and compares the bytes again, so it
 * cannot remove an entry stored in the meantime.
 */
#include "auth/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <limits>
#include <utility>

#include <fmt/format.h>

#include "auth/identity.hpp"
#include "basedirs.hpp"
#include "config/trust.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::auth::cache {

namespace {

namespace fs = std::filesystem;

constexpr auto kTarget = "nimbrel_ostrel::auth::cache";
constexpr auto kChanged = "gateway or credentials changed during authentication; retry sign-in";

// Testing against max - b avoids the overflow itself. A huge ttl then gives the latest possible
// expiry instead of wrapping round to an early one.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::uint64_t saturating_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

std::expected<std::uint64_t, io::Error> unix_seconds(Clock::time_point now) {
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // A negative count would turn into a huge unsigned time in the cast below.
    if (seconds < 0) return std::unexpected(io::other("system clock is before the UNIX epoch"));
    return static_cast<std::uint64_t>(seconds);
}

// The file's bytes; none when it does not exist.
std::expected<std::optional<std::string>, io::Error> read_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        // A missing file is the normal state before the first sign-in, so it is kept apart from
        // real failures.
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(io::last_os_error());
    }
    const platform::Fd owned(fd);
    auto bytes = fsutil::read_from(owned.get());
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    return std::optional<std::string>(std::move(*bytes));
}

// Keeps the raw bytes beside the parse result, because discard needs them to recognise the file it
// was asked to delete.
struct Stored {
    std::string bytes;
    std::expected<CacheEntry, io::Error> entry;  // the Parse error when the bytes are no entry
};

// Has three outcomes: the outer error for a failed read, none for a missing file, and otherwise
// the bytes with either an entry or its parse error. Callers can so treat damaged content
// differently from a failing disk.
std::expected<std::optional<Stored>, io::Error> read_stored(const fs::path& path) {
    auto bytes = read_bytes(path);
    if (!bytes) {
        const auto& cause = bytes.error();
        return std::unexpected(cause.with_message(fmt::format("read {}: {}", path.string(), cause.text())));
    }
    if (!*bytes) return std::nullopt;
    std::expected<CacheEntry, json::Error> parsed =
        identifiers::is_valid_utf8(**bytes) ? json::read_text<CacheEntry>(**bytes)
                                            : std::unexpected(json::Error{"stream did not contain valid UTF-8"});
    Stored stored{std::move(**bytes), CacheEntry{}};
    if (parsed) {
        stored.entry = std::move(*parsed);
    } else {
        stored.entry = std::unexpected(io::error(
            io::ErrorKind::InvalidData,
            fmt::format("parse {}: {}; sign in again to replace it", path.string(), parsed.error().text())));
    }
    return std::optional<Stored>(std::move(stored));
}

// Holds the cache's lock file; closing the descriptor releases it. None when the folder is
// missing and `create` is off: then there is no file to guard either.
std::expected<std::optional<platform::Fd>, io::Error> lock(const fs::path& path, bool create) {
    const auto folder = path.parent_path();
    if (create) {
        std::error_code ec;
        // With `ec` the test does not throw; a failed test counts as no directory and leads to the
        // creation, whose error is then reported.
        if (!fs::is_directory(folder, ec)) {
            if (auto made = fsutil::create_private_dir_all(folder); !made) return std::unexpected(made.error());
        }
    }
    // The lock sits in a sibling file, "cache.json.lock", because the cache file itself can be
    // deleted: a lock on it would then guard a file no longer at that path.
    auto lock_path = path;
    lock_path += ".lock";
    // O_CLOEXEC keeps a started program from inheriting the descriptor and with it the lock.
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link.
    const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        if (errno == ENOENT && !create) return std::nullopt;
        const auto cause = io::last_os_error();
        return std::unexpected(cause.with_message(fmt::format("lock {}: {}", lock_path.string(), cause.text())));
    }
    platform::Fd owned(fd);
    // Blocks until the lock is free; a signal can interrupt the wait, which is then resumed. Each
    // call opens the file anew, so threads of one process exclude each other just as processes do.
    while (::flock(owned.get(), LOCK_EX) != 0) {
        if (errno != EINTR) {
            const auto cause = io::last_os_error();
            return std::unexpected(cause.with_message(fmt::format("lock {}: {}", lock_path.string(), cause.text())));
        }
    }
    return std::optional<platform::Fd>(std::move(owned));
}

// Deletes the file only while it still holds `judged`: an entry stored since it was read stays.
std::expected<void, io::Error> discard(const fs::path& path, const std::string& judged) {
    // The descriptor must live to the end of the function, so that comparing and deleting happen
    // under one lock.
    const auto held = TRY(lock(path, false));
    if (!held) return {};
    const auto now = TRY(read_bytes(path));
    // A file that has vanished reads as none, which also differs from `judged`, so there is
    // nothing left to do.
    if (now != judged) return {};
    return fsutil::remove_file_if_exists(path);
}

}  // namespace

void to_json(json::Value& out, const CacheEntry& entry) {
    out = json::Value::object();
    out["output"] = entry.output;
    out["expires_at"] = entry.expires_at;
    out["gateway"] = entry.gateway;
    // An absent binding is written as null, so the key is present in every stored entry.
    out["binding"] = entry.binding ? json::Value(*entry.binding) : json::Value();
}

std::expected<CacheEntry, json::Error> json_read(const json::Value& v, json::Tag<CacheEntry>) {
    const auto fields = TRY(json::Fields::open(v, "CacheEntry"));
    auto output = TRY(fields.required<HelperOutput>("output"));
    const auto expires_at = TRY(fields.required<std::uint64_t>("expires_at"));
    auto gateway = TRY(fields.required<std::string>("gateway"));
    auto binding = TRY(fields.optional<CredentialBinding>("binding"));
    return CacheEntry{std::move(output), expires_at, std::move(gateway), std::move(binding)};
}

std::expected<fs::path, io::Error> cache_path(const platform::Environment& env) {
    const auto folder = basedirs::cache_dir(env);
    if (!folder) return std::unexpected(io::other("credential cache path unresolvable"));
    return *folder / "cache.json";
}

// Returns the entry as stored, without looking at expiry, gateway or binding. Unlike load_with_age
// it reports unparsable content as an error and leaves the file in place.
std::expected<std::optional<CacheEntry>, io::Error> read(const platform::Environment& env) {
    const auto path = TRY(cache_path(env));
    auto stored = TRY(read_stored(path));
    if (!stored) return std::nullopt;
    if (!stored->entry) return std::unexpected(std::move(stored->entry.error()));
    return std::optional<CacheEntry>(std::move(*stored->entry));
}

std::expected<std::optional<Fresh>, io::Error> load_with_age(const config::Config& config, std::string_view gateway,
                                                             std::uint64_t min_remaining,
                                                             const platform::Environment& env, Clock::time_point now) {
    const auto path = TRY(cache_path(env));
    auto stored = TRY(read_stored(path));
    if (!stored) return std::nullopt;
    if (!stored->entry) {
        // Damaged content counts as no entry once it is deleted, so the caller can go on to a new
        // sign-in; a failed read or deletion is still returned as an error.
        LOG_WARN(kTarget, "discarding unreadable credential cache", {"error", stored->entry.error().text()});
        TRY(discard(path, stored->bytes));
        return std::nullopt;
    }
    const CacheEntry& entry = *stored->entry;
    // The identity is worked out afresh from the present configuration and environment, so an
    // entry obtained with other credentials is not handed out.
    const auto binding = TRY(credential_identity(config, env));
    if (entry.gateway != gateway || entry.binding != binding) {
        TRY(discard(path, stored->bytes));
        return std::nullopt;
    }
    const auto seconds = TRY(unix_seconds(now));
    // The remaining time must exceed min_remaining: with an expiry of 1000 and a minimum of 60,
    // the entry is refused at 940 and returned at 939. A refused entry stays on disk.
    if (entry.expires_at <= saturating_add(seconds, min_remaining)) return std::nullopt;
    // No issue time is stored, so it is derived from expiry and ttl: an expiry of 10000 and a ttl
    // of 3600 give 6400, hence an age of 600 at 7000. If the clock now stands before the issue
    // time, the age is 0. The min keeps the value within the signed range for the cast.
    const auto issued = saturating_sub(entry.expires_at, entry.output.ttl);
    const auto age = std::chrono::seconds(static_cast<std::chrono::seconds::rep>(
        std::min<std::uint64_t>(saturating_sub(seconds, issued), std::numeric_limits<std::int64_t>::max())));
    return std::optional<Fresh>(Fresh{entry.output, age});
}

// Drops the age but keeps all else of load_with_age, including the deletion of entries that do not
// match.
std::expected<std::optional<HelperOutput>, io::Error> load_fresh(const config::Config& config,
                                                                 std::string_view gateway,
                                                                 std::uint64_t min_remaining,
                                                                 const platform::Environment& env,
                                                                 Clock::time_point now) {
    auto fresh = TRY(load_with_age(config, gateway, min_remaining, env, now));
    if (!fresh) return std::nullopt;
    return std::optional<HelperOutput>(std::move(fresh->output));
}

// `binding_at_start` has to be taken before authentication begins. Comparing it with the identity
// computed here catches a change made while the sign-in was under way, and nothing is written in
// that case.
std::expected<void, io::Error> store_entry(const config::Config& config, std::string_view gateway,
                                           const HelperOutput& output, const CredentialBinding& binding_at_start,
                                           const platform::Environment& env, Clock::time_point now) {
    const auto binding = TRY(credential_identity(config, env));
    const auto canonical = config::trust::normalize_gateway_url(gateway);
    if (!canonical) return std::unexpected(io::other(canonical.error().text()));
    if (binding != binding_at_start || *canonical != binding_at_start.gateway)
        return std::unexpected(io::other(kChanged));
    const auto seconds = TRY(unix_seconds(now));
    // The gateway is stored in the caller's spelling, not the normalised one, because
    // load_with_age compares it as plain text. Loading with another spelling of the same address
    // therefore misses.
    const CacheEntry entry{output, saturating_add(seconds, output.ttl), std::string(gateway), binding_at_start};
    const auto path = TRY(cache_path(env));
    const auto text = json::Value(entry).dump();
    // Taken after the text is ready, so the lock is held only for the write; `held` releases it
    // when the function returns.
    const auto held = TRY(lock(path, true));
    return fsutil::write_private_file(path, text);
}

// Deletes without reading first, so content that no longer parses does not stop it.
std::expected<void, io::Error> clear(const platform::Environment& env) {
    const auto path = TRY(cache_path(env));
    return fsutil::remove_file_if_exists(path);
}

// Gives the gateway of an expired entry too, since read does not judge the expiry.
std::expected<std::optional<std::string>, io::Error> cached_summary(const platform::Environment& env) {
    auto entry = TRY(read(env));
    if (!entry) return std::nullopt;
    return std::optional<std::string>(std::move(entry->gateway));
}

}  // namespace ostrel::auth::cache
