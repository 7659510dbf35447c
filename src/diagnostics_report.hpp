// The diagnostics report: a plain-text picture of one installation for whoever supports the
// user. The build block names the build and its three main paths; the status report shows the
// proxy and who holds its first-choice port, the port record, the configuration and
// org-plugins folders with their access, the host profiles, the working folders, the single
// instance, the update policy, the Claude Desktop policy and the program's processes. Neither
// changes anything or fails: what cannot be read stands in angle brackets in its place. No
// secret appears: the loopback secret and the Desktop API key only as fingerprints, host
// profile values under secret-like keys only as their length.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "context.hpp"
#include "integration/profile_state.hpp"

namespace ostrel::diagnostics_report {

// Twelve lines, each ending in "\n": "{slug} {version}", the build constants, then "paths:"
// with the log folder, today's log file and the configuration file ("<unavailable>" when one
// does not resolve).
std::string build_info();

// The sections of the status report, each line ending in "\n".
std::string render_report(const context::OstrelContext& app);

// "  {label}: {path}: {kind}{access}" and "    {acl}".
void path_line(std::vector<std::string>& lines, std::string_view label, const std::filesystem::path& path);

// The access-list description of `path`, or "acl: <{error}>".
std::string acl_text(const std::filesystem::path& path);

// The state's variant name, with the fields of the variants that carry data in braces:
// `Stale { reason: ProxyPort, keys: ["model"] }`.
std::string debug_text(const integration::ProfileState& state);

}  // namespace ostrel::diagnostics_report
