/*
 * Turns a doctor report into printable text and a process exit code, without writing anything
 * itself.
 */
#include "cli/output.hpp"

#include <iterator>

#include <fmt/format.h>

#include "cli/exit_code.hpp"

namespace ostrel::cli {

namespace {

// Each tag is four characters wide, so the names after the brackets line up.
std::string_view tag(doctor::CheckStatus status) {
    switch (status) {
        case doctor::CheckStatus::Ok: return "OK  ";
        case doctor::CheckStatus::Warn: return "WARN";
        case doctor::CheckStatus::Fail: return "FAIL";
    }
    return "FAIL";
}

}  // namespace

std::string doctor_report_text(const doctor::DoctorReport& report) {
    std::string text;
    std::size_t warn = 0, fail = 0;
    for (const auto& check : report.checks) {
        fmt::format_to(std::back_inserter(text), "[{}] {:<28} {}\n", tag(check.status), check.name, check.detail);
        if (check.status == doctor::CheckStatus::Warn) ++warn;
        if (check.status == doctor::CheckStatus::Fail) ++fail;
    }
    // The ok count is what remains after the other two: 6 checks with 2 warnings and 1 failure
    // give 3 ok.
    fmt::format_to(std::back_inserter(text), "\nsummary: {} ok, {} warn, {} fail\n",
                   report.checks.size() - warn - fail, warn, fail);
    return text;
}

// Relies on the report's own failed flag and does not recount the checks.
std::uint8_t doctor_exit_code(const doctor::DoctorReport& report) {
    return report.failed ? exit_code::doctor_failed : exit_code::success;
}

}  // namespace ostrel::cli
