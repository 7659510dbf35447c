/*
 * Checks how the drive state is saved to and loaded from its JSON file: the exact bytes and file
 * mode, which input is tolerated, and what happens when a file is corrupt, unreadable or cannot be
 * written. The tests work on real files in a temporary folder, with the path taken from
 * state_path. A failed load reports either StateCorrupt, once the file has been moved aside, or an
 * Io error that leaves it in place. Tests of the move pass their own clock to load_state, because
 * the time becomes part of the new name.
 */
#include "drive/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/temp_dir.hpp"

namespace ostrel::drive::run {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;
using testing::write_file;

constexpr const char* kStateDoc = "11111111-1111-4111-8111-111111111111";
constexpr const char* kStateRev = "22222222-2222-4222-8222-222222222222";
// A valid digest is 64 lower-case hex characters; the corrupt cases below break the length and the
// case in turn.
const std::string kStateHash(64, 'b');

// The document id is optional, so both forms of an entry can be written and compared. The parsed
// ids are dereferenced unchecked and must stay valid.
DriveEntryState state_entry(bool with_document) {
    DriveEntryState entry{std::nullopt, *identifiers::DocumentRevisionId::parse(kStateRev),
                          *identifiers::ContentHash::parse(kStateHash), 1700000000, 42};
    if (with_document) entry.document_id = *identifiers::DocumentId::parse(kStateDoc);
    return entry;
}

// Turns milliseconds since the Unix epoch into the clock value load_state takes, which makes
// quarantine names predictable.
std::chrono::system_clock::time_point state_clock(std::int64_t millis) {
    return std::chrono::system_clock::time_point(std::chrono::milliseconds(millis));
}

// The cursor, conflicts and proposals are left out when empty, while `entries` is written even
// with nothing in it. Mode 0600 limits the file to its owner.
TEST(DriveState, EmptyStateIsOnlyEntries) {
    TempDir dir;
    const auto path = state_path(dir.path());
    EXPECT_EQ(path.filename(), ".drive-state.json");
    ASSERT_TRUE(save_state(DriveState{}, path));
    EXPECT_EQ(read_file(path), "{\n  \"entries\": {}\n}\n");
    EXPECT_EQ(testing::mode_of(path), 0600u);
}

TEST(DriveState, WritesInKeyOrderPathsByBytesAndReadsBack) {
    TempDir dir;
    const auto path = state_path(dir.path());
    DriveState state;
    state.cursor = "cur 1";
    // Added before `B.docx` but written after it, since `B` (0x42) is below `a` (0x61). It has no
    // document id, so that key is left out instead of written as null.
    state.entries.emplace("a.docx", state_entry(false));
    state.entries.emplace("B.docx", state_entry(true));
    state.conflicts.push_back({"B.docx", "B (conflict).docx", *identifiers::DocumentRevisionId::parse(kStateRev),
                               *rfc3339::parse("2026-01-02T03:04:05.120Z")});
    // The time is given with an offset and comes out in UTC: 04:04:05+01:00 becomes 03:04:05Z. The
    // empty third field leaves no key in the output.
    state.proposals.push_back({*identifiers::DocumentProposalId::parse(kStateRev),
                               *identifiers::DocumentId::parse(kStateDoc), std::nullopt,
                               *identifiers::UserId::parse("u-1"), "please", *rfc3339::parse("2026-01-02T04:04:05+01:00")});
    ASSERT_TRUE(save_state(state, path));
    // Doubled braces are fmt's escape for a literal one. The numbered arguments let one revision
    // id fill several places. A fraction keeps its three digits, as in .120, and a whole second
    // has none.
    const auto expected = fmt::format(R"({{
  "cursor": "cur 1",
  "entries": {{
    "B.docx": {{
      "document_id": "{0}",
      "revision_id": "{1}",
      "sha256": "{2}",
      "mtime_unix": 1700000000,
      "size": 42
    }},
    "a.docx": {{
      "revision_id": "{1}",
      "sha256": "{2}",
      "mtime_unix": 1700000000,
      "size": 42
    }}
  }},
  "conflicts": [
    {{
      "path": "B.docx",
      "sibling": "B (conflict).docx",
      "head_revision_id": "{1}",
      "detected_at": "2026-01-02T03:04:05.120Z"
    }}
  ],
  "proposals": [
    {{
      "proposal_id": "{1}",
      "document_id": "{0}",
      "proposer_id": "u-1",
      "message": "please",
      "created_at": "2026-01-02T03:04:05Z"
    }}
  ]
}}
)",
                                      kStateDoc, kStateRev, kStateHash);
    EXPECT_EQ(read_file(path), expected);
    const auto loaded = load_state(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    // Comparing whole states also covers the fields left out of the file, which must read back as
    // empty.
    EXPECT_EQ(*loaded, state);
}

