// What an install run did, step by step: the records a partial failure lists, each with one
// diagnostic form (variant and field names, texts quoted with escapes), e.g.
//   Directory("/opt/Claude/org-plugins")
//   Policy { outcome: Applied(Windows, MdmApplication { lines: ["a"], policies: [], files: [] }) }
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "install/policy_receipt.hpp"

namespace ostrel::install {

enum class Platform : std::uint8_t { MacOs = 0, Windows = 1, Linux = 2, None = 255 };

// "macOS", "Windows", "Linux" ("None" for the value no operation receives).
std::string_view platform_name(Platform platform);

// What a policy application wrote: its report lines, the receipts of its policy writes, and
// the files it wrote.
struct MdmApplication {
    std::vector<std::string> lines;
    std::vector<PolicyReceipt> policies;
    std::vector<std::filesystem::path> files;
    friend bool operator==(const MdmApplication&, const MdmApplication&) = default;
};

namespace mdm_outcome {
// The policy text that was printed instead of applied.
struct Template {
    Platform platform;
    std::string text;
    friend bool operator==(const Template&, const Template&) = default;
};
struct Applied {
    Platform platform;
    MdmApplication application;
    friend bool operator==(const Applied&, const Applied&) = default;
};
}  // namespace mdm_outcome
using MdmOutcome = std::variant<mdm_outcome::Template, mdm_outcome::Applied>;

// A written schedule template file and how to put it in place.
struct ScheduleTemplate {
    std::filesystem::path path;
    std::string instructions;
    Platform platform;
    friend bool operator==(const ScheduleTemplate&, const ScheduleTemplate&) = default;
};

// A registered sync job: its name, the job file used to register it, the report lines.
struct ScheduleApplied {
    std::string label;
    std::filesystem::path path;
    std::vector<std::string> lines;
    Platform os;
    friend bool operator==(const ScheduleApplied&, const ScheduleApplied&) = default;
};

using ScheduleOutcome = std::variant<ScheduleTemplate, ScheduleApplied>;

namespace install_step {
// The org-plugins folder (and the metadata folder) exist.
struct Directory {
    std::filesystem::path path;
    friend bool operator==(const Directory&, const Directory&) = default;
};
// The install record was written there.
struct Sentinel {
    std::filesystem::path path;
    friend bool operator==(const Sentinel&, const Sentinel&) = default;
};
struct GatewayConfigured {
    friend bool operator==(const GatewayConfigured&, const GatewayConfigured&) = default;
};
struct TrustConfigured {
    friend bool operator==(const TrustConfigured&, const TrustConfigured&) = default;
};
struct Policy {
    MdmOutcome outcome;
    friend bool operator==(const Policy&, const Policy&) = default;
};
struct Schedule {
    ScheduleOutcome outcome;
    friend bool operator==(const Schedule&, const Schedule&) = default;
};
}  // namespace install_step
using InstallStep = std::variant<install_step::Directory, install_step::Sentinel, install_step::GatewayConfigured,
                                 install_step::TrustConfigured, install_step::Policy, install_step::Schedule>;

// The diagnostic forms.
std::string debug(Platform platform);
std::string debug(const MdmApplication& application);
std::string debug(const MdmOutcome& outcome);
std::string debug(const ScheduleOutcome& outcome);
std::string debug(const InstallStep& step);
// "[" + the steps' forms joined by ", " + "]"; "[]" for none.
std::string debug(const std::vector<InstallStep>& steps);

}  // namespace ostrel::install
