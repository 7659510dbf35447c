/*
 * Serves registry reads from the file system: a hive is a root folder, a subkey is a path of
 * folders below it, and a key's values are the entries of two JSON files in that folder. Readers
 * get an OpenKey from open_key, merge the two files with read_key_values, and pass an entry
 * through raw_value before they interpret its data. Nothing is cached, so two calls in a row can
 * see different contents. File system failures come out as Io, malformed JSON or entries as
 * Decode, and data of the wrong type as InvalidValue.
 */
#include "config/store/windows_registry.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "config/store/store.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"

namespace ostrel::config::store::windows_registry {

namespace {

// The registry's value types by name, as the values file spells them.
constexpr std::array<std::pair<std::string_view, std::uint32_t>, 12> kValueTypes{{
    {"REG_NONE", 0},
    {"REG_SZ", kRegSz},
    {"REG_EXPAND_SZ", 2},
    {"REG_BINARY", 3},
    {"REG_DWORD", 4},
    {"REG_DWORD_BIG_ENDIAN", 5},
    {"REG_LINK", 6},
    {"REG_MULTI_SZ", 7},
    {"REG_RESOURCE_LIST", 8},
    {"REG_FULL_RESOURCE_DESCRIPTOR", 9},
    {"REG_RESOURCE_REQUIREMENTS_LIST", 10},
    {"REG_QWORD", 11},
}};

// A key is named by its folder, the place a user can look at.
StoreError io_error(std::string_view action, const Hive& hive, std::string_view subkey, const io::Error& e) {
    return StoreError{StoreError::Io{fmt::format("{} {}: {}", action, key_folder(hive, subkey).string(), e.message), e}};
}

// Must equal the REG_QWORD number in kValueTypes, since data_size compares it with the number
// read_stored took from that table.
constexpr std::uint32_t kRegQword = 11;

// Turns an entry such as {"type": "REG_DWORD", "data": 5} into number 4 with data 5. The data is
// not checked against the type here: a REG_SZ entry holding a number passes, and sz_text refuses
// it later.
std::expected<RawValue, json::Error> read_stored(std::string name, const json::Value& v) {
    auto fields = TRY(json::Fields::open(v, "RegistryValue"));
    const auto type_name = TRY(fields.required<std::string>("type"));
    const auto* data = fields.find("data");
    // The match is exact, so "reg_sz" falls through to the error, which lists the accepted names.
    for (const auto& [type, number] : kValueTypes)
        if (type == type_name) return RawValue{std::move(name), number, data ? *data : json::Value()};
    std::vector<std::string_view> names;
    for (const auto& [type, number] : kValueTypes) names.push_back(type);
    return std::unexpected(json::unknown_variant(type_name, names));
}

std::expected<RawValue, StoreError> raw_value(std::string name, const json::Value& v) {
    // The name is copied, not moved, because the error text below still needs it.
    auto raw = read_stored(name, v);
    if (!raw)
        return std::unexpected(StoreError{
            StoreError::Decode{fmt::format("registry value {}: {}", name, raw.error().text()), raw.error()}});
    return std::move(*raw);
}

// UTF-16 units of a UTF-8 text: one per character, two for one beyond the basic plane.
std::size_t utf16_units(std::string_view text) {
    std::size_t units = 0;
    // Only the first byte of a character counts. "é" (C3 A9) adds 1, and a character starting with
    // F0 adds 2 for its surrogate pair. Without the cast, a signed char would be negative and fail
    // the comparison with 0xF0.
    for (const char c : text)
        if (!identifiers::is_utf8_continuation(c)) units += static_cast<unsigned char>(c) >= 0xF0 ? 2 : 1;
    return units;
}

}  // namespace

std::filesystem::path key_folder(const Hive& hive, std::string_view subkey) {
    auto folder = hive.root;
    std::size_t start = 0;
    while (start <= subkey.size()) {
        // For the last part find gives npos, which min turns into the text's length; start then
        // becomes length + 1 and ends the loop.
        const auto end = std::min(subkey.find('\\', start), subkey.size());
        // Empty parts from a leading, doubled or trailing separator are skipped, so an empty
        // subkey gives the hive's root itself.
        if (end > start) folder /= std::string(subkey.substr(start, end - start));
        start = end + 1;
    }
    return folder;
}

std::expected<std::optional<OpenKey>, StoreError> open_key(const Hive& hive, std::string_view subkey) {
    auto folder = key_folder(hive, subkey);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
        // ENOTDIR means a part higher up the path is a plain file, which is as good as no key.
        // Other errors, such as a denied search of a parent folder, are failures and must not look
        // like an absent key.
        if (errno == ENOENT || errno == ENOTDIR) return std::nullopt;
        return std::unexpected(io_error("open", hive, subkey, io::last_os_error()));
    }
    if (!S_ISDIR(st.st_mode)) return std::nullopt;
    return OpenKey{hive, std::string(subkey), std::move(folder)};
}

