/*
 * Pins the exact text that reapply_report makes from a list of outcomes, so a change in spacing,
 * order or line ends fails here. The outcome helper fills in the fields that a case does not vary,
 * and each test compares the whole string.
 */
#include "cli/reapply_report.hpp"

#include <gtest/gtest.h>

namespace ostrel::cli {
namespace {

using integration::HostAppError;
using integration::reapply::ReapplyOutcome;
using Kind = ReapplyOutcome::Kind;

ReapplyOutcome outcome(std::string host, Kind kind, std::vector<std::string> warnings = {}) {
    // The error stays empty, so a failed outcome has to be given one by the caller.
    return ReapplyOutcome{std::move(host), "approve the policy change", kind, std::nullopt, std::move(warnings)};
}

TEST(ReapplyReport, NothingReappliedIsOneLineWithoutNewline) {
    // The line has no newline at its end, while a report with outcomes ends each line with one.
    EXPECT_EQ(reapply_report({}), "host profiles: all installed profiles are current");
}

TEST(ReapplyReport, EachOutcomeInOrderWithItsWarningsAfterIt) {
    auto failed = outcome("Hermes", Kind::Failed);
    failed.error = HostAppError{HostAppError::Install{"fetch ostrel profile: gateway unreachable"}};
    const std::vector<ReapplyOutcome> outcomes = {
        outcome("Codex", Kind::Reapplied, {"restart Codex", "the CLI shares it"}),
        outcome("Claude Desktop", Kind::Pending),
        outcome("OpenCode", Kind::Declined),
        failed,
    };
    // Tags are padded to eight characters, the length of "declined", so the host names line up.
    // Warnings repeat their host's name, and only the pending line shows the action text that
    // every outcome here carries.
    EXPECT_EQ(reapply_report(outcomes),
              "host profiles re-applied:\n"
              "  [ok      ] Codex \u2014 profile refreshed\n"
              "  [warning ] Codex \u2014 restart Codex\n"
              "  [warning ] Codex \u2014 the CLI shares it\n"
              "  [pending ] Claude Desktop \u2014 handed to the OS; approve it to finish (approve the policy change)\n"
              "  [declined] OpenCode \u2014 administrator approval refused; re-run to retry\n"
              "  [failed  ] Hermes \u2014 fetch ostrel profile: gateway unreachable\n");
}

}  // namespace
}  // namespace ostrel::cli
