/*
 * Checks how results become what the user sees: a doctor report turns into aligned lines, a
 * summary and an exit code, and a credential chain error into an exit code with its message. The
 * inputs are built by hand, so no command has to run.
 */
#include "cli/output.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "cli/credential_failure.hpp"

namespace ostrel::cli {
namespace {

using doctor::DoctorCheck;

// The names lie around the column width of 28: shorter ones are padded, one of exactly 28 gets a
// single space, and a longer one is kept whole and pushes its detail right. An empty detail still
// leaves the padding.
TEST(DoctorReport, AlignsDetailsAndSummarises) {
    const doctor::DoctorReport report{{
        DoctorCheck::ok("config file", "parsed /home/u/.config/quenlo/quenlo-ostrel.toml"),
        DoctorCheck::warn("exactly-twenty-eight-chars!!", "detail"),
        DoctorCheck::fail("a name longer than twenty-eight characters", "pushed right"),
        DoctorCheck::ok("x", ""),
    }, true};
    EXPECT_EQ(doctor_report_text(report),
              "[OK  ] config file                  parsed /home/u/.config/quenlo/quenlo-ostrel.toml\n"
              "[WARN] exactly-twenty-eight-chars!! detail\n"
              "[FAIL] a name longer than twenty-eight characters pushed right\n"
              "[OK  ] x                            \n"
              "\n"
              "summary: 2 ok, 1 warn, 1 fail\n");
    EXPECT_EQ(doctor_exit_code(report), 11);
}

TEST(DoctorReport, WarningsAloneExitZero) {
    const doctor::DoctorReport report{{DoctorCheck::warn("credential store", "memory only")}, false};
    EXPECT_EQ(doctor_report_text(report), "[WARN] credential store             memory only\n\nsummary: 0 ok, 1 warn, 0 fail\n");
    EXPECT_EQ(doctor_exit_code(report), 0);
    // An empty report still prints the blank line and a summary of zeros.
    EXPECT_EQ(doctor_report_text({}), "\nsummary: 0 ok, 0 warn, 0 fail\n");
}

TEST(CredentialFailure, MapsTheChainErrorToExitCodeAndMessage) {
    using auth::ChainError;
    struct Case {
        ChainError error;
        CredentialFailure expected;
    };
    const std::string providers = "credential providers failed: pat: gateway unreachable";
    // The flag in Providers decides between two answers for the same text: false gives 10 and the
    // transient prefix, true gives 1 and the bare text. A cache error also ends with 1, and having
    // no credential with 5.
    const Case cases[] = {
        {{ChainError::NoneSucceeded{}},
         {5, fmt::format("no credential available; run `quenlo-ostrel login <{}...>` first", buildinfo::pat_prefix())}},
        {{ChainError::Providers{{"pat: gateway unreachable"}, false}}, {10, "transient auth failure: " + providers}},
        {{ChainError::Providers{{"pat: gateway unreachable"}, true}}, {1, providers}},
        {{ChainError::Cache{io::error(io::ErrorKind::PermissionDenied, "permission denied")}},
         {1, "credential cache: permission denied"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.error.text());
        EXPECT_EQ(credential_failure(c.error, app::brand_record), c.expected);
    }
}

}  // namespace
}  // namespace ostrel::cli