std::expected<bool, StoreError> open_policy_key(const Hive& hive, std::string_view subkey) {
    return TRY(open_key(hive, subkey)).has_value();
}

std::expected<std::optional<OpenKey>, StoreError> open_claude_policy_key(const Hive& hive) {
    return open_key(hive, kClaudePolicyKey);
}

std::expected<json::Value, StoreError> read_values_file(const OpenKey& key, std::string_view file) {
    auto text = fsutil::read_to_string_if_exists(key.folder / file);
    // Another account's secrets are not this one's to see.
    if (!text && file == kSecretValuesFile && text.error().kind == io::ErrorKind::PermissionDenied)
        return json::Value::object();
    if (!text) return std::unexpected(io_error("read", key.hive, key.subkey, text.error()));
    // The outer result tells of a failed read, the inner one of a missing file. A file that exists
    // but is empty is neither and goes on to the parser.
    if (!*text) return json::Value::object();
    auto doc = json::parse(**text);
    // A document that parses but is an array or a bare value takes the same Decode path as a
    // syntax error, so callers can use items() and find() without checking the kind.
    if (doc && !doc->is_object()) doc = std::unexpected(json::invalid_type(*doc, "a map"));
    if (!doc)
        return std::unexpected(StoreError{StoreError::Decode{
            fmt::format("policy key {}: {}", key.folder.string(), doc.error().text()), doc.error()}});
    return std::move(*doc);
}

std::expected<json::Value, StoreError> read_key_values(const OpenKey& key) {
    auto values = TRY(read_values_file(key, kValuesFile));
    auto secret = TRY(read_values_file(key, kSecretValuesFile));
    // Assigning by name replaces a value in its place and appends a new one, so the order of the
    // values file is kept and names found only in the secret file follow it.
    for (auto& [name, value] : secret.items()) values[name] = std::move(value);
    return values;
}

std::expected<std::vector<RawValue>, StoreError> enumerate_values(const OpenKey& key) {
    const auto values = TRY(read_key_values(key));
    std::vector<RawValue> out;
    // The first malformed entry fails the whole enumeration; no partial list is returned.
    for (const auto& [name, value] : values.items()) out.push_back(TRY(raw_value(name, value)));
    return out;
}

// Looks at the data only. The type number is the caller's to check, as read_sz_value does.
std::expected<std::string, StoreError> sz_text(const RawValue& value) {
    if (value.data.is_null()) return std::string();
    if (!value.data.is_string())
        return std::unexpected(StoreError{StoreError::InvalidValue{fmt::format("registry value {}", value.name),
                                                                   "a stable REG_SZ with well-formed UTF-16"}});
    const auto& text = value.data.get_ref<const std::string&>();
    // Without a NUL, find gives npos and substr keeps the whole text.
    return text.substr(0, text.find('\0'));
}

