// The first-use records in a scratch XDG_STATE_HOME. Readers: a corrupt record counts as absent
// with its WARN, unknown keys are ignored, unknown hosts are dropped. Writers: pretty records
// that read back, put in place by rename, and every failure only logged.
#include "gui/first_run/record.hpp"

#include <sys/stat.h>

#include <regex>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "gui/first_use.hpp"
#include "gui/onboarding.hpp"
#include "support/log_capture.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::gui {
namespace {

using first_run::record::FirstRunRecord;
using first_run::record::HostOutcome;
using models::HostKind;
using payload::FirstRunStatus;

// Drives the readers and writers of three small files in the metadata folder: the onboarding
// record, the first-run record and the tray notice. Reader tests plant text by hand and check both
// the answer and the log, since an absent file and a corrupt one give the same answer and differ
// just in the warning. Writer tests go through the real write calls, then compare bytes, read the
// record back or block the write at a chosen stage. The log capture keeps its lines for a whole
// test, so repeated steps compare counts before and after.
constexpr std::string_view kOnboardingCorrupt = "onboarding sentinel is corrupt; treating as absent";
constexpr std::string_view kFirstRunCorrupt = "first-run sentinel is corrupt; treating as absent";
constexpr std::string_view kUnknownHost = "first-run record names a host this build does not know; entry dropped";

// Gives each test its own folder tree and log capture, so records and warnings from one test
// cannot reach another.
class FirstUseRecords : public ::testing::Test {
protected:
    // Creates the metadata folder when needed, so a test can plant a file before any writer has
    // run.
    void write(std::string_view file, std::string_view text) {
        testing::write_file((*sync::registry_refresh::ensure_metadata_dir()) / file, text);
    }

    // home is built from dir, so dir has to be declared first; destruction runs in reverse and
    // takes home down before the folder.
    testing::TempDir dir;
    testing::ScopedHome home{dir};
    testing::LogCapture logs;
};

TEST_F(FirstUseRecords, OnboardingCountsOnlyAWholeRecord) {
    EXPECT_FALSE(onboarding::is_onboarded());
    // A file that does not exist is the normal first start and must stay silent.
    EXPECT_TRUE(logs.with_message(kOnboardingCorrupt).empty());

    // Valid JSON without the required key still counts as corrupt, and the warning names the
    // missing field.
    write(first_use::kOnboardedFile, "{}");
    EXPECT_FALSE(onboarding::is_onboarded());
    const auto warned = logs.with_message(kOnboardingCorrupt);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "missing field `completed_at`");

    write(first_use::kOnboardedFile, R"({"completed_at":"2026-12-16T09:30:00+00:00","app_version":"1.2.0","extra":1})");
    EXPECT_TRUE(onboarding::is_onboarded());
    // The array form is accepted as well, with the values taken by position: completed_at first,
    // then app_version.
    write(first_use::kOnboardedFile, R"(["2026-12-16T09:30:00+00:00","1.2.0"])");
    EXPECT_TRUE(onboarding::is_onboarded());
}

TEST_F(FirstUseRecords, FirstRunRecordReadsWithDefaultsAndDropsUnknownHosts) {
    EXPECT_FALSE(first_run::record::read());

    write(first_use::kFirstRunFile, R"({"completed_at":"c","app_version":"v"})");
    // Both hosts and sync_ok may be missing; they read as an empty list and false.
    EXPECT_EQ(first_run::record::read(), (FirstRunRecord{"c", "v", {}, false}));

    // Three entries go in and two come out: codex has no error key and reads as nullopt,
    // future-agent is dropped, and hermes keeps its text and its place in the order.
    write(first_use::kFirstRunFile, R"({"completed_at":"c","app_version":"v","sync_ok":true,"hosts":[)"
                                    R"({"host_id":"codex","status":"done"},)"
                                    R"({"host_id":"future-agent","status":"failed","error":"x"},)"
                                    R"({"host_id":"hermes","status":"skipped","error":"not installed"}]})");
    EXPECT_EQ(first_run::record::read(),
              (FirstRunRecord{"c", "v",
                              {HostOutcome{HostKind::Codex, FirstRunStatus::Done, std::nullopt},
                               HostOutcome{HostKind::Hermes, FirstRunStatus::Skipped, "not installed"}},
                              true}));
    const auto dropped = logs.with_message(kUnknownHost);
    ASSERT_EQ(dropped.size(), 1u);
    EXPECT_EQ(dropped[0].field("host_id"), "future-agent");
    // Dropping an unknown host is not corruption, so the rest of the record still counts.
    EXPECT_TRUE(logs.with_message(kFirstRunCorrupt).empty());
}

