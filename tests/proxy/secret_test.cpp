/*
 * Checks how the loopback secret and the install id are kept in private files: minted when absent,
 * read back afterwards, and repaired, replaced or reported when unusable. The fixture points an
 * environment at a temporary configuration folder, and the tests plant files there before calling
 * the loaders. Cases about file ownership need root, which prepares files and folders and then
 * runs the loaders as the nobody account. Captured log events are checked as well, both for the
 * expected warnings and for the absence of the secret itself.
 */
#include "proxy/secret.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base64.hpp"
#include "brand.hpp"
#include "fsutil/files.hpp"
#include "proxy/identity.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::proxy {
namespace {

namespace fs = std::filesystem;
using testing::kNobody;
using testing::LogCapture;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// Accepts the URL-safe base64 alphabet only, so a padding '=' fails. Empty text passes, which is
// why callers check the length too.
bool is_url_safe(std::string_view text) {
    for (const char c : text)
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
            return false;
    return true;
}

// A configuration home under a temporary folder that nobody may enter.
class SecretFiles : public ::testing::Test {
protected:
    // Others get the execute bit without read: the nobody account can reach paths below the folder
    // but cannot list it.
    SecretFiles() {
        fs::permissions(tmp.path(), fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(config_dir);
    }

    platform::Environment env() const {
        return platform::Environment({{"XDG_CONFIG_HOME", (tmp / "config").string()}, {"HOME", tmp.path().string()}});
    }

    // The configuration folder and its parent handed to nobody.
    void give_to_nobody() const {
        // Deleting or creating a file takes write permission on its folder, not on the file.
        // Owning the folders is what lets nobody replace a file that belongs to root.
        ASSERT_EQ(::chown((tmp / "config").c_str(), kNobody, kNobody), 0);
        ASSERT_EQ(::chown(config_dir.c_str(), kNobody, kNobody), 0);
    }

    // Has to stay first, since the paths below are initialised from it in order of declaration.
    TempDir tmp;
    fs::path config_dir = tmp / "config" / std::string(brand::current().short_slug);
    fs::path key = config_dir / "ostrel-loopback.key";
    fs::path id = config_dir / "ostrel-install.id";
};

TEST_F(SecretFiles, LoadOrMintWritesAPrivateKeyFileAndReadsItBack) {
    LogCapture logs;
    const auto secret = secret::load_or_mint(env());
    ASSERT_TRUE(secret) << secret.error().text();
    // 32 bytes are 256 bits, and at 6 bits a character that makes 43 characters without padding.
    EXPECT_EQ(secret->size(), 43u);
    EXPECT_TRUE(is_url_safe(*secret));
    EXPECT_EQ(base64::decode_url_safe_unpadded(*secret)->size(), 32u);
    EXPECT_EQ(read_file(key), *secret) << "no line end";
    EXPECT_EQ(testing::mode_of(key), 0600u);
    EXPECT_EQ(secret::loopback_key_path(env()), key);

    EXPECT_EQ(secret::load_or_mint(env()).value(), *secret);
    EXPECT_EQ(secret::load_existing(env()).value(), *secret);
    const auto minted = logs.with_message("minted fresh loopback secret");
    // Three loads have run by now, so a single event proves that only the first one minted.
    ASSERT_EQ(minted.size(), 1u);
    EXPECT_EQ(minted[0].field("fp"), secret::fingerprint(*secret));
    // Looks through each field of each captured event, since the log may carry the fingerprint but
    // not the secret.
    for (const auto& event : logs.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(*secret), std::string::npos) << name;
}

TEST_F(SecretFiles, ReadingTrimsALineEndAndRefusesABlankFile) {
    const std::string secret = "ZmEkZN8lGAVcFSYzSc3iHUJmLD6bbg66hb8ornO2KXL";
    write_file(key, secret + "\r\n");
    EXPECT_EQ(secret::load_or_mint(env()).value(), secret);

    // Only whitespace is left to trim, so this counts as empty. It is refused rather than
    // replaced, because a new secret would not match the profiles already handed out.
    write_file(key, "   ");
    const auto blank = secret::load_or_mint(env());
    ASSERT_FALSE(blank);
    EXPECT_EQ(blank.error().text(), key.string() + ": loopback secret is empty; re-apply enrollment");
    EXPECT_EQ(read_file(key), "   ") << "nothing minted";
}

// Reading alone must leave no trace: a missing file is an error here, where load_or_mint would
// create it.
TEST_F(SecretFiles, LoadExistingNeverCreatesTheFile) {
    const auto missing = secret::load_existing(env());
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "loopback secret unavailable; proxy has not been started");
    EXPECT_FALSE(fs::exists(key));
}

TEST_F(SecretFiles, ResetMintsANewSecretAndWarnsThatProfilesAreStale) {
    const auto old = secret::load_or_mint(env()).value();
    // Capturing starts after the first mint, so the events below come from the reset alone.
    LogCapture logs;
    const auto reset = secret::reset(env());
    ASSERT_TRUE(reset) << reset.error().text();
    EXPECT_EQ(reset->path, key);
    EXPECT_NE(reset->secret, old);
    // Read straight from the file, to show that the secret returned is also the one stored.
    EXPECT_EQ(secret::read_secret(key).value(), reset->secret);
    EXPECT_NE(secret::fingerprint(old), secret::fingerprint(reset->secret));
    const auto warned = logs.with_message("loopback secret reset; every installed host profile is now stale");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].field("fp"), secret::fingerprint(reset->secret));
    EXPECT_EQ(warned[0].field("remediation"), secret::reapply_hint());
}

