// Installation readback: an installed skill folder ("root") brought in line with the gateway's
// installation plan and read back file by file into a receipt.
//
// The plan is not signed, so it may only add to what the signed sync installed: a runtime file
// the program did not write from an earlier plan (one its sidecar ".nimbrel-runtime.json" does
// not list) is never replaced or deleted; it must already hold the planned bytes. Every write,
// folder creation and deletion goes through descriptors opened from the root one segment at a
// time without following links, so no link planted in a root, even between a check and a
// write, is ever crossed. All functions block.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "feedback/error.hpp"
#include "feedback/receipts.hpp"
#include "rfc3339.hpp"

namespace ostrel::feedback::transport {

inline constexpr std::string_view kRuntimeSidecar = ".nimbrel-runtime.json";
inline constexpr std::uint64_t kMaxSidecarBytes = 1'048'576;
inline constexpr std::size_t kMaxPlanRuntimeFiles = 8192;
inline constexpr std::size_t kMaxPlanCanonicalFiles = 4096;
inline constexpr std::uint64_t kMaxPlanBytes = 25'165'824;
inline constexpr std::string_view kSkillFile = "SKILL.md";

// The plan limits: 1 to 8192 runtime files, 1 to 4096 canonical files (a receipt needs at least
// one), no runtime path twice, at most 24 MiB of runtime bytes in all, a runtime "SKILL.md";
// a breach is Readback "installation plan is malformed". A runtime path that is no confined
// relative path is Contract.
std::expected<void, FeedbackError> check_plan(const ConsumerInstallationPlan& plan);

// `root` joined with `relative` after the confined-relative-path check (Contract). The root and
// every prefix below it are examined without following links: a missing one is fine (it may be
// about to be written), one that cannot be examined is Storage, a link is Readback "path {} is a
// link or reparse point" naming that prefix.
std::expected<std::filesystem::path, FeedbackError> resolve_in_root(const std::filesystem::path& root,
                                                                    std::string_view relative);

// Brings `root` in line with `plan`: the plan limits; "SKILL.md" present as a file (Readback
// "installed skill has no SKILL.md"); the sidecar read (over 1 MiB Readback "runtime sidecar is
// oversized", not an array of strings Data). Before anything is written, every planned file
// the sidecar does not list must be absent or already hold the planned bytes (else Readback
// "{path} differs from the plan"). Then the planned files are written atomically in plan order
// (mode of a new file, no executable flag), the sidecar's files the plan dropped are deleted and
// the sidecar rewritten. While files are being written the sidecar lists the old and the new
// ones, so a run killed half-way leaves nothing it wrote unlisted. Files no sidecar listed stay.
std::expected<void, FeedbackError> materialise_runtime_files(const std::filesystem::path& root,
                                                             const ConsumerInstallationPlan& plan);

// Reads `root` back against `plan`: every runtime file must be a regular file (no link) of the
// planned size and bytes, else Readback "{path} differs from the plan"; every canonical file must
// have its runtime copy at ".nimbrel-source/{revision_id}/{path}" (else Readback "canonical file
// {} was not read back") with the same digest, size, executable flag and content check (else
// "{} differs from the plan"). The receipt of `installation_id`, observed at `now`.
std::expected<ConsumerReceiptRequest, FeedbackError> read_back_root(
    const std::filesystem::path& root, const ConsumerInstallationPlan& plan, std::string installation_id,
    rfc3339::Time now = std::chrono::system_clock::now());

}  // namespace ostrel::feedback::transport
