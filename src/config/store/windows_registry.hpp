// Reading the file-backed policy hives: open a key, read a REG_SZ value, and the folder of
// Claude Desktop's local agent mode. Every read opens the key afresh, so changes made by an
// administrator or another process are seen at the next call.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The file in a key's folder that holds its values, readable by every account.
inline constexpr std::string_view kValuesFile = "values.json";
// The file beside it holding the values that carry a host token, private to the account whose
// token it is (see store::holds_secret).
inline constexpr std::string_view kSecretValuesFile = "secret-values.json";

// The folder of a key path: each "\"-separated part is one folder level.
std::filesystem::path key_folder(const Hive& hive, std::string_view subkey);

// The key, or none when it does not exist.
std::expected<std::optional<OpenKey>, StoreError> open_key(const Hive& hive, std::string_view subkey);
// Whether the key exists.
std::expected<bool, StoreError> open_policy_key(const Hive& hive, std::string_view subkey);
// The "SOFTWARE\Policies\Claude" key of the hive, or none.
std::expected<std::optional<OpenKey>, StoreError> open_claude_policy_key(const Hive& hive);

// The key's values as an ordered JSON object: those of the values file, then those of the secret
// values file where this account may read it (a value in both is the secret file's). A key
// without either file has none.
std::expected<json::Value, StoreError> read_key_values(const OpenKey& key);
// The values of one of the key's files (kValuesFile or kSecretValuesFile); a missing file has
// none, and so has a secret values file this account may not read.
std::expected<json::Value, StoreError> read_values_file(const OpenKey& key, std::string_view file);

// REG_SZ, the one type policy values have.
inline constexpr std::uint32_t kRegSz = 1;

// A value as its key holds it, what an enumeration of the key gives.
struct RawValue {
    std::string name;
    std::uint32_t type;  // the registry type number: 1 REG_SZ, 2 REG_EXPAND_SZ, 4 REG_DWORD, ...
    json::Value data;    // null when the entry has none
};

// Every value of the key in stored order. An entry that is not a typed value fails with Decode
// "registry value {name}: {reader error}".
std::expected<std::vector<RawValue>, StoreError> enumerate_values(const OpenKey& key);

// A REG_SZ value's text, cut at its first NUL; no data is the empty text; data that is not a
// text is InvalidValue "registry value {name}" / "a stable REG_SZ with well-formed UTF-16".
std::expected<std::string, StoreError> sz_text(const RawValue& value);

// The data's size in bytes as the registry counts it: a text is UTF-16 with its NUL; a list of
// texts (REG_MULTI_SZ) is each text with its NUL and one NUL more; a number is 8 bytes for
// REG_QWORD and 4 for any other type; a list of numbers is one byte each (binary data); no data
// is 0; anything else counts the bytes of its compact JSON text.
std::size_t data_size(const RawValue& value);

// What the registry tells of a key besides its values: the owner and mode of its folder (its
// access list), and its last write time, that of the values file or, while the key has none,
// of the folder.
struct KeyInfo {
    uid_t owner;
    mode_t mode;              // permission and special bits
    std::int64_t last_write;  // seconds since 1970
};
std::expected<KeyInfo, StoreError> query_key(const OpenKey& key);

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