// Calling mint_secret on a path that already exists gives the state a process finds when it loses
// the race between looking for the file and creating it. That way the test needs no second process
// and no timing.
TEST_F(SecretFiles, MintingWhereAnotherProcessMintedFirstAdoptsItsSecret) {
    fs::create_directories(config_dir);
    write_file(key, "theirs-secret");
    EXPECT_EQ(secret::mint_secret(key).value(), "theirs-secret");
    EXPECT_EQ(read_file(key), "theirs-secret");
    // The exact set of names would reveal any helper file left beside the key.
    EXPECT_EQ(testing::names_in(config_dir), std::set<std::string>{"ostrel-loopback.key"}) << "no temporary left";
}

TEST(NoReplaceCreation, CreatesPrivateFilesAndNeverReplacesOne) {
    TempDir tmp;
    // The folder "sub" does not exist yet, so the first call has to create it as well.
    const auto path = tmp / "sub" / "f";
    ASSERT_TRUE(fsutil::create_private_file_no_replace(path, "first"));
    EXPECT_EQ(read_file(path), "first");
    EXPECT_EQ(testing::mode_of(path), 0600u);
    const auto second = fsutil::create_private_file_no_replace(path, "second");
    ASSERT_FALSE(second);
    // Callers can tell this kind from other failures, which is what adopting another process's
    // file depends on.
    EXPECT_EQ(second.error().kind, io::ErrorKind::AlreadyExists);
    EXPECT_EQ(read_file(path), "first");
    EXPECT_EQ(testing::names_in(tmp / "sub"), std::set<std::string>{"f"});
}

TEST(Fingerprint, IsTheDigestPrefixOrEmptyMark) {
    EXPECT_EQ(secret::fingerprint(""), "<empty>");
    // These are the first eight hex digits of the SHA-256 digest of "abc".
    EXPECT_EQ(secret::fingerprint("abc"), "ba7816bf");
}

// Covers a difference in the last byte, in the length and in the first byte, and two empty inputs.
// Only the results are checked, not the time taken.
TEST(ConstantTimeEq, ComparesBytes) {
    EXPECT_TRUE(secret::constant_time_eq("abc", "abc"));
    EXPECT_FALSE(secret::constant_time_eq("abc", "abd"));
    EXPECT_FALSE(secret::constant_time_eq("abc", "abcd"));
    EXPECT_FALSE(secret::constant_time_eq("xbc", "abc"));
    EXPECT_TRUE(secret::constant_time_eq("", ""));
}

TEST(ReapplyHint, NamesTheAppCommandInBothPlaces) {
    const auto slug = std::string(brand::current().app_slug);
    EXPECT_EQ(secret::reapply_hint(),
              "re-apply the host profile from the ostrel (Re-apply in the app, or `" + slug +
                  " install --apply`), then restart the client. A client that was never enrolled has no profile to "
                  "re-apply — enrol it with `" +
                  slug + " install --host <id>` (for example `--host opencode`), then restart the client");
}

TEST_F(SecretFiles, InstallIdIsMintedOnceAndKept) {
    const auto first = identity::load_or_mint_install_id(env());
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->size(), 11u);
    EXPECT_TRUE(is_url_safe(*first));
    EXPECT_EQ(testing::mode_of(id), 0600u);
    EXPECT_EQ(identity::load_or_mint_install_id(env()).value(), *first);

    // Only the outer whitespace is trimmed. The inner space stays, and neither length nor alphabet
    // is enforced on an id that is already there.
    write_file(id, "  hand-written id\n");
    EXPECT_EQ(identity::load_or_mint_install_id(env()).value(), "hand-written id") << "any other text is kept";
}

