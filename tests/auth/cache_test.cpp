/*
 * Tests the on-disk credential cache: what is written, when an entry still counts as fresh, and
 * which entries are deleted, kept or refused. An entry is tied to a gateway and to a digest of the
 * credentials, its binding, and both are checked on storing and on loading. Times are passed in,
 * so expiry is tested without waiting. The fixture makes a temporary home with a PAT and takes the
 * binding from it once; tests then change the PAT, the gateway text or the file and look at the
 * result. One test takes the lock file itself to force a race between a load and another writer.
 */
#include "auth/cache.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>
#include <thread>

#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "auth/identity.hpp"
#include "support/log_capture.hpp"
#include "support/proc_locks.hpp"

namespace ostrel::auth::cache {
namespace {

using namespace std::chrono_literals;
using testing::CredentialHome;
using testing::LogCapture;

constexpr auto kGateway = "https://gw.example";
// A fixed moment, 1,700,000,000 seconds after the epoch. With the fixture's ttl of 3600 an entry
// stored then expires at 1,700,003,600, the number the tests below write out.
const Clock::time_point kT = Clock::time_point(1'700'000'000s);

class CacheTest : public ::testing::Test {
protected:
    // The PAT file has to exist before credential_identity() is called, as the binding is derived
    // from its content.
    void SetUp() override {
        home.write_pat("ostrel_pat_one\n");
        config = home.config(kGateway, "~/pat.txt", false);
        env = home.env();
        binding = *credential_identity(config, env);
    }

    // Passes the binding taken in SetUp, not a new one. A test that changes the PAT first
    // therefore stores with an outdated binding.
    std::expected<void, io::Error> store(const HelperOutput& output, Clock::time_point at = kT) {
        return store_entry(config, kGateway, output, binding, env, at);
    }

    CredentialHome home;
    config::Config config;
    platform::Environment env;
    CredentialBinding binding;
    HelperOutput output{"gw-token", 3600, {{"x-session-id", "sess_a"}}};
};

TEST_F(CacheTest, WritesOneCompactEntry) {
    ASSERT_TRUE(store(output));
    // The exact text pins field order and the absence of spaces. Doubled braces are fmt's escape
    // for single ones.
    const auto expected = fmt::format(
        R"({{"output":{{"token":"gw-token","ttl":3600,"headers":{{"x-session-id":"sess_a"}}}},"expires_at":{},)"
        R"("gateway":"https://gw.example","binding":{{"gateway":"https://gw.example","digest":"{}"}}}})",
        1'700'003'600, binding.digest);
    EXPECT_EQ(testing::read_file(home.cache_file()), expected);
    // The file holds a token, so its owner alone may read or write it.
    EXPECT_EQ(std::filesystem::status(home.cache_file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    EXPECT_EQ(cached_summary(env).value(), std::optional<std::string>(kGateway));
}

TEST_F(CacheTest, FreshWithThirtySecondMarginAndStaleKept) {
    ASSERT_TRUE(store(output));
    // At 3569 s the entry has 31 s left, more than the margin of 30, and is fresh. At 3570 s,
    // further down, exactly 30 are left and it is not.
    const auto fresh = load_with_age(config, kGateway, 30, env, kT + 3569s);
    ASSERT_TRUE(fresh && *fresh);
    EXPECT_EQ((*fresh)->output, output);
    EXPECT_EQ(load_with_age(config, kGateway, 30, env, kT + 100s).value()->age, 100s);
    const auto stale = load_fresh(config, kGateway, 30, env, kT + 3570s);
    // A stale entry is an empty result and not an error, and its file stays in place.
    ASSERT_TRUE(stale);
    EXPECT_FALSE(*stale);
    EXPECT_TRUE(std::filesystem::exists(home.cache_file()));
}

TEST_F(CacheTest, ExpiryNearTheLimitSaturates) {
    HelperOutput forever = output;
    // Adding this ttl to the current time would overflow. A wrapped sum could lie in the past and
    // make the entry look expired at once.
    forever.ttl = std::numeric_limits<std::uint64_t>::max();
    ASSERT_TRUE(store(forever));
    const auto loaded = load_fresh(config, kGateway, 30, env, kT);
    ASSERT_TRUE(loaded && *loaded);
    // The other extreme: with the largest margin even this entry is not fresh, and the arithmetic
    // must not wrap there either.
    EXPECT_EQ(load_fresh(config, kGateway, std::numeric_limits<std::uint64_t>::max(), env, kT).value(), std::nullopt);
}

TEST_F(CacheTest, ForeignEntriesAreDeleted) {
    struct Case {
        std::string name;
        std::function<void()> change;  // what differs from the stored entry
        std::string gateway = kGateway;
    };
    // In the first case the two texts name the same gateway, yet the entry is dropped: loading
    // compares the gateway text as written.
    const std::vector<Case> cases = {
        {"gateway text differs by a slash", [] {}, std::string(kGateway) + "/"},
        {"another PAT", [this] { home.write_pat("ostrel_pat_two"); }},
        {"binding missing",
         [this] {
             // Rewrites the stored entry without its binding, leaving the rest valid, so the
             // missing binding is the sole reason to reject it.
             auto entry = *read(env).value();
             entry.binding.reset();
             testing::write_file(home.cache_file(), json::Value(entry).dump());
         }},
    };
    for (const auto& c : cases) {
        // Puts back the PAT an earlier case replaced; otherwise store() would refuse the old
        // binding.
        home.write_pat("ostrel_pat_one");
        ASSERT_TRUE(store(output)) << c.name;
        c.change();
        const auto loaded = load_fresh(config, c.gateway, 30, env, kT);
        ASSERT_TRUE(loaded) << c.name << ": " << loaded.error().text();
        EXPECT_FALSE(*loaded) << c.name;
        EXPECT_FALSE(std::filesystem::exists(home.cache_file())) << c.name;
    }
}

TEST_F(CacheTest, UnreadableFileIsDiscardedWithAWarning) {
    // Valid JSON without the fields, text that is not JSON, and bytes that are not UTF-8.
    for (const std::string text : {"{}", "not json", "\xff\xfe"}) {
        testing::write_file(home.cache_file(), text);
        // read() reports the damage and leaves the file there. load_fresh() below finds the same
        // damage, logs it, deletes the file and returns empty.
        const auto parsed = read(env);
        ASSERT_FALSE(parsed);
        EXPECT_EQ(parsed.error().kind, io::ErrorKind::InvalidData);
        EXPECT_TRUE(parsed.error().text().starts_with("parse " + home.cache_file().string() + ": "));
        EXPECT_TRUE(parsed.error().text().ends_with("; sign in again to replace it"));

        const LogCapture capture;
        const auto loaded = load_fresh(config, kGateway, 30, env, kT);
        ASSERT_TRUE(loaded) << loaded.error().text();
        EXPECT_FALSE(*loaded);
        EXPECT_FALSE(std::filesystem::exists(home.cache_file()));
        const auto warned = capture.with_message("discarding unreadable credential cache");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].level, obs::Level::Warn);
        EXPECT_EQ(warned[0].field("error"), parsed.error().text());
    }
}

TEST_F(CacheTest, ReadFailureIsReturnedAndNothingIsDeleted) {
    // A directory in place of the file makes the read itself fail. That says nothing about the
    // content, so unlike a damaged file it must not lead to deletion.
    std::filesystem::create_directories(home.cache_file());
    const auto loaded = load_fresh(config, kGateway, 30, env, kT);
    ASSERT_FALSE(loaded);
    EXPECT_NE(loaded.error().kind, io::ErrorKind::InvalidData);
    EXPECT_TRUE(loaded.error().text().starts_with("read " + home.cache_file().string() + ": "));
    EXPECT_TRUE(std::filesystem::is_directory(home.cache_file()));
}

TEST_F(CacheTest, StoreRefusesWhenCredentialsOrGatewayMoved) {
    // The PAT changes after the binding was taken, as if the user had replaced it while signing
    // in.
    home.write_pat("ostrel_pat_two");
    const auto moved = store(output);
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().text(), "gateway or credentials changed during authentication; retry sign-in");
    home.write_pat("ostrel_pat_one");
    const auto other_gateway = store_entry(config, "https://other.example", output, binding, env, kT);
    ASSERT_FALSE(other_gateway);
    EXPECT_EQ(other_gateway.error().text(), moved.error().text());
    EXPECT_FALSE(std::filesystem::exists(home.cache_file()));
    // The canonical form decides the binding, not the text.
    EXPECT_TRUE(store_entry(config, "HTTPS://GW.Example:443/", output, binding, env, kT));
}

// The load finds a foreign entry and wants to delete it, but must wait for the lock. It has to
// look again once it holds the lock, or it would delete the newer entry.
TEST_F(CacheTest, DeletingAJudgedEntryKeepsOneStoredMeanwhile) {
    // A foreign entry (its gateway text differs), judged by a load that then waits for the lock.
    ASSERT_TRUE(store_entry(config, "https://gw.example/", output, binding, env, kT));
    const auto lock_path = home.cache_file().string() + ".lock";
    const int lock_fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock_fd, 0);
    ASSERT_EQ(::flock(lock_fd, LOCK_EX), 0);
    // The inode number identifies the lock file when looking for a waiter. The loop below spins
    // until the load is blocked, so the new entry is written after the old one was judged.
    struct stat st {};
    ASSERT_EQ(::fstat(lock_fd, &st), 0);

    std::expected<std::optional<HelperOutput>, io::Error> loaded;
    std::thread loader([&] { loaded = load_fresh(config, kGateway, 30, env, kT); });
    while (!testing::flock_has_waiter(st.st_ino)) std::this_thread::yield();

    // Another process stores a fresh entry while the load waits.
    const CacheEntry fresh{output, 1'700'003'600, kGateway, binding};
    testing::write_file(home.cache_file(), json::Value(fresh).dump());
    ::close(lock_fd);
    // The thread writes `loaded`, so it must have ended before the result is read.
    loader.join();

    ASSERT_TRUE(loaded) << loaded.error().text();
    // The load still answers for the entry it judged and returns nothing; the new entry is left
    // for the next load.
    EXPECT_FALSE(*loaded);
    EXPECT_EQ(read(env).value(), fresh);
}

TEST_F(CacheTest, ClearRemovesTheEntryAndToleratesNone) {
    ASSERT_TRUE(store(output));
    ASSERT_TRUE(clear(env));
    EXPECT_FALSE(std::filesystem::exists(home.cache_file()));
    // Clearing with no file present succeeds, so callers need not check first.
    EXPECT_TRUE(clear(env));
    EXPECT_EQ(read(env).value(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::auth::cache