TEST(DriveState, ReadsMissingEmptyNullAndUnknownKeys) {
    TempDir dir;
    const auto path = state_path(dir.path());
    // A missing file is a normal first start and gives the default state, not an error.
    EXPECT_EQ(*load_state(path), DriveState{});
    write_file(path, "{}");
    EXPECT_EQ(*load_state(path), DriveState{});
    // The unknown keys `version` and `later` are ignored, a null document id reads as absent, and
    // a negative mtime is accepted.
    write_file(path, fmt::format(R"({{"version":3,"entries":{{"x.md":{{"document_id":null,"revision_id":"{}",)"
                                 R"("sha256":"{}","mtime_unix":-5,"size":0,"later":true}}}}}})",
                                 kStateRev, kStateHash));
    const auto loaded = load_state(path);
    ASSERT_TRUE(loaded) << loaded.error().text();
    ASSERT_EQ(loaded->entries.size(), 1u);
    EXPECT_FALSE(loaded->entries.at("x.md").document_id);
    EXPECT_EQ(loaded->entries.at("x.md").mtime_unix, -5);
}

TEST(DriveState, CorruptFilesAreMovedAsideAndEachSurvives) {
    TempDir dir;
    const auto path = state_path(dir.path());
    // Completes the first case, whose body opens an entry but gives no revision id. After
    // formatting, three closing braces remain, for the entry, `entries` and the root.
    const std::string entry_tail = fmt::format(R"("sha256":"{}","mtime_unix":0,"size":0}}}}}})", kStateHash);
    struct Case {
        const char* what;
        std::string body;
        std::int64_t at_millis;
        const char* moved_name;
    };
    // The name holds the clock in UTC to the millisecond: 1735787045678 gives
    // 20250102T030405.678Z, and a whole second still ends in .000Z. Each case has its own instant,
    // so no two copies want the same name.
    const Case cases[] = {
        {"missing revision", R"({"entries":{"a":{)" + entry_tail, 1735787045678, ".drive-state.json.corrupt-20250102T030405.678Z"},
        {"63-character digest",
         fmt::format(R"({{"entries":{{"a":{{"revision_id":"{}","sha256":"{}","mtime_unix":0,"size":0}}}}}})", kStateRev,
                     std::string(63, 'b')),
         1735787045679, ".drive-state.json.corrupt-20250102T030405.679Z"},
        {"upper-case digest",
         fmt::format(R"({{"entries":{{"a":{{"revision_id":"{}","sha256":"{}","mtime_unix":0,"size":0}}}}}})", kStateRev,
                     std::string(64, 'B')),
         1735787045680, ".drive-state.json.corrupt-20250102T030405.680Z"},
        {"not UTF-8", "{\"cursor\":\"\xff\"}", 1735787045681, ".drive-state.json.corrupt-20250102T030405.681Z"},
        {"not JSON", "{", 1735787046000, ".drive-state.json.corrupt-20250102T030406.000Z"},
    };
    for (const auto& c : cases) {
        // The path is free on each round because the load before it moved its file away.
        write_file(path, c.body);
        const auto loaded = load_state(path, state_clock(c.at_millis));
        ASSERT_FALSE(loaded) << c.what;
        const auto* corrupt = loaded.error().as<DriveError::StateCorrupt>();
        ASSERT_NE(corrupt, nullptr) << c.what << ": " << loaded.error().text();
        EXPECT_EQ(corrupt->moved_to, dir / c.moved_name) << c.what;
        // rfind with position 0 tests for a prefix, so the parser's own wording after the colon is
        // not fixed here.
        EXPECT_EQ(loaded.error().text().rfind(fmt::format("drive state {} is corrupt and was moved to {}: ",
                                                          path.native(), (dir / c.moved_name).native()),
                                              0),
                  0u);
        EXPECT_FALSE(fs::exists(path)) << c.what;
        // The moved copy must hold the same bytes as before, even those that are not UTF-8.
        EXPECT_EQ(read_file(dir / c.moved_name), c.body) << c.what;
    }
    // The next load starts afresh, and every quarantined copy is still there.
    EXPECT_EQ(*load_state(path), DriveState{});
    for (const auto& c : cases) EXPECT_TRUE(fs::exists(dir / c.moved_name)) << c.what;
}

