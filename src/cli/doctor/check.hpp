// One line of the doctor's report and the report itself.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace ostrel::cli::doctor {

// Ordered: a higher value is worse.
enum class CheckStatus : std::uint8_t { Ok = 0, Warn = 1, Fail = 2 };

struct DoctorCheck {
    std::string_view name;  // a fixed text of the check, never built at run time
    std::string detail;
    CheckStatus status;

    static DoctorCheck ok(std::string_view name, std::string detail) { return {name, std::move(detail), CheckStatus::Ok}; }
    static DoctorCheck warn(std::string_view name, std::string detail) {
        return {name, std::move(detail), CheckStatus::Warn};
    }
    static DoctorCheck fail(std::string_view name, std::string detail) {
        return {name, std::move(detail), CheckStatus::Fail};
    }

    friend bool operator==(const DoctorCheck&, const DoctorCheck&) = default;
};

// Lines in run order; `failed` when any line has status Fail.
struct DoctorReport {
    std::vector<DoctorCheck> checks;
    bool failed = false;
};

}  // namespace ostrel::cli::doctor
