/*
 * Checks the text dump of the policy keys in the machine and user hives, and the helpers that
 * shape its lines. The hives are plain folders in a temporary directory: a key is a folder, its
 * values sit in one JSON file, and mode, owner and modification time stand for security and last
 * write. The fixture writes such keys, registry::render turns the layout into text, and the tests
 * compare that text. Tests that need a second user switch to nobody and therefore require root.
 */
#include "diagnostics_state.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/store/windows_registry.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::diagnostics_state {
namespace {

namespace fs = std::filesystem;
namespace store = config::store;
namespace reg = store::windows_registry;
using testing::TempDir;

// The match is on substrings, so harmless names are caught too: Compatibility shares "pat" with
// PatFile, and Monkey contains "key". A word broken up by another character, as in "ke-y" or "tok
// en", does not count.
TEST(SecretLikeKey, AnyNameContainingOneOfTheWordsInAnyCase) {
    const std::pair<std::string_view, bool> cases[] = {
        {"ApiKey", true},         {"Authorization", true}, {"SessionId", true},      {"PatFile", true},
        {"Compatibility", true},  {"Monkey", true},        {"client_SECRET", true},  {"Credentials", true},
        {"PASSWORD", true},       {"id_token", true},      {"manifestPubKey", true}, {"auth", true},
        {"Enabled", false},       {"inferenceProvider", false}, {"managedMcpServers", false},
        {"", false},              {"tok en", false},       {"passw0rd", false},      {"ke-y", false},
    };
    for (const auto& [name, secret] : cases) EXPECT_EQ(is_secret_like_key(name), secret) << name;
}

// The pairs sit on both edges of the four-digit years. 253402300799 is the last second of 9999 and
// prints as a date, while one second more prints as the bare number; -62167219200, the start of
// year 0000, is the matching lower edge. The extremes of the 64-bit range take the bare form as
// well.
TEST(LastWrite, Rfc3339WhileTheYearHasFourDigitsElseSeconds) {
    const std::pair<std::int64_t, std::string_view> cases[] = {
        {0, "1970-01-01T00:00:00+00:00"},
        {1772357400, "2026-03-01T09:30:00+00:00"},
        {-1, "1969-12-31T23:59:59+00:00"},
        {253402300799, "9999-12-31T23:59:59+00:00"},
        {253402300800, "253402300800"},
        {-62167219200, "0000-01-01T00:00:00+00:00"},
        {-62167219201, "-62167219201"},
        {std::numeric_limits<std::int64_t>::max(), "9223372036854775807"},
        {std::numeric_limits<std::int64_t>::min(), "-9223372036854775808"},
    };
    for (const auto& [seconds, text] : cases) EXPECT_EQ(registry::format_last_write(seconds), text) << seconds;
}

// The SID is S-1-22-1- followed by the Unix user id, so root ends in 0 and nobody in 65534. The
// wording of the rights changes with the user too.
TEST(ProcessLine, NamesTheRightsAndTheSid) {
    OSTREL_REQUIRE_ROOT();
    EXPECT_EQ(registry::process_line(), "process: elevated (full administrator token); sid S-1-22-1-0");
    testing::run_as_nobody([] {
        EXPECT_EQ(registry::process_line(), "process: default token (no UAC split); sid S-1-22-1-65534");
    });
}

class StateDump : public ::testing::Test {
protected:
    // Names the two hive folders without creating them, so a test starts with no keys until it
    // calls put_key.
    store::StoreLayout layout() const {
        return store::StoreLayout{dir_ / "machine", dir_ / "user", "SOFTWARE\\Policies\\ostrel"};
    }

    // Goes through the store's own key_folder, so the tests write where the store looks. The
    // backslashes of a subkey become nested folders, as the expected paths below show.
    fs::path key(store::PolicyHive hive, std::string_view subkey) const {
        return reg::key_folder(reg::Hive{hive, hive == store::PolicyHive::Machine ? dir_ / "machine" : dir_ / "user"},
                               subkey);
    }

