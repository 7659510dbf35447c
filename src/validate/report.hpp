// The validation report: labelled lines, each with a level, in check order, and the verdict.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "brand.hpp"

namespace ostrel::validate {

// Only Fail fails the run.
enum class CheckLevel : std::uint8_t { Ok = 0, Warn = 1, Fail = 2, Info = 3 };

struct CheckLine {
    CheckLevel level;
    std::string label;
    std::string value;

    friend bool operator==(const CheckLine&, const CheckLine&) = default;
};

struct ValidationReport {
    std::vector<CheckLine> lines;  // never reordered
    bool any_failed = false;       // set by the first Fail line

    void ok(std::string label, std::string value);
    void warn(std::string label, std::string value);
    void fail(std::string label, std::string value);
    void info(std::string label, std::string value);
    void add(CheckLevel level, std::string label, std::string value);
};

// "{app slug} validate\n", then per line a nine-character tag ("  [ok]   ", "  [warn] ",
// "  [fail] ", nine spaces for Info), "{label}: {value}\n"; then "\nResult: OK\n", or with a
// Fail line "\nResult: FAIL — one or more critical checks did not pass.\n".
std::string report_text(const ValidationReport& report, const brand::Brand& brand = brand::current());

// Where the Claude policy lives.
enum class HiveState : std::uint8_t { Absent, MachineOnly, UserOnly, UserOnlyElevated, Matching, Shadowed };

// The fixed description of a state.
std::string_view describe(HiveState state);

}  // namespace ostrel::validate