TEST_F(FirstUseRecords, ACorruptFirstRunRecordCountsAsAbsent) {
    // The texts fail in three ways: app_version is missing, the text does not parse, and a known
    // host has an unknown status. An unknown status spoils the whole record, whereas an unknown
    // host id costs just its own entry.
    for (const std::string_view text : {R"({"completed_at":"c"})", "{not json",
                                        R"({"completed_at":"c","app_version":"v","hosts":[{"host_id":"codex","status":"finished"}]})"}) {
        SCOPED_TRACE(text);
        write(first_use::kFirstRunFile, text);
        // Warnings from earlier texts are still in the capture, so the check is for one more than
        // before.
        const auto before = logs.with_message(kFirstRunCorrupt).size();
        EXPECT_FALSE(first_run::record::read());
        EXPECT_EQ(logs.with_message(kFirstRunCorrupt).size(), before + 1);
    }
}

TEST_F(FirstUseRecords, RecordsWriteTheirKeysInOrder) {
    const FirstRunRecord record{"c", "v", {{HostKind::OpenCode, FirstRunStatus::Failed, "boom"}}, false};
    // Comparing the dumped text pins the key order, which comparing records after a read would not
    // show.
    EXPECT_EQ(json::Value(record).dump(),
              R"({"completed_at":"c","app_version":"v","hosts":[{"host_id":"opencode","status":"failed","error":"boom"}],"sync_ok":false})");
    EXPECT_EQ(json::Value(onboarding::OnboardedRecord{"c", "v"}).dump(), R"({"completed_at":"c","app_version":"v"})");
}

// Gives the path without creating the folder, unlike write(); the failure cases need that to put a
// plain file there.
std::filesystem::path metadata() { return *basedirs::metadata_dir(); }

TEST_F(FirstUseRecords, WrittenRecordsArePrettyStampedInUtcAndReadBack) {
    onboarding::mark_onboarded();
    const auto onboarded = testing::read_file(metadata() / first_use::kOnboardedFile);
    // The time varies, so a pattern stands in for an exact text. regex_match has to cover the
    // whole file, which also pins the two-space indent, the +00:00 offset and the lack of a final
    // newline.
    const std::regex onboarded_layout("\\{\n  \"completed_at\": \"\\d{4}-\\d\\d-\\d\\dT\\d\\d:\\d\\d:\\d\\d\\+00:00\",\n"
                                      "  \"app_version\": \"" +
                                      std::string(brand::current().version) + "\"\n\\}");
    EXPECT_TRUE(std::regex_match(onboarded, onboarded_layout)) << onboarded;
    EXPECT_TRUE(onboarding::is_onboarded());

    // The time is taken once and kept in the record, so the expected text below can be built from
    // the same value.
    const FirstRunRecord record{first_run::record::completed_now(), "0.74.0",
                                {{HostKind::Codex, FirstRunStatus::Done, std::nullopt},
                                 {HostKind::Hermes, FirstRunStatus::Skipped, "not enabled on this instance"}},
                                true};
    first_run::record::write(record);
    // Absent errors are written as an explicit null, and the file ends at the closing brace.
    EXPECT_EQ(testing::read_file(metadata() / first_use::kFirstRunFile),
              "{\n"
              "  \"completed_at\": \"" + record.completed_at + "\",\n"
              "  \"app_version\": \"0.74.0\",\n"
              "  \"hosts\": [\n"
              "    {\n"
              "      \"host_id\": \"codex\",\n"
              "      \"status\": \"done\",\n"
              "      \"error\": null\n"
              "    },\n"
              "    {\n"
              "      \"host_id\": \"hermes\",\n"
              "      \"status\": \"skipped\",\n"
              "      \"error\": \"not enabled on this instance\"\n"
              "    }\n"
              "  ],\n"
              "  \"sync_ok\": true\n"
              "}");
    EXPECT_EQ(first_run::record::read(), record);
    EXPECT_TRUE(logs.with_message(kFirstRunCorrupt).empty());
}

// A record is replaced by renaming a complete sibling over it, never rewritten in place: a
// second name of the old file keeps the old bytes, so a crash mid-write cannot truncate it.
TEST_F(FirstUseRecords, ARecordIsReplacedWholeNeverRewrittenInPlace) {
    first_run::record::write(FirstRunRecord{"c1", "v", {}, false});
    const auto path = metadata() / first_use::kFirstRunFile;
    const auto before = testing::read_file(path);
    // The link is a second name for the same file. A rename over the first name leaves the linked
    // file alone, while writing in place would change what both names show.
    std::filesystem::create_hard_link(path, dir / "earlier");

    first_run::record::write(FirstRunRecord{"c2", "v", {}, true});
    EXPECT_EQ(testing::read_file(dir / "earlier"), before);
    EXPECT_EQ(first_run::record::read(), (FirstRunRecord{"c2", "v", {}, true}));
    // Lists the folder to show that the complete sibling used for the rename is gone and just the
    // record remains.
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(metadata())) names.push_back(entry.path().filename());
    EXPECT_EQ(names, std::vector<std::string>{std::string(first_use::kFirstRunFile)});
}

