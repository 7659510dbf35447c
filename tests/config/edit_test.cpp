/*
 * Checks the functions that change single keys of the TOML configuration while holding a lock file
 * beside it. The tests give an edit a hand-kept text and compare the whole file afterwards, so a
 * lost comment or a moved table shows up. Others make an edit fail and check that the
 * configuration stays as it was. The locking tests hold the lock inside one edit, watch
 * /proc/locks until a second process or thread queues for it, and then expect both changes in the
 * result. The last two switch to another account and so need root.
 */
#include "config/edit.hpp"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/trust.hpp"
#include "support/child_process.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::config {
namespace {

using testing::mode_of;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

// A real Ed25519 public key, standard Base64.
constexpr std::string_view kKey = "11qYAYKxCrfVS/7TyWQHOg7hcvPapiMlrwIaaPcHURo=";

// A configuration file as a person keeps it: comments, keys the program does not know, a
// multi-line array, literal strings. `sign_in` leaves out the two sign-in tables.
std::string hand_written(std::string_view gateway, bool sign_in = true) {
    // The block ends with its own blank line, so leaving it out still puts [claude] one blank line
    // below the key above it.
    constexpr std::string_view sign_in_tables = R"([pat]
file = "~/.config/ostrel/pat"
note = "rotated quarterly"   # not read by the program

# Browser sign-in
[session]
enabled = false
generation = "9b2e6c1a-52a4-4c11-9d43-3f5e0a1b2c3d"

)";
    return fmt::format(R"(# Settings for this machine.
# The program edits single keys; everything else is mine.

gateway_url = "{}" # production
deployment_organization_uuid = "6f1c0f3e-0000-4000-8000-000000000000"

{}[claude]
models = [
  "claude-sonnet",   # default
  "claude-opus",
]
auth_scheme = 'bearer'

[drive]
enabled = true
)",
                       gateway, sign_in ? sign_in_tables : "");
}

// The expected texts come from the same function as this starting text, so they differ from it
// just where an edit is meant to act.
const std::string kHandWritten = hand_written("https://gateway.corp.example");

class LockedEdit : public ::testing::Test {
protected:
    TempDir dir_;
    // Built from dir_, which therefore has to be declared first.
    fs::path config_ = dir_ / "ostrel.toml";
    testing::ScopedEnvironment environment_;
};

