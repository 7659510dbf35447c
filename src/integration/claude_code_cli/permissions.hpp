// Claude Code permission rules the program writes, and the record of them that lets a later
// run or a removal take back exactly its own rules.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "install/error.hpp"
#include "integration/enrol/claude_code.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/mcp_server.hpp"

namespace ostrel::integration::claude_code_cli::permissions {

// Written "allow" then "deny"; both required when read, other keys ignored.
struct PermissionRules {
    std::vector<std::string> allow;
    std::vector<std::string> deny;
    bool empty() const { return allow.empty() && deny.empty(); }
    friend bool operator==(const PermissionRules&, const PermissionRules&) = default;
};

std::expected<PermissionRules, json::Error> json_read(const json::Value& v, json::Tag<PermissionRules>);
void to_json(json::Value& out, const PermissionRules& rules);

// The rules for the tool policies of the manifest's managed MCP servers. Each managed MCP server is named "mcp__<server>"
// and, for every plugin `plugin_mcp_servers` assigns it to, "mcp__plugin_<plugin>_<server>"; a
// policy for "*" covers the name itself, one for another tool "<name>__<tool>". Prompt policies
// give no rule (Claude Code asks anyway), and an allow under a "*" deny gives none either.
// Both lists sorted, without repeats.
PermissionRules mcp_tool_rules(std::span<const sync::manifest::ManagedMcpServerWire> servers,
                               const std::map<std::string, std::vector<std::string>>& plugin_mcp_servers);

// "claude-code-permissions.json" in the metadata folder; none when that is unknown.
std::optional<std::filesystem::path> record_path(const platform::Environment& env = {});

// The rules last written: an unresolvable record path, a missing or blank file give empty
// rules; a read failure is Io "read"; a record that does not read is Json with the path.
std::expected<PermissionRules, install::InstallError> read_record(const platform::Environment& env = {});

// The user's own rules equal to ones the program writes, by settings file: they were there
// first, keep their place and are never taken out. "claude-code-permissions-kept.json" in the
// metadata folder, {"<settings file>": {"allow": [...], "deny": [...]}}; an unresolvable path,
// a missing or blank file give none; failures as read_record's.
using KeptRules = std::map<std::string, PermissionRules>;
std::optional<std::filesystem::path> kept_path(const platform::Environment& env = {});
std::expected<KeptRules, install::InstallError> read_kept(const platform::Environment& env = {});

// The file as a JSON object; none when missing or blank (after one byte-order mark). A repeated key keeps its last value,
// as Claude Code reads it. A read failure is Io "read"; text that is not a JSON object is Json
// with the path.
std::expected<std::optional<json::Value>, install::InstallError> read_json_file(const std::filesystem::path& path);

// Takes the `previous` rules out of `permissions`.allow and .deny and appends those of `next`
// the lists do not hold as the user's; drops a list left empty and `permissions` when it is left
// empty. Other entries, texts or not, stay in order. A rule of `theirs`, or one the list held
// that `previous` does not name, is the user's: it stays in its place, also when `next` names
// it, and `theirs` becomes the user's rules that `next` names. True when `permissions` changed
// in content.
bool merge_into_settings(json::Value& settings, const PermissionRules& previous, const PermissionRules& next,
                         PermissionRules& theirs);

// Claude Code's settings files this program manages: its standalone file when it holds
// anything, and the settings target when it holds anything and names an `apiKeyHelper`. No
// other file is ever written.
using Surroundings = enrol::claude_code::Surroundings;

// What apply_permissions did: the "wrote: ..." line of each settings file it rewrote.
struct PermissionsApplied {
    std::vector<std::string> lines;
};
// There were rules but no managed settings file to hold them; `target` is where the settings
// enrolment would put one, `rules` the number of allow and deny rules together.
struct PermissionsNotApplied {
    std::filesystem::path target;
    std::size_t rules = 0;
};
using PermissionsOutcome = std::variant<PermissionsApplied, PermissionsNotApplied>;

// Replaces the rules the record names by `rules` in each managed settings file (written only
// when its rules change: "wrote: <path> (permissions, <n> allow / <m> deny)"), then records the
// user's own rules among them (read_kept; none: the file goes) and `rules`, also when empty. The record is written last, so after a failure the next run still
// takes back the previous rules. Errors: those of read_record and read_json_file, Resolve "the
// user's config directory", "the managed settings path", "the ostrel metadata directory", and
// the verified write's.
std::expected<PermissionsOutcome, install::InstallError> apply_permissions(const PermissionRules& rules,
                                                                          const Surroundings& where = {});

// Brings "env"."SLASH_COMMAND_TOOL_CHAR_BUDGET" of the managed settings files to `budget` (a
// larger value someone else set stays; with none only the recorded value goes), then records
// the budget or deletes the record. Each written file is logged ("skill listing budget").
// Failures are the step "claude code skill listing budget".
std::expected<void, sync::ApplyError> apply_skill_budget(std::optional<std::uint32_t> budget,
                                                         const Surroundings& where = {});

}  // namespace ostrel::integration::claude_code_cli::permissions