TEST_F(FirstUseRecords, AWriteThatCannotHappenIsOnlyLogged) {
    // prepare sets up the obstacle and write makes the attempt; warning is the message expected,
    // and fields are the log fields that must come with it.
    struct Case {
        const char* name;
        std::function<void()> prepare;
        std::function<void()> write;
        std::string_view warning;
        std::vector<std::string_view> fields;
    };
    // An environment without variables leaves the writers no metadata folder to find.
    const platform::Environment nowhere{{}};
    // The cases stop the write at successive stages: no folder is known, the folder cannot be
    // made, the record cannot be turned into JSON, and the finished file cannot take its name
    // because a folder with something in it holds that name.
    const std::vector<Case> cases = {
        {"no metadata folder: onboarding", [] {}, [&] { onboarding::mark_onboarded(nowhere); },
         "no metadata dir; onboarding sentinel not written", {}},
        {"no metadata folder: first run", [] {}, [&] { first_run::record::write(FirstRunRecord{"c", "v", {}, false}, nowhere); },
         "no metadata dir; first-run sentinel not written", {}},
        {"the metadata folder is a file: onboarding",
         [] { testing::write_file_in(metadata(), "x"); }, [] { onboarding::mark_onboarded(); },
         "onboarding: sentinel parent mkdir failed", {"error", "path"}},
        {"the metadata folder is a file: first run",
         [] { testing::write_file_in(metadata(), "x"); },
         [] { first_run::record::write(FirstRunRecord{"c", "v", {}, false}); },
         "first-run: sentinel parent mkdir failed", {"error", "path"}},
        {"an error text that is not UTF-8",
         [] {},
         [] {
             // The byte 0xFF cannot occur in UTF-8, so serializing fails before a path matters,
             // and the warning carries an error but no path.
             first_run::record::write(
                 FirstRunRecord{"c", "v", {{HostKind::Codex, FirstRunStatus::Failed, std::string("bad \xff byte")}}, false});
         },
         "first-run: sentinel serialize failed", {"error"}},
        {"the record's name is taken by a folder: onboarding",
         [] { std::filesystem::create_directories(metadata() / first_use::kOnboardedFile / "x"); },
         [] { onboarding::mark_onboarded(); }, "onboarding: sentinel write failed", {"error", "path"}},
        {"the record's name is taken by a folder: first run",
         [] { std::filesystem::create_directories(metadata() / first_use::kFirstRunFile / "x"); },
         [] { first_run::record::write(FirstRunRecord{"c", "v", {}, false}); }, "first-run: sentinel write failed",
         {"error", "path"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the file or folder the previous case left in the way; without this, one obstacle
        // would also block the next case.
        std::filesystem::remove_all(dir / "state");
        c.prepare();
        const auto before = logs.with_message(c.warning).size();
        c.write();
        const auto warned = logs.with_message(c.warning);
        ASSERT_EQ(warned.size(), before + 1);
        EXPECT_EQ(warned.back().level, obs::Level::Warn);
        // Only the presence of a field is checked, because the error text depends on the system
        // and the path on the scratch folder.
        for (const auto field : c.fields) EXPECT_TRUE(warned.back().field(field)) << field;
        // Neither a failed write nor the obstacle itself may read as a record.
        EXPECT_FALSE(onboarding::is_onboarded());
        EXPECT_FALSE(first_run::record::read());
    }
}

TEST_F(FirstUseRecords, TheTrayNoticeCountsByExistenceAlone) {
    EXPECT_FALSE(first_run::record::tray_notice_shown());
    first_run::record::mark_tray_notice_shown();
    EXPECT_EQ(testing::read_file(metadata() / first_use::kTrayNoticeFile), "{}");
    EXPECT_TRUE(first_run::record::tray_notice_shown());

    // The content is not parsed, so text that would make either record corrupt still counts as
    // shown.
    write(first_use::kTrayNoticeFile, "not json at all");
    EXPECT_TRUE(first_run::record::tray_notice_shown());

    const platform::Environment nowhere{{}};
    // With no folder to look in, the answer is false.
    EXPECT_FALSE(first_run::record::tray_notice_shown(nowhere));

    std::filesystem::remove_all(dir / "state");
    // First obstacle: a plain file where the folder belongs, so the folder cannot be made.
    testing::write_file_in(metadata(), "x");
    first_run::record::mark_tray_notice_shown();
    EXPECT_EQ(logs.with_message("tray-notice sentinel parent mkdir failed").size(), 1u);
    // The plain file has to go before a folder can be made at the same path for the second
    // obstacle.
    std::filesystem::remove(metadata());
    std::filesystem::create_directories(metadata() / first_use::kTrayNoticeFile / "x");
    first_run::record::mark_tray_notice_shown();
    const auto failed = logs.with_message("tray-notice sentinel write failed");
    ASSERT_EQ(failed.size(), 1u);
    // A notice that cannot be written is logged at Debug, where the two records warn.
    EXPECT_EQ(failed[0].level, obs::Level::Debug);
}

}  // namespace
}  // namespace ostrel::gui
