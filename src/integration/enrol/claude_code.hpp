// The Claude Code credential helper command and the reading of a Claude Code settings file.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "install/error.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"

namespace ostrel::integration::enrol::claude_code {

// The command Claude Code runs as `apiKeyHelper`: the executable path in single quotes (each
// "'" written "'\''", so a shell reads the path back whole), then
// " credential-helper --host claude-code".
std::string api_key_helper_command(const std::filesystem::path& exe);

// True for a helper command this program writes, for any executable: the form above with an
// absolute path, or the encoded PowerShell form ("powershell.exe ... -EncodedCommand <Base64
// of UTF-16LE text holding "credential-helper --host claude-code; exit $LASTEXITCODE">).
bool is_own_api_key_helper(std::string_view command);

// The running executable, canonical when it can be made so.
std::expected<std::filesystem::path, io::Error> current_exe();

// The file as a JSON object: missing or blank is an empty object; a read failure is Io
// "read"; text that is not a JSON object is Json with the path.
std::expected<json::Value, install::InstallError> read_settings_object(const std::filesystem::path& path);

}  // namespace ostrel::integration::enrol::claude_code