    // A key as an administrator leaves it: its folder with `mode`, its values file (none when
    // `values` is empty), both last written at `when`.
    void put_key(store::PolicyHive hive, std::string_view subkey, mode_t mode, std::string_view values,
                 std::int64_t when) {
        const auto folder = key(hive, subkey);
        fs::create_directories(folder);
        // utimensat takes the access time first and the modification time second; both get the
        // same whole second.
        const timespec times[2] = {{when, 0}, {when, 0}};
        if (!values.empty()) {
            testing::write_file(folder / reg::kValuesFile, values);
            ASSERT_EQ(::utimensat(AT_FDCWD, (folder / reg::kValuesFile).c_str(), times, 0), 0);
        }
        // The mode is set explicitly because the one from create_directories depends on the
        // process's umask.
        ASSERT_EQ(::chmod(folder.c_str(), mode), 0);
        // The folder's time has to be set last, since creating the values file inside it updates
        // the folder's modification time.
        ASSERT_EQ(::utimensat(AT_FDCWD, folder.c_str(), times, 0), 0);
    }

    // The keys are created by this process, so they belong to its effective user.
    std::string owner() const { return fmt::format("O:S-1-22-1-{}", ::geteuid()); }

    TempDir dir_;
};

// Secret values show a length and the first eight hex digits of their SHA-256, so two dumps can be
// compared without showing the value. The length counts UTF-8 bytes: the password has 8 letters,
// two of them taking 2 bytes, hence 10. managedMcpServers is summarised as well, although
// is_secret_like_key says false for its name.
TEST_F(StateDump, ShowsEachKeyWithSecretsSummarisedAndOtherTypesBySize) {
    put_key(store::PolicyHive::Machine, store::kClaudePolicyKey, 0755,
            R"({"inferenceProvider": {"type": "REG_SZ", "data": "gateway"},
                "AuthorName": {"type": "REG_SZ", "data": "abc"},
                "inferenceGatewayApiKey": {"type": "REG_SZ", "data": "sk-live-0123456789"},
                "managedMcpServers": {"type": "REG_SZ", "data": "[{\"name\":\"files\"}]"},
                "adminPassword": {"type": "REG_SZ", "data": "p\u00e4ssw\u00f6rd"},
                "cut": {"type": "REG_SZ", "data": "before\u0000after"},
                "empty": {"type": "REG_SZ"},
                "Enabled": {"type": "REG_DWORD", "data": 1},
                "path": {"type": "REG_EXPAND_SZ", "data": "%HOME%\\x"},
                "wide": {"type": "REG_EXPAND_SZ", "data": "\u00e9\ud83d\ude00"},
                "list": {"type": "REG_MULTI_SZ", "data": ["a", "bc"]},
                "big": {"type": "REG_QWORD", "data": 5},
                "blob": {"type": "REG_BINARY", "data": [1, 2, 3]},
                "nothing": {"type": "REG_NONE"}})",
            1772357400);
    // A key with no values yet: its folder's time stands for the last write.
    put_key(store::PolicyHive::User, store::kClaudePolicyKey, 0700, "", 1767225599);
    // A key whose values cannot be read shows why, in place of its lines.
    put_key(store::PolicyHive::User, "SOFTWARE\\Policies\\ostrel", 0700,
            R"({"fine": {"type": "REG_SZ", "data": "x"}, "Enabled": {"type": "REG_SZ", "data": 1}})", 0);

    // Sizes of the text types count UTF-16 with terminators. path is 8 units plus 1, so 18 bytes;
    // wide is 1 for the accented letter, 2 for the surrogate pair and 1 terminator, so 8 bytes;
    // list is "a" and "bc" with a terminator each plus a closing one, 6 units or 12 bytes. A
    // REG_SZ value ends at its first NUL, so cut shows just "before".
    const auto expected = registry::process_line() + "\n" + fmt::format(R"({1}/SOFTWARE/Policies/Claude:
  security: {0} mode 0755
  last write: 2026-03-01T09:30:00+00:00 (14 values)
  inferenceProvider = gateway
  AuthorName = <3 chars, sha256 ba7816bf>
  inferenceGatewayApiKey = <18 chars, sha256 74978375>
  managedMcpServers = <18 chars, sha256 ca2af8c8>
  adminPassword = <10 chars, sha256 46970bef>
  cut = before
  empty = 
  Enabled = <type 4, 4 bytes>
  path = <type 2, 18 bytes>
  wide = <type 2, 8 bytes>
  list = <type 7, 12 bytes>
  big = <type 11, 8 bytes>
  blob = <type 3, 3 bytes>
  nothing = <type 0, 0 bytes>

{1}/SOFTWARE/Policies/ostrel:
  <absent>

{2}/SOFTWARE/Policies/Claude:
  security: {0} mode 0700
  last write: 2025-12-31T23:59:59+00:00 (0 values)

{2}/SOFTWARE/Policies/ostrel:
  <config store: registry value Enabled is not a stable REG_SZ with well-formed UTF-16>

webview2 runtime: 2.44.3
)",
                                                                       owner(), (dir_ / "machine").string(),
                                                                       (dir_ / "user").string());
    // The whole text is compared, so section order, blank lines and the space after "empty =" all
    // count. One malformed value replaces its entire key with the error, which is why "fine" does
    // not appear.
    EXPECT_EQ(registry::render(layout(), "2.44.3"), expected);
}

