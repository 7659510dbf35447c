#include "validate/report.hpp"

#include <iterator>
#include <utility>

#include <fmt/format.h>

namespace ostrel::validate {

namespace {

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
    for (const auto& line : report.lines)
        fmt::format_to(std::back_inserter(text), "{}{}: {}\n", tag(line.level), line.label, line.value);
    text += report.any_failed ? "\nResult: FAIL — one or more critical checks did not pass.\n" : "\nResult: OK\n";
    return text;
}

std::string_view describe(HiveState state) {
    switch (state) {
        case HiveState::Absent: return "no Claude policy in HKLM or HKCU — sync has not written one yet";
        case HiveState::MachineOnly: return "HKLM holds the Claude policy (machine-wide)";
        case HiveState::UserOnly:
            return "HKCU holds the Claude policy (per-user; honoured while no HKLM policy exists)";
        case HiveState::UserOnlyElevated:
            return "HKCU holds the Claude policy but this process is elevated and will write HKLM, which then "
                   "shadows the per-user copy";
        case HiveState::Matching: return "HKLM and HKCU both hold the Claude policy with matching values";
        case HiveState::Shadowed:
            return "HKLM shadows a different HKCU policy — Claude reads HKLM only; repair as administrator from the "
                   "app, or re-run `install --apply` as Administrator";
    }
    return "";
}

}  // namespace ostrel::validate
