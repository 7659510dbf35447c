// The readers of the two first-use records the reload asks: a corrupt record counts as absent
// with its WARN, unknown keys are ignored, unknown hosts are dropped.
#include "gui/first_run/record.hpp"

#include <gtest/gtest.h>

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

constexpr std::string_view kOnboardingCorrupt = "onboarding sentinel is corrupt; treating as absent";
constexpr std::string_view kFirstRunCorrupt = "first-run sentinel is corrupt; treating as absent";
constexpr std::string_view kUnknownHost = "first-run record names a host this build does not know; entry dropped";

class FirstUseRecords : public ::testing::Test {
protected:
    void write(std::string_view file, std::string_view text) {
        testing::write_file((*sync::registry_refresh::ensure_metadata_dir()) / file, text);
    }

    testing::TempDir dir;
    testing::ScopedHome home{dir};
    testing::LogCapture logs;
};

TEST_F(FirstUseRecords, OnboardingCountsOnlyAWholeRecord) {
    EXPECT_FALSE(onboarding::is_onboarded());
    EXPECT_TRUE(logs.with_message(kOnboardingCorrupt).empty());

    write(first_use::kOnboardedFile, "{}");
    EXPECT_FALSE(onboarding::is_onboarded());
    const auto warned = logs.with_message(kOnboardingCorrupt);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("error"), "missing field `completed_at`");

    write(first_use::kOnboardedFile, R"({"completed_at":"2026-12-16T09:30:00+00:00","app_version":"1.2.0","extra":1})");
    EXPECT_TRUE(onboarding::is_onboarded());
    write(first_use::kOnboardedFile, R"(["2026-12-16T09:30:00+00:00","1.2.0"])");
    EXPECT_TRUE(onboarding::is_onboarded());
}

TEST_F(FirstUseRecords, FirstRunRecordReadsWithDefaultsAndDropsUnknownHosts) {
    EXPECT_FALSE(first_run::record::read());

    write(first_use::kFirstRunFile, R"({"completed_at":"c","app_version":"v"})");
    EXPECT_EQ(first_run::record::read(), (FirstRunRecord{"c", "v", {}, false}));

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
    EXPECT_TRUE(logs.with_message(kFirstRunCorrupt).empty());
}

TEST_F(FirstUseRecords, ACorruptFirstRunRecordCountsAsAbsent) {
    for (const std::string_view text : {R"({"completed_at":"c"})", "{not json",
                                        R"({"completed_at":"c","app_version":"v","hosts":[{"host_id":"codex","status":"finished"}]})"}) {
        SCOPED_TRACE(text);
        write(first_use::kFirstRunFile, text);
        const auto before = logs.with_message(kFirstRunCorrupt).size();
        EXPECT_FALSE(first_run::record::read());
        EXPECT_EQ(logs.with_message(kFirstRunCorrupt).size(), before + 1);
    }
}

TEST_F(FirstUseRecords, RecordsWriteTheirKeysInOrder) {
    const FirstRunRecord record{"c", "v", {{HostKind::OpenCode, FirstRunStatus::Failed, "boom"}}, false};
    EXPECT_EQ(json::Value(record).dump(),
              R"({"completed_at":"c","app_version":"v","hosts":[{"host_id":"opencode","status":"failed","error":"boom"}],"sync_ok":false})");
    EXPECT_EQ(json::Value(onboarding::OnboardedRecord{"c", "v"}).dump(), R"({"completed_at":"c","app_version":"v"})");
}

}  // namespace
}  // namespace ostrel::gui
