/*
 * Collects check results as levelled lines and renders them as text. The level methods go through
 * add, which appends the line and records a failure; report_text then prints the lines in the
 * order they were added and takes the verdict from the recorded flag. describe supplies fixed
 * wording for the policy states and touches no report.
 */
#include "validate/report.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace ostrel::validate {

namespace {

// The tags share one width so that the labels line up in a column. A value outside the enum is
// shown as a failure and not hidden.
std::string_view tag(CheckLevel level) {
    switch (level) {
        case CheckLevel::Ok: return "  [ok]   ";
        case CheckLevel::Warn: return "  [warn] ";
        case CheckLevel::Fail: return "  [fail] ";
        case CheckLevel::Info: return "         ";
    }
    return "  [fail] ";
}

}  // namespace

void ValidationReport::add(CheckLevel level, std::string label, std::string value) {
    // The flag is raised here and not lowered by later lines, so an Ok cannot undo an earlier
    // Fail. Pushing a Fail straight into `lines` would bypass it, and the verdict would read OK.
    if (level == CheckLevel::Fail) any_failed = true;
    lines.push_back({level, std::move(label), std::move(value)});
}

void ValidationReport::ok(std::string label, std::string value) {
    add(CheckLevel::Ok, std::move(label), std::move(value));
}

void ValidationReport::warn(std::string label, std::string value) {
    add(CheckLevel::Warn, std::move(label), std::move(value));
}

void ValidationReport::fail(std::string label, std::string value) {
    add(CheckLevel::Fail, std::move(label), std::move(value));
}

void ValidationReport::info(std::string label, std::string value) {
    add(CheckLevel::Info, std::move(label), std::move(value));
}

std::string report_text(const ValidationReport& report, const brand::Brand& brand) {
    std::string text = fmt::format("{} validate\n", brand.app_slug);
    // An Ok line with label "config" and value "x" comes out as "  [ok]   config: x".
    for (const auto& line : report.lines)
        fmt::format_to(std::back_inserter(text), "{}{}: {}\n", tag(line.level), line.label, line.value);
    text += report.any_failed ? "\nResult: FAIL — one or more critical checks did not pass.\n" : "\nResult: OK\n";
    return text;
}

// The views refer to string literals and stay valid for the whole run. There is no default label,
// so a compiler can warn when a new state lacks its wording; a value outside the enum gives empty
// text.
std::string_view describe(HiveState state) {
    switch (state) {
        case HiveState::Absent:
            return "no Claude policy in the machine or the user policy folder — sync has not written one yet";
        case HiveState::MachineOnly: return "the machine policy folder holds the Claude policy (machine-wide)";
        case HiveState::UserOnly:
            return "the user policy folder holds the Claude policy (per-user; honoured while no machine policy exists)";
        case HiveState::UserOnlyElevated:
            return "the user policy folder holds the Claude policy but this process runs as root and will write the "
                   "machine policy folder, which then shadows the per-user copy";
        case HiveState::Matching:
            return "the machine and the user policy folders both hold the Claude policy with matching values";
        case HiveState::Shadowed:
            return "the machine policy folder shadows a different user policy — Claude reads the machine policy only; "
                   "repair as root from the app, or re-run `install --apply` as root (sudo or pkexec)";
    }
    return "";
}

}  // namespace ostrel::validate