// The name for this instant is already taken, so the move has to fail. That is reported as an Io
// error instead of StateCorrupt, and both files keep their content.
TEST(DriveState, QuarantineNeverReplacesAnEarlierCopy) {
    TempDir dir;
    const auto path = state_path(dir.path());
    const auto moved = dir / ".drive-state.json.corrupt-20250102T030405.678Z";
    write_file(moved, "first");
    write_file(path, "second");
    const auto loaded = load_state(path, state_clock(1735787045678));
    ASSERT_FALSE(loaded);
    const auto* io = loaded.error().as<DriveError::Io>();
    ASSERT_NE(io, nullptr) << loaded.error().text();
    EXPECT_EQ(io->context, "quarantine drive state");
    EXPECT_EQ(read_file(moved), "first");
    EXPECT_EQ(read_file(path), "second");
}

// A folder stands where the file should be. Its content cannot be judged, so it is reported as a
// read error and not moved aside as corrupt.
TEST(DriveState, UnreadableFileIsAReadError) {
    TempDir dir;
    const auto path = state_path(dir.path());
    fs::create_directory(path);
    const auto loaded = load_state(path);
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().text(), fmt::format("read drive state {}: not a regular file", path.native()));
    EXPECT_TRUE(fs::is_directory(path));
}

// Saving must put a new regular file in place of the link. Writing through it would overwrite
// `elsewhere.json`, a file the state does not own.
TEST(DriveState, SaveReplacesALinkInsteadOfWritingThrough) {
    TempDir dir;
    const auto path = state_path(dir.path());
    const auto elsewhere = dir / "elsewhere.json";
    write_file(elsewhere, "keep");
    fs::create_symlink(elsewhere, path);
    ASSERT_TRUE(save_state(DriveState{}, path));
    EXPECT_FALSE(fs::is_symlink(path));
    EXPECT_EQ(read_file(elsewhere), "keep");
    EXPECT_EQ(*load_state(path), DriveState{});
}

TEST(DriveState, SaveFailureIsAWriteError) {
    TempDir dir;
    // A regular file used as the parent folder makes the write fail for any user, root included,
    // which removing permissions would not.
    const auto blocker = dir / "file";
    write_file(blocker, "x");
    const auto path = state_path(blocker);
    const auto saved = save_state(DriveState{}, path);
    ASSERT_FALSE(saved);
    const auto* io = saved.error().as<DriveError::Io>();
    ASSERT_NE(io, nullptr);
    EXPECT_EQ(io->context, "write drive state");
    EXPECT_EQ(saved.error().text().rfind(fmt::format("write drive state {}: ", path.native()), 0), 0u);
}

}  // namespace
}  // namespace ostrel::drive::run
