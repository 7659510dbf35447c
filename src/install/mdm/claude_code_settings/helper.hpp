// Common ground of every writer of Claude Code settings: which file receives the program's
// values, where the program's standalone settings file lives, and reading, serialising and
// verified writing with the install error texts.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "install/error.hpp"
#include "install/managed_mcp.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::claude_code_settings::helper {

// The file that receives the program's values: "managed-settings.json" in `managed_dir` when
// it exists as a regular file (not a link) that this process can open for writing, else the
// user's settings file (integration::claude_code_cli::settings_path). The managed file is never
// created here. None when neither a home folder nor CLAUDE_CONFIG_DIR is known.
std::optional<std::filesystem::path> settings_target(
    const platform::Environment& env = {},
    const std::filesystem::path& managed_dir = managed_mcp::managed_settings_dir());

// The configuration home + the brand's short slug + "claude-code-settings.json"; none when the
// configuration home is unknown.
std::optional<std::filesystem::path> standalone_settings_path(const platform::Environment& env = {});

// The whole file as text; a missing file is "". Other failures: Io "read".
std::expected<std::string, InstallError> read_text(const std::filesystem::path& path);

// The ordinary atomic write (through a link, to the file it leads to), read back and compared;
// a file already holding `bytes` is left as it is. A failure is Io "write and verify".
std::expected<void, InstallError> write_verified(const std::filesystem::path& path, std::string_view bytes);

// The text the file at `path` gets for `object`: its present text changed only where the content
// differs (json::host_file_edit), or, for a new or blank file, pretty JSON with two-space indent
// and one line end. Errors: read_text's; a serialiser failure is Json with `path`.
std::expected<std::string, InstallError> to_json_bytes(const json::Value& object, const std::filesystem::path& path);

// The install error cases these helpers and their callers produce.
InstallError io_error(std::string action, const std::filesystem::path& path, io::Error source);
InstallError resolve_error(std::string what);
InstallError json_error(const std::filesystem::path& path, std::string message);

}  // namespace ostrel::install::mdm::claude_code_settings::helper