TEST_F(StateDump, AbsentKeysAndHivesAndAMissingRuntime) {
    // The machine hive's folder does not exist; the user hive's is empty.
    fs::create_directories(dir_ / "user");
    const auto absent = registry::process_line() + "\n" + fmt::format(R"({0}/SOFTWARE/Policies/Claude:
  <absent>

{0}/SOFTWARE/Policies/ostrel:
  <absent>

{1}/SOFTWARE/Policies/Claude:
  <absent>

{1}/SOFTWARE/Policies/ostrel:
  <absent>

webview2 runtime: <absent>
)",
                                                                         (dir_ / "machine").string(),
                                                                         (dir_ / "user").string());
    // A hive folder that does not exist and one that is empty read the same: each key is reported
    // absent, not as an error.
    EXPECT_EQ(registry::render(layout(), std::nullopt), absent);

    // Without a user hive at all, the user's sections say so.
    auto no_user = layout();
    // With no user root there is no path to print, so the headings fall back to the subkey in its
    // backslash form.
    no_user.user_root.reset();
    const auto text = registry::render(no_user, std::nullopt);
    EXPECT_NE(text.find(R"(the user policy folder SOFTWARE\Policies\Claude:
  <config store: no per-user policy path for the current user>

the user policy folder SOFTWARE\Policies\ostrel:
  <config store: no per-user policy path for the current user>

webview2 runtime: <absent>
)"),
              std::string::npos)
        << text;
}

TEST_F(StateDump, AKeyItCannotReadShowsTheError) {
    // The key has to belong to someone other than the reader, which takes a root process that can
    // switch user.
    OSTREL_REQUIRE_ROOT();
    put_key(store::PolicyHive::Machine, store::kClaudePolicyKey, 0700,
            R"({"inferenceProvider": {"type": "REG_SZ", "data": "gateway"}})", 0);
    // Everyone may pass through the folders above the key, but only root into the key.
    for (const auto& folder :
         {dir_.path(), dir_ / "machine", dir_ / "machine/SOFTWARE", dir_ / "machine/SOFTWARE/Policies"})
        fs::permissions(folder, fs::perms::owner_all | fs::perms::others_exec);
    testing::run_as_nobody([&] {
        const auto text = registry::render(layout(), std::nullopt);
        // The refusal must show as an error and not as an absent key. The blank line in the
        // searched text makes sure nothing else follows in that section.
        EXPECT_NE(text.find((dir_ / "machine/SOFTWARE/Policies/Claude").string() + ":\n"
                            "  <config store: query " +
                                (dir_ / "machine/SOFTWARE/Policies/Claude").string() +
                                ": "
                            "Permission denied (os error 13)>\n\n"),
                  std::string::npos)
            << text;
    });
}

}  // namespace
}  // namespace ostrel::diagnostics_state
