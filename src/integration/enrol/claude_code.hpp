// Claude Code enrolment: its settings point it at the local proxy and run this executable as
// its API-key helper. Builds and recognises the helper command, reads and writes the settings
// files, and tells whether the settings on the machine are current.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "install/error.hpp"
#include "install/managed_mcp.hpp"
#include "integration/reapply.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::integration::enrol::claude_code {

// The command Claude Code runs as `apiKeyHelper`: the executable path in single quotes (each
// "'" written "'\''", so a shell reads the path back whole), then
// " credential-helper --host claude-code".
std::string api_key_helper_command(const std::filesystem::path& exe);

// The same command for a Windows executable path, which Claude Code runs under PowerShell:
// "powershell.exe -NoProfile -NonInteractive -EncodedCommand " + the standard Base64 of the
// UTF-16LE script "$ErrorActionPreference = 'Stop'; & '<path, each "'" doubled>'
// credential-helper --host claude-code; exit $LASTEXITCODE".
std::string encoded_helper_command(std::string_view exe);

// True for a helper command this program writes, for any executable: the form above with an
// absolute path, or the encoded PowerShell form (a head starting "powershell.exe", then
// " -EncodedCommand " and Base64 of UTF-16LE text ending "credential-helper --host
// claude-code; exit $LASTEXITCODE").
bool is_own_api_key_helper(std::string_view command);

// The running executable, canonical when it can be made so.
std::expected<std::filesystem::path, io::Error> current_exe();

// api_key_helper_command of the running executable; none when it cannot be determined.
std::optional<std::string> own_helper_command();

// "claude-code-replaced.json" in the metadata folder: the user's own `apiKeyHelper` and routing
// `env` values that enrolment replaced (reapply::read_replaced), put back on removal. None
// when the metadata folder is unknown.
std::optional<std::filesystem::path> replaced_record_path(const platform::Environment& env = {});
// The record; a read failure or a corrupt record is Io "read".
std::expected<json::Value, install::InstallError> read_replaced(const std::filesystem::path& record);

// The file as a JSON object: missing or blank is an empty object; a read failure is Io
// "read"; text that is not a JSON object is Json with the path. A repeated key keeps its last
// value.
std::expected<json::Value, install::InstallError> read_settings_object(const std::filesystem::path& path);

// {"ANTHROPIC_BASE_URL": base_url, "CLAUDE_CODE_ENABLE_GATEWAY_MODEL_DISCOVERY": "1",
//  "CLAUDE_CODE_ATTRIBUTION_HEADER": "0"}, in this order.
json::Value gateway_env(std::string_view base_url);

// Writes the file atomically and reads it back (Io "write and verify"), then checks it once
// more for the receipt (Io "verify").
std::expected<reapply::FileReceipt, install::InstallError> write_and_verify(const std::filesystem::path& path,
                                                                            std::string_view bytes);

// For "forceLoginMethod" then "forceLoginOrgUUID", each a key of `settings`: "WARNING: managed
// settings already set "<key>", which blocks the gateway credential at startup — remove it or
// Claude Code will refuse to run".
std::vector<std::string> forced_login_warnings(const json::Value& settings);

// Where enrolment reads and writes; the defaults are this process's own.
struct Surroundings {
    platform::Environment env;
    std::filesystem::path managed_dir = install::managed_mcp::managed_settings_dir();
    // The executable the helper command runs; the running one when none.
    std::optional<std::filesystem::path> exe;
};

// Enrols Claude Code with the proxy at `base_url`. First the standalone settings file
// (helper::standalone_settings_path) is written with only "env" = gateway_env and
// `apiKeyHelper`; then the settings target (helper::settings_target) gets the same entries,
// its other keys and "env" entries kept in place. The target is refused, untouched, when it
// does not read as an object, holds a forced login key (ForcedLoginConflict with the warnings
// joined by "; ") or an "env" that is not an object (EnvNotObject). A failure after the
// standalone file was written is the Partial error carrying its two result lines and path.
// On success the result lines are logged at INFO "claude code settings" (target
// "ostrel::install", field `detail`):
//   "executable: <exe> (apiKeyHelper)"
//   "wrote: <standalone> (pass to `claude --settings` to route one session without editing ~/.claude/settings.json)"
//   "wrote: <target> (ANTHROPIC_BASE_URL, apiKeyHelper, model discovery)"
// Errors before anything is written: Resolve "the running executable", Io "read helper
// executable", Resolve "the user's config directory".
std::expected<void, install::InstallError> apply_settings(std::string_view base_url,
                                                          const Surroundings& surroundings = {});

enum class ClaudeCodeEnrolment : std::uint8_t { Current, StaleHelper, StaleBaseUrl, NotEnrolled };

// What the settings should hold: this installation's helper command (none when it cannot be
// computed) and, when one is expected, the base URL.
struct ExpectedSettings {
    std::optional<std::string> helper;
    std::optional<std::string> base_url;
};

// own_helper_command and `base_url`.
ExpectedSettings expected_settings(std::optional<std::string> base_url);

// Over parsed settings files in rank order (managed first): the first non-empty string
// `apiKeyHelper` and the first non-empty string "env"."ANTHROPIC_BASE_URL" are compared with
// `expected`. NotEnrolled when either is missing or no helper is expected; StaleHelper when
// the helper differs; StaleBaseUrl when an expected base URL differs; else Current.
ClaudeCodeEnrolment enrolment_state(std::span<const json::Value> files, const ExpectedSettings& expected);

}  // namespace ostrel::integration::enrol::claude_code
