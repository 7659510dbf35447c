// Printed forms of command results that the dispatcher writes as they stand.
#pragma once

#include <cstdint>
#include <string>

#include "cli/doctor/check.hpp"

namespace ostrel::cli {

// One "[{tag}] {name padded to 28} {detail}" line per check ("OK  ", "WARN", "FAIL"), then an
// empty line and "summary: {ok} ok, {warn} warn, {fail} fail", newline-terminated.
std::string doctor_report_text(const doctor::DoctorReport& report);

// 11 when the report failed; warnings alone give 0.
std::uint8_t doctor_exit_code(const doctor::DoctorReport& report);

}  // namespace ostrel::cli