std::size_t data_size(const RawValue& value) {
    const auto& data = value.data;
    if (data.is_null()) return 0;
    // "ab" is 2 units and a NUL, so 2 * 3 = 6 bytes.
    if (data.is_string()) return 2 * (utf16_units(data.get_ref<const std::string&>()) + 1);
    if (data.is_number()) return value.type == kRegQword ? 8 : 4;
    if (data.is_array() && std::ranges::all_of(data, [](const json::Value& v) { return v.is_string(); })) {
        // Starts at 1 for the closing NUL of the list: ["ab", "c"] counts 1 + 3 + 2 = 6 units, or
        // 12 bytes.
        std::size_t units = 1;
        for (const auto& text : data) units += utf16_units(text.get_ref<const std::string&>()) + 1;
        return 2 * units;
    }
    if (data.is_array() && std::ranges::all_of(data, [](const json::Value& v) { return v.is_number(); }))
        return data.size();
    // The replace handler matters because dump otherwise throws on text that is not valid UTF-8.
    return data.dump(-1, ' ', false, json::Value::error_handler_t::replace).size();
}

std::expected<KeyInfo, StoreError> query_key(const OpenKey& key) {
    struct stat folder {};
    // The folder is looked up again, so a key removed since it was opened is an Io error here and
    // not an absent key.
    if (::stat(key.folder.c_str(), &folder) != 0)
        return std::unexpected(io_error("query", key.hive, key.subkey, io::last_os_error()));
    struct stat values {};
    const auto values_file = key.folder / kValuesFile;
    if (::stat(values_file.c_str(), &values) != 0) {
        if (errno != ENOENT) return std::unexpected(io_error("query", key.hive, key.subkey, io::last_os_error()));
        values = folder;
    }
    // The mask drops the file type bits: a folder's 040755 becomes 0755.
    return KeyInfo{folder.st_uid, folder.st_mode & 07777, static_cast<std::int64_t>(values.st_mtim.tv_sec)};
}

std::expected<std::optional<std::string>, StoreError> read_sz_value(const OpenKey& key, std::string_view name) {
    const auto values = TRY(read_key_values(key));
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    // Only the requested entry is decoded, so a malformed neighbour, which would fail
    // enumerate_values, does no harm here.
    const auto raw = TRY(raw_value(std::string(name), *it));
    if (raw.type != kRegSz)
        return std::unexpected(StoreError{
            StoreError::InvalidValue{fmt::format("registry value {} (type {})", name, raw.type), "REG_SZ"}});
    return sz_text(raw);
}

std::expected<std::optional<std::string>, StoreError> read_string_value(const Hive& hive, std::string_view subkey,
                                                                        std::string_view name) {
    const auto key = TRY(open_key(hive, subkey));
    if (!key) return std::nullopt;
    return read_sz_value(*key, name);
}

std::optional<std::filesystem::path> claude_desktop_data_dir(const platform::Environment& env) {
    std::vector<std::filesystem::path> candidates;
    if (auto xdg = basedirs::xdg_config_home(env)) {
        candidates.push_back(std::move(*xdg));
    } else if (auto local = env.get("LOCALAPPDATA")) {
        const std::filesystem::path base(*local);
        candidates.push_back(base);
        candidates.push_back(base / "Packages" / "Claude_pzs8sxrjxfjjc" / "LocalCache" / "Local");
    }
    if (candidates.empty()) return std::nullopt;
    for (const auto& c : candidates) {
        auto sessions = c / "Claude-3p" / "local-agent-mode-sessions";
        std::error_code ec;
        // With the error_code overload, a candidate that cannot be examined counts as missing
        // instead of throwing.
        if (std::filesystem::is_directory(sessions, ec)) return sessions;
    }
    // This path may not exist yet, so callers cannot take a result as proof of a folder.
    return candidates.front() / "Claude-3p" / "local-agent-mode-sessions";
}

}  // namespace ostrel::config::store::windows_registry
