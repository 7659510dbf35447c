// Reading the file-backed policy hives: open a key, read a REG_SZ value, and the folder of
// Claude Desktop's local agent mode. Every read opens the key afresh, so changes made by an
// administrator or another process are seen at the next call.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "config/store/error.hpp"
#include "config/store/outcome.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::config::store::windows_registry {

// A hive: which one, and the folder its keys live in.
struct Hive {
    PolicyHive which;
    std::filesystem::path root;
};

// An existing key.
struct OpenKey {
    Hive hive;
    std::string subkey;
    std::filesystem::path folder;
};

// The file in a key's folder that holds its values.
inline constexpr std::string_view kValuesFile = "values.json";

// The folder of a key path: each "\"-separated part is one folder level.
std::filesystem::path key_folder(const Hive& hive, std::string_view subkey);

// The key, or none when it does not exist.
std::expected<std::optional<OpenKey>, StoreError> open_key(const Hive& hive, std::string_view subkey);
// Whether the key exists.
std::expected<bool, StoreError> open_policy_key(const Hive& hive, std::string_view subkey);
// The "SOFTWARE\Policies\Claude" key of the hive, or none.
std::expected<std::optional<OpenKey>, StoreError> open_claude_policy_key(const Hive& hive);

// The key's values as an ordered JSON object; a key without a values file has none.
std::expected<json::Value, StoreError> read_key_values(const OpenKey& key);

// One value: none when absent; a type other than REG_SZ is InvalidValue "registry value {} (type
// {number})" / "REG_SZ"; the text ends at its first NUL.
std::expected<std::optional<std::string>, StoreError> read_sz_value(const OpenKey& key, std::string_view name);

// open_key, then read_sz_value; an absent key or value gives none.
std::expected<std::optional<std::string>, StoreError> read_string_value(const Hive& hive, std::string_view subkey,
                                                                        std::string_view name);

// Claude Desktop's local agent-mode folder: "Claude-3p/local-agent-mode-sessions" under the
// first candidate where it exists, else under the first candidate. Candidates: XDG_CONFIG_HOME
// alone when it holds an absolute path; otherwise LOCALAPPDATA and its Store-package folder
// "Packages/Claude_pzs8sxrjxfjjc/LocalCache/Local"; with neither, none.
std::optional<std::filesystem::path> claude_desktop_data_dir(const platform::Environment& env = {});

}  // namespace ostrel::config::store::windows_registry