TEST_F(LockedEdit, EditsKeepEverythingTheyDoNotName) {
    // The token sign-in case drops both sign-in tables together with their comments, then adds a
    // new [pat] at the end. Its path holds a backslash and quotes to show that values are escaped
    // on the way into the file.
    const struct {
        std::string name;
        std::function<std::expected<void, ConfigEditError>(const fs::path&)> edit;
        std::string after;
    } cases[] = {
        {"gateway url", [](const fs::path& p) { return write_gateway_url(p, "https://gw2.example"); },
         hand_written("https://gw2.example")},
        {"token sign-in",
         [](const fs::path& p) { return write_pat_setup(p, "https://gw2.example", "C:\\pat \"new\""); },
         hand_written("https://gw2.example", false) + "\n[pat]\nfile = \"C:\\\\pat \\\"new\\\"\"\n"},
        {"trust pin",
         [](const fs::path& p) {
             // A pin is accepted only for the gateway the file configures, so this repeats the
             // address in kHandWritten. The missing parent table is written too, as an empty
             // [sync] header.
             return write_trust_pin(p, "https://gateway.corp.example", "S2V5IGJ5dGVz");
         },
         std::string(kHandWritten) + R"(
[sync]

[sync.trust]
gateway = "https://gateway.corp.example"
key = "S2V5IGJ5dGVz"
source = "operator"
)"},
        {"cowork folder", [](const fs::path& p) { return write_cowork_session_dir(p, "/home/me/Cowork"); },
         std::string(kHandWritten) + "\n[cowork]\nsession_org_dir = \"/home/me/Cowork\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts again from the same text, so no edit sees what an earlier one left.
        write_file(config_, kHandWritten);
        const auto edited = c.edit(config_);
        // The text after << is evaluated only when the check fails, so error() is not called on a
        // successful result.
        ASSERT_TRUE(edited.has_value()) << edited.error().text();
        EXPECT_EQ(read_file(config_), c.after);
        EXPECT_EQ(mode_of(config_), 0600u);
    }
}

TEST_F(LockedEdit, SessionSignInReplacesBothSignInTables) {
    write_file(config_, kHandWritten);
    ASSERT_TRUE(write_session_setup(config_, "https://gw2.example").has_value());
    // Matches a random (version 4) UUID: the third group starts with 4, the fourth with 8, 9, a or
    // b. The pattern includes the newline, so a match is the whole rest of the line.
    const std::regex v4_line("generation = \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"\n");
    std::smatch generation;
    // The match keeps iterators into this string, so it has to stay alive and unchanged until
    // generation.str() is read at the end.
    const auto after = read_file(config_);
    ASSERT_TRUE(std::regex_search(after, generation, v4_line)) << after;
    // The value differs from run to run, so G takes its place before the exact comparison. The
    // generation in the starting text fits the pattern as well; it is the expected text, without
    // the old tables, that proves they are gone.
    EXPECT_EQ(std::regex_replace(after, v4_line, "generation = G\n"),
              hand_written("https://gw2.example", false) + "\n[session]\nenabled = true\ngeneration = G\n");

    // Again, now without a pat table: a fresh generation each time.
    ASSERT_TRUE(write_session_setup(config_, "https://gw2.example").has_value());
    const auto again = read_file(config_);
    EXPECT_TRUE(std::regex_search(again, v4_line));
    // Searches for the entire first generation line, so finding nothing means the second call made
    // a new value.
    EXPECT_EQ(again.find(generation.str()), std::string::npos);
}

TEST_F(LockedEdit, FirstEditCreatesThePrivateFolderAndFile) {
    // Neither "new" nor "ostrel" exists yet, so the edit has to create two levels of folders
    // before it can place the lock and the file.
    const auto config = dir_ / "new" / "ostrel" / "ostrel.toml";
    ASSERT_TRUE(write_gateway_url(config, "https://gw.example").has_value());
    EXPECT_EQ(read_file(config), "gateway_url = \"https://gw.example\"\n");
    EXPECT_EQ(mode_of(config), 0600u);
    EXPECT_EQ(mode_of(config.parent_path()), 0700u);
    const auto lock = dir_ / "new" / "ostrel" / "ostrel.toml.lock";
    // The lock file outlives the edit and stays empty; nothing is stored in it.
    ASSERT_TRUE(fs::exists(lock));
    EXPECT_EQ(fs::file_size(lock), 0u);
}

TEST(EditLockPath, ReplacesAnyExtensionWithTomlLock) {
    EXPECT_EQ(edit_lock_path("/c/nimbrel-ostrel.toml"), "/c/nimbrel-ostrel.toml.lock");
    // The extension is replaced, not extended, so settings.ini and settings in one folder share a
    // single lock.
    EXPECT_EQ(edit_lock_path("/c/settings.ini"), "/c/settings.toml.lock");
    EXPECT_EQ(edit_lock_path("/c/settings"), "/c/settings.toml.lock");
}

TEST_F(LockedEdit, AHandEditDuringTheEditWins) {
    // Both a file that appears during the edit and one whose text changes have to count as a
    // change.
    const std::optional<std::string> starts[] = {std::nullopt, "gateway_url = \"https://a.example\"\n"};
    for (const auto& start : starts) {
        SCOPED_TRACE(start.value_or("no file"));
        // The previous round left the hand-written text behind, and the first case needs no file
        // at all.
        fs::remove(config_);
        if (start) write_file(config_, *start);
        const auto edited = edit_locked(config_, [&](toml::Document& doc) {
            // The step runs after the document was read and before it is written back, so this
            // write plays a person saving in between. Setting the key in doc still succeeds; the
            // refusal comes from comparing the file.
            write_file(config_, "# by hand\n");
            return toml_set_string(doc, {"gateway_url"}, "https://b.example");
        });
        ASSERT_FALSE(edited.has_value());
        EXPECT_EQ(edited.error().text(),
                  fmt::format("config {} changed during the edit; retry with the current contents", config_.string()));
        EXPECT_EQ(read_file(config_), "# by hand\n");
    }
}

TEST_F(LockedEdit, FailuresWriteNothing) {
    write_file(config_, "gateway_url = \n");
    const auto malformed = write_gateway_url(config_, "https://gw.example");
    ASSERT_FALSE(malformed.has_value());
    EXPECT_TRUE(malformed.error().text().starts_with(config_.string() + " is not valid TOML: "))
        << malformed.error().text();
    EXPECT_EQ(read_file(config_), "gateway_url = \n");

    // The gateway matches, so the inline table is the only obstacle: sync.trust cannot be added
    // below it, and the edit is refused instead of rewriting the value.
    write_file(config_, "gateway_url = \"https://gw.example\"\nsync = { other = 1 }\n");
    const auto inline_sync = write_trust_pin(config_, "https://gw.example", "k");
    ASSERT_FALSE(inline_sync.has_value());
    EXPECT_EQ(inline_sync.error().text(),
              "config key sync.trust.gateway: expected a nonempty path through TOML tables");
    EXPECT_EQ(read_file(config_), "gateway_url = \"https://gw.example\"\nsync = { other = 1 }\n");
}

TEST_F(LockedEdit, TrustPinChecksTheConfiguredGateway) {
    // Writes the given text, tries to pin, and returns the outcome ("pinned" or the error text)
    // with the file as it stands afterwards.
    const auto pinned = [&](std::string_view file, std::string_view gateway) {
        write_file(config_, file);
        auto result = write_trust_pin(config_, gateway, "S2V5");
        return std::pair(result ? std::string("pinned") : result.error().text(), read_file(config_));
    };
    // A file without gateway_url means the default gateway, and comparisons use the normalized
    // form, so the expected messages need that form too.
    const auto default_gateway = *trust::normalize_gateway_url(brand::current().default_gateway_url);

    // The configured address ends in a slash but the message shows it without one, since it is
    // normalized before the comparison.
    auto [moved, moved_file] = pinned("gateway_url = \"https://other.example/\"\n", "https://gw.example");
    EXPECT_EQ(moved,
              "gateway changed while signing trust was being established: expected https://gw.example, configured "
              "https://other.example; retry against the current gateway");
    EXPECT_EQ(moved_file, "gateway_url = \"https://other.example/\"\n");

    // A value that is not a string is taken as an empty gateway, which explains the two blanks in
    // the message. It does not fall back to the default gateway.
    auto [odd, odd_file] = pinned("gateway_url = 5\n", "https://gw.example");
    EXPECT_EQ(odd, "configured gateway  cannot anchor signing trust: " + trust::normalize_gateway_url("").error().text());
    EXPECT_EQ(odd_file, "gateway_url = 5\n");

    // Letter case in scheme and host and a trailing slash make no difference.
    EXPECT_EQ(pinned("gateway_url = \"HTTPS://GW.example/\"\n", "https://gw.example").first, "pinned");
    EXPECT_EQ(pinned("", default_gateway).first, "pinned");
    EXPECT_EQ(pinned("", "https://gw.example").first,
              fmt::format("gateway changed while signing trust was being established: expected https://gw.example, "
                          "configured {}; retry against the current gateway",
                          default_gateway));
}

TEST_F(LockedEdit, PathResolvingEditsUseTheConfiguredFile) {
    environment_.set(brand::env_var("CONFIG"), config_.string());
    // The gateway has to be set before the pin, because pinning compares its gateway with the one
    // in the file.
    ASSERT_TRUE(set_gateway_url_at("https://gw.example").has_value());
    ASSERT_TRUE(set_cowork_session_dir_at("/w").has_value());
    ASSERT_TRUE(set_trust_pin_at("https://gw.example", "S2V5").has_value());
    EXPECT_EQ(read_file(config_),
              "gateway_url = \"https://gw.example\"\n\n[cowork]\nsession_org_dir = \"/w\"\n\n[sync]\n\n[sync.trust]\n"
              "gateway = \"https://gw.example\"\nkey = \"S2V5\"\nsource = \"operator\"\n");
}

TEST_F(LockedEdit, PinInConfigChecksTheRecordBeforeTheEdit) {
    environment_.set(brand::env_var("CONFIG"), config_.string());

    // Four Base64 characters without padding carry 3 bytes. set_trust_pin_at takes this same key,
    // so the length check belongs to pin_in_config.
    const auto bad_key = trust::pin_in_config("https://gw.example", "S2V5");
    ASSERT_FALSE(bad_key.has_value());
    EXPECT_EQ(bad_key.error().text(), "signing trust key decodes to 3 bytes; an Ed25519 public key is 32");
    // An edit creates the lock file and leaves it there, so its absence shows that none was begun.
    EXPECT_FALSE(fs::exists(edit_lock_path(config_))) << "no edit may start for a bad record";

    write_file(config_, "gateway_url = \"https://other.example\"\n");
    const auto moved = trust::pin_in_config("https://gw.example", kKey);
    ASSERT_FALSE(moved.has_value());
    EXPECT_TRUE(moved.error().text().starts_with("gateway changed while signing trust")) << moved.error().text();

    write_file(config_, "gateway_url = \"https://gw.example\"\n");
    // The gateway is stored in normalized form, not as it was passed in.
    ASSERT_TRUE(trust::pin_in_config("HTTPS://GW.example/", kKey).has_value());
    EXPECT_EQ(read_file(config_),
              fmt::format("gateway_url = \"https://gw.example\"\n\n[sync]\n\n[sync.trust]\ngateway = "
                          "\"https://gw.example\"\nkey = \"{}\"\nsource = \"operator\"\n",
                          kKey));
}

// True once /proc/locks shows `pid` waiting for a flock on the file numbered `inode`, in lines
// like "3: -> FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF".
bool waits_for_lock(pid_t pid, ino_t inode) {
    // Opened anew on each call, so that each poll reads the current lock table.
    std::ifstream locks("/proc/locks");
    std::string line;
    while (std::getline(locks, line)) {
        std::istringstream in(line);
        const std::vector<std::string> w{std::istream_iterator<std::string>(in), {}};
        // The arrow marks a waiter and shifts the later words by one. In the line above, w[5] is
        // 1234 and w[6] is 08:01:5678. The colon in the comparison keeps inode 678 from matching
        // 5678, and the size test has to come first because it guards the indexes.
        if (w.size() >= 7 && w[1] == "->" && w[2] == "FLOCK" && w[5] == std::to_string(pid) &&
            w[6].ends_with(":" + std::to_string(inode)))
            return true;
    }
    return false;
}

// Holds the lock in an edit step, starts a second editor and waits until it is seen waiting
// for the lock, then sets gateway_url. `finished` tells when the second editor ended without
// having waited.
void edit_while_waited_for(const fs::path& config, const std::function<pid_t()>& start_second,
                           const std::function<bool()>& finished) {
    const auto edited = edit_locked(config, [&](toml::Document& doc) -> std::expected<void, ConfigEditError> {
        const pid_t waiter = start_second();
        struct stat lock {};
        // The lock is already held here, so its file exists and the inode read is the one the
        // second editor will wait on.
        EXPECT_EQ(::stat(edit_lock_path(config).c_str(), &lock), 0);
        while (!waits_for_lock(waiter, lock.st_ino)) {
            // The second editor cannot finish while this step holds the lock, so an end seen here
            // means it did not wait. Without this check the loop would run forever.
            if (finished()) {
                // A fatal assertion cannot be used in a lambda that returns a value. Breaking out
                // also lets the edit finish and release the lock.
                ADD_FAILURE() << "the second editor never waited for the lock";
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return toml_set_string(doc, {"gateway_url"}, "https://a.example");
    });
    EXPECT_TRUE(edited.has_value()) << edited.error().text();
}

// Environment variable that hands the child process the path to edit.
constexpr const char* kChildConfig = "OSTREL_TEST_LOCKED_EDIT_CONFIG";

// Run in a process of its own by ASecondProcessWaitsAndEditsTheFirstResult.
TEST(LockedEditChild, DISABLED_SetsTheCoworkFolder) {
    // The prefix DISABLED_ keeps this out of a normal run. A failed check here turns into a
    // nonzero exit status, which is what the parent test looks at.
    const char* config = std::getenv(kChildConfig);
    ASSERT_NE(config, nullptr);
    const auto written = write_cowork_session_dir(config, "/b");
    EXPECT_TRUE(written.has_value()) << written.error().text();
}

// The gateway comes from the first edit and the folder from the second. Both are present only if
// the second editor read the file after it got the lock.
constexpr std::string_view kBothEdits = "gateway_url = \"https://a.example\"\n\n[cowork]\nsession_org_dir = \"/b\"\n";

TEST_F(LockedEdit, ASecondProcessWaitsAndEditsTheFirstResult) {
    environment_.set(kChildConfig, config_.string());
    // The child is this same test binary, started with a filter that picks the single disabled
    // test.
    const auto self = fs::read_symlink("/proc/self/exe").string();
    std::optional<testing::ChildProcess> child;
    std::optional<int> status;
    edit_while_waited_for(
        config_,
        [&] {
            child.emplace(std::vector<std::string>{self, "--gtest_also_run_disabled_tests",
                                                   "--gtest_filter=LockedEditChild.DISABLED_SetsTheCoworkFolder"},
                          (dir_ / "child.log").string());
            return child->pid();
        },
        [&] { return (status = child->wait(std::chrono::milliseconds(0))).has_value(); });
    ASSERT_TRUE(child.has_value());
    // A status already fetched by the polling callback is kept; otherwise the child gets up to a
    // minute to finish, now that the lock is free.
    status = status ? status : child->wait(std::chrono::minutes(1));
    ASSERT_TRUE(status.has_value());
    // WEXITSTATUS has a meaning only after a normal exit, so WIFEXITED is asked first.
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << read_file(dir_ / "child.log");
    EXPECT_EQ(read_file(config_), kBothEdits);
}

TEST_F(LockedEdit, AnotherThreadWaitsAndEditsTheFirstResult) {
    std::atomic<bool> done = false;
    // Declared after done, so it is destroyed and joined first and the thread cannot outlive the
    // flag it sets.
    std::optional<std::jthread> second;
    edit_while_waited_for(
        config_,
        [&] {
            second.emplace([&] {
                EXPECT_TRUE(write_cowork_session_dir(config_, "/b").has_value());
                done = true;
            });
            // /proc/locks lists the process id, so a waiting thread is found under the id of this
            // process. An flock belongs to the open file, which is why two threads can block each
            // other.
            return ::getpid();
        },
        [&] { return done.load(); });
    // Destroying the jthread joins it, so the second edit is complete before the file is read.
    second.reset();
    EXPECT_EQ(read_file(config_), kBothEdits);
}

TEST_F(LockedEdit, ALockFileOfAnotherAccountIsRefused) {
    OSTREL_REQUIRE_ROOT();
    const auto folder = dir_ / "config";
    fs::create_directory(folder);
    // Lets the other account pass through the temporary folder to reach the one below.
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    // The folder belongs to the other account while the lock file, created next, stays with root.
    // That leaves the owner of the lock as the one reason to refuse.
    ASSERT_EQ(::chown(folder.c_str(), testing::kNobody, testing::kNobody), 0);
    const auto config = folder / "ostrel.toml";
    const auto lock = edit_lock_path(config);
    write_file(lock, "");
    ASSERT_EQ(::chmod(lock.c_str(), 0600), 0);

    testing::run_as_nobody([&] {
        const auto edited = write_gateway_url(config, "https://gw.example");
        ASSERT_FALSE(edited.has_value());
        EXPECT_EQ(edited.error().text(),
                  fmt::format("{} is owned by S-1-22-1-0, not this account; repair it as administrator",
                              lock.string()));
    });
    // The edit stops at the lock, before any configuration is written.
    EXPECT_FALSE(fs::exists(config));
}

TEST_F(LockedEdit, ALockFileOfThisAccountIsRepaired) {
    OSTREL_REQUIRE_ROOT();
    const auto folder = dir_ / "config";
    fs::create_directory(folder);
    ASSERT_EQ(::chmod(dir_.path().c_str(), 0755), 0);
    const auto config = folder / "ostrel.toml";
    const auto lock = edit_lock_path(config);
    write_file(lock, "");
    for (const auto& path : {folder, lock}) ASSERT_EQ(::chown(path.c_str(), testing::kNobody, testing::kNobody), 0);
    // With mode 0 even the owner cannot open the file, so the edit has to restore the mode before
    // it can lock. Root is not held back by mode bits, hence the switch of account below.
    ASSERT_EQ(::chmod(lock.c_str(), 0), 0);

    testing::run_as_nobody([&] {
        const auto edited = write_gateway_url(config, "https://gw.example");
        EXPECT_TRUE(edited.has_value()) << edited.error().text();
    });
    EXPECT_EQ(mode_of(lock), 0600u);
    EXPECT_EQ(read_file(config), "gateway_url = \"https://gw.example\"\n");
}

}  // namespace
}  // namespace ostrel::config
