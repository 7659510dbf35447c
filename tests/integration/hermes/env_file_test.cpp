/*
 * Exercises writing an API key into a `.env` file and taking it out again without losing a key the
 * user had there. Writing leaves a record beside the file, and removal relies on that record to
 * tell a key written here from one that belongs to the user and to restore the earlier value. The
 * tests cover a fresh file, an existing key, a key changed in between and a damaged record.
 */
#include "integration/hermes/env_file.hpp"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::integration::hermes {
namespace {

namespace fs = std::filesystem;
using testing::mode_of;
using testing::read_file;
using testing::TempDir;

// The three values differ so that a search in a file shows whose key it holds.
constexpr std::string_view kHostToken = "canary-host-token-1";
constexpr std::string_view kNextToken = "canary-host-token-2";
constexpr std::string_view kUserKey = "canary-user-key";

class EnvFile : public ::testing::Test {
protected:
    TempDir temp;
    fs::path env = temp / ".env";
    // The functions are given just the `.env` path, so they must find the record in the same
    // folder.
    fs::path record = temp / kKeptRecordName;

    void write(std::string_view text) { testing::write_file(env, text); }
};

TEST_F(EnvFile, WritesTheTokenPrivatelyAndRemovesOnlyIt) {
    ASSERT_TRUE(write_api_key(env, kHostToken).has_value());
    EXPECT_EQ(read_file(env), "OPENAI_API_KEY=canary-host-token-1\n");
    EXPECT_EQ(mode_of(env), 0600u);
    // The record can hold the user's own key, so it needs the same private mode as `.env`.
    EXPECT_EQ(mode_of(record), 0600u);

    const auto removed = remove_api_key(env);
    ASSERT_TRUE(removed.has_value());
    EXPECT_TRUE(*removed);
    // The token was the file's sole line, so the file goes with it. A second removal finds nothing
    // and returns false, not an error.
    EXPECT_FALSE(fs::exists(env));
    EXPECT_FALSE(fs::exists(record));
    EXPECT_FALSE(remove_api_key(env).value());
}

TEST_F(EnvFile, KeepsTheUsersKeyAndPutsItBack) {
    // Only the name followed straight by "=" is the variable's line.
    write("OTHER=1\nOPENAI_API_KEY=canary-user-key\n  OPENAI_API_KEY=second\nOPENAI_API_KEY = spaced\n"
          "OPENAI_API_KEY_2=keep");
    ASSERT_TRUE(write_api_key(env, kHostToken).has_value());
    // Both exact assignments receive the token, and the indented one loses its indent. The spaced
    // and the `_2` lines stay as they are, and the missing final newline is added.
    EXPECT_EQ(read_file(env), "OTHER=1\nOPENAI_API_KEY=canary-host-token-1\nOPENAI_API_KEY=canary-host-token-1\n"
                              "OPENAI_API_KEY = spaced\nOPENAI_API_KEY_2=keep\n");
    EXPECT_NE(read_file(record).find(kUserKey), std::string::npos);

    // A new token replaces the old one without taking the old one for the user's key.
    ASSERT_TRUE(write_api_key(env, kNextToken).has_value());
    // The second write finds the first token in `.env`. Had it been saved as the user's key,
    // removal would later restore a stale token.
    EXPECT_EQ(read_file(record).find(kHostToken), std::string::npos);
    EXPECT_NE(read_file(record).find(kUserKey), std::string::npos);

    ASSERT_TRUE(remove_api_key(env).value());
    // Two assignments become one again: the first gets `canary-user-key` back, and the second,
    // formerly `second`, is dropped.
    EXPECT_EQ(read_file(env), "OTHER=1\nOPENAI_API_KEY=canary-user-key\nOPENAI_API_KEY = spaced\nOPENAI_API_KEY_2=keep\n");
    EXPECT_FALSE(fs::exists(record));
}

TEST_F(EnvFile, RemovalLeavesKeysThatAreNotOurs) {
    write("OPENAI_API_KEY=canary-user-key\n");
    // Without a record nothing shows that the key was written here, so it is left alone.
    EXPECT_FALSE(remove_api_key(env).value());
    EXPECT_EQ(read_file(env), "OPENAI_API_KEY=canary-user-key\n");

    ASSERT_TRUE(write_api_key(env, kHostToken).has_value());
    // The user put a key of their own over ours since: it stays.
    write("OPENAI_API_KEY=their-new-key\n");
    // The record exists now, but the value in the file is no longer the one written, so removal
    // reports false.
    EXPECT_FALSE(remove_api_key(env).value());
    EXPECT_EQ(read_file(env), "OPENAI_API_KEY=their-new-key\n");
}

TEST_F(EnvFile, CorruptRecordWritesNothingAndQuotesNoSecret) {
    write("OPENAI_API_KEY=canary-user-key\n");
    // The samples are a `written` of the wrong type, text that is not JSON and a repeated key. Two
    // of them contain the user's key, so an error that quoted the content would leak it; the exact
    // text check allows the path alone.
    for (const auto* corrupt : {R"({"kept": "canary-user-key", "written": 1})", R"(canary-user-key)",
                                R"({"written": "a", "written": "b"})"}) {
        testing::write_file(record, corrupt);
        const auto written = write_api_key(env, kHostToken);
        ASSERT_FALSE(written.has_value()) << corrupt;
        EXPECT_EQ(written.error().kind, io::ErrorKind::InvalidData);
        EXPECT_EQ(written.error().text(), record.string() + " is corrupt");
        const auto removed = remove_api_key(env);
        ASSERT_FALSE(removed.has_value());
        EXPECT_EQ(removed.error().text(), record.string() + " is corrupt");
        EXPECT_EQ(read_file(env), "OPENAI_API_KEY=canary-user-key\n");
        // The damaged record is kept as well, since it may be the last copy of the user's earlier
        // key.
        EXPECT_EQ(read_file(record), corrupt);
    }
}

}  // namespace
}  // namespace ostrel::integration::hermes
