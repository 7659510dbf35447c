/*
 * Pins the exact wording that text() gives for readback, contract and foreign-value errors, both
 * on their own and wrapped in the feedback error that carries them.
 */
#include "sync/apply/evidence.hpp"

#include <gtest/gtest.h>

#include "feedback/error.hpp"

namespace ostrel::sync::apply::evidence {
namespace {

TEST(EvidenceErrors, Texts) {
    using R = ReadbackError;
    // Cases that hold a path must put it in the sentence unchanged, as "skills/a" shows; the
    // others are fixed texts.
    const std::pair<ReadbackError, std::string_view> readback[] = {
        {R{R::UnsafeSkillId{}}, "skill id is not a safe path segment"},
        {R{R::MissingSkillFile{}}, "installed skill has no SKILL.md"},
        {R{R::MalformedPlan{}}, "installation plan is malformed"},
        {R{R::PlanMismatch{}}, "installation plan does not match the manifest publication"},
        {R{R::OversizedSidecar{}}, "runtime sidecar is oversized"},
        {R{R::Link{"skills/a"}}, "path skills/a is a link or reparse point"},
        {R{R::Differs{"SKILL.md"}}, "SKILL.md differs from the plan"},
        {R{R::WrongMode{"run.sh"}}, "run.sh has the wrong file mode"},
        {R{R::NotReadBack{"SKILL.md"}}, "canonical file SKILL.md was not read back"},
        {R{R::NoInstalledRoot{}}, "no installed root to read back"},
        {R{R::AcknowledgedMismatch{}}, "receipt differs from evidence the gateway already acknowledged"},
    };
    // Each row is checked twice, the second time behind the wrapper's prefix: "installation
    // readback failed: SKILL.md differs from the plan".
    for (const auto& [error, text] : readback) {
        EXPECT_EQ(error.text(), text);
        EXPECT_EQ(feedback::FeedbackError{feedback::FeedbackError::Readback{error}}.text(),
                  "installation readback failed: " + std::string(text));
    }
    EXPECT_EQ(feedback::FeedbackError{feedback::FeedbackError::Contract{ContractError::IncompleteManifest}}.text(),
              "feedback contract violation: Verification manifest is incomplete or inconsistent");
    // The fields are file, key, found type and expected type, in that order. The parentheses keep
    // the macro from splitting its arguments at the commas inside the braces.
    EXPECT_EQ((ForeignValue{"settings.json", "env", "a string", "an object"}).text(),
              "settings.json: `env` is a string, expected an object; not rewriting a foreign value");
}

}  // namespace
}  // namespace ostrel::sync::apply::evidence