TEST_F(SecretFiles, PlaceholderInstallIdIsReminted) {
    // The last case shows that trimming comes before the comparison with "unknown". A blank id is
    // replaced, unlike a blank secret, which is refused.
    for (const std::string placeholder : {"unknown", " \n", "unknown\r\n"}) {
        write_file(id, placeholder);
        // A fresh capture each round keeps the count below at one warning per placeholder.
        LogCapture logs;
        const auto fresh = identity::load_or_mint_install_id(env());
        ASSERT_TRUE(fresh) << fresh.error().text();
        EXPECT_EQ(fresh->size(), 11u) << placeholder;
        EXPECT_EQ(read_file(id), *fresh);
        const auto warned = logs.with_message("install identity file holds a placeholder; re-minting");
        ASSERT_EQ(warned.size(), 1u);
        EXPECT_EQ(warned[0].field("path"), id.string());
    }
}

TEST_F(SecretFiles, OwnUnreadableFileIsRepairedAndRead) {
    OSTREL_REQUIRE_ROOT();
    give_to_nobody();
    // The file is written inside this block so that it belongs to nobody. Root would be able to
    // read it whatever its mode.
    testing::run_as_nobody([&] {
        const std::string secret = "ZmEkZN8lGAVcFSYzSc3iHUJmLD6bbg66hb8ornO2KXL";
        write_file(key, secret);
        // Mode 0 locks out even the owner, who may still change the mode back. That is the repair
        // being tested.
        ASSERT_EQ(::chmod(key.c_str(), 0), 0);
        EXPECT_EQ(secret::load_or_mint(env()).value(), secret);
        EXPECT_EQ(testing::mode_of(key), 0600u);
    });
}

TEST_F(SecretFiles, ForeignUnreadableFileIsRemovedAndMintedAfresh) {
    OSTREL_REQUIRE_ROOT();
    give_to_nobody();
    const std::string canary = "CANARY-foreign-secret-0123456789abcdefghijk";
    // Written as root after the folders were handed over, so both files stay root's. With mode
    // 0600 nobody can neither read them nor change their mode, but can remove them from its own
    // folder.
    write_file(key, canary);
    write_file(id, "foreign-id");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(id.c_str(), 0600), 0);
    testing::run_as_nobody([&] {
        LogCapture logs;
        const auto secret = secret::load_or_mint(env());
        ASSERT_TRUE(secret) << secret.error().text();
        EXPECT_NE(*secret, canary);
        EXPECT_EQ(secret->size(), 43u);
        const auto id_value = identity::load_or_mint_install_id(env());
        ASSERT_TRUE(id_value) << id_value.error().text();
        EXPECT_EQ(id_value->size(), 11u);

        const auto removed =
            logs.with_message("private file was unreadable and could not be repaired; removed so it is minted afresh");
        ASSERT_EQ(removed.size(), 2u);
        EXPECT_EQ(removed[0].level, obs::Level::Warn);
        // The removals appear in the order of the two loads above, first the key and then the id.
        EXPECT_EQ(removed[0].field("path"), key.string());
        EXPECT_EQ(removed[1].field("path"), id.string());
        EXPECT_EQ(removed[0].field("remediation"), secret::reapply_hint());
        EXPECT_TRUE(removed[0].field("error").has_value());
        for (const auto& event : logs.events())
            for (const auto& [name, value] : event.fields) {
                // Neither the old secret nor the new one may appear in the log.
                EXPECT_EQ(value.find(canary), std::string::npos) << name;
                EXPECT_EQ(value.find(*secret), std::string::npos) << name;
            }
    });
}

TEST_F(SecretFiles, ForeignUnreadableFileInAForeignFolderIsReported) {
    OSTREL_REQUIRE_ROOT();
    // The folders stay root's and give others only the execute bit, so nobody can reach the key
    // but can neither remove it nor create another.
    fs::permissions(tmp / "config", fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    fs::permissions(config_dir, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
    write_file(key, "CANARY-root-secret");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    testing::run_as_nobody([&] {
        // Both loaders must fail with the same explanation, whether or not they are allowed to
        // mint.
        for (const auto& result : {secret::load_or_mint(env()), secret::load_existing(env())}) {
            ASSERT_FALSE(result);
            const auto& text = result.error().text();
            EXPECT_EQ(result.error().kind, io::ErrorKind::PermissionDenied);
            EXPECT_TRUE(text.starts_with(key.string() + " cannot be read (")) << text;
            EXPECT_NE(text.find("this account does not own the file and cannot repair it. Use \"Reset local proxy "
                                "secret\" in the app or delete the file (as an administrator if needed), start the "
                                "ostrel again, then repair each agent"),
                      std::string::npos)
                << text;
            EXPECT_EQ(text.find("CANARY"), std::string::npos);
        }
        // load_or_mint also tries to remove the file, so its message adds why that failed.
        const auto kept = secret::load_or_mint(env()).error().text();
        EXPECT_NE(kept.find("; it could not be removed either: "), std::string::npos) << kept;
    });
    // The failed attempts must have left root's file as it was.
    EXPECT_EQ(read_file(key), "CANARY-root-secret");
}

}  // namespace
}  // namespace ostrel::proxy
