#include "config/store/windows_registry.hpp"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "config/store/store.hpp"

namespace ostrel::config::store::windows_registry {

namespace {

constexpr std::uint32_t kRegSz = 1;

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

std::string key_name(const Hive& hive, std::string_view subkey) {
    return fmt::format("{}\\{}", hive_label(hive.which), subkey);
}

StoreError io_error(std::string_view action, const Hive& hive, std::string_view subkey, const io::Error& e) {
    return StoreError{StoreError::Io{fmt::format("{} {}: {}", action, key_name(hive, subkey), e.message), e}};
}

// A stored value: its registry type and its data.
struct StoredValue {
    std::uint32_t type;
    const json::Value* data;
};

std::expected<StoredValue, json::Error> read_stored(const json::Value& v) {
    auto fields = TRY(json::Fields::open(v, "RegistryValue"));
    const auto type_name = TRY(fields.required<std::string>("type"));
    for (const auto& [name, number] : kValueTypes)
        if (name == type_name) return StoredValue{number, fields.find("data")};
    std::vector<std::string_view> names;
    for (const auto& [name, number] : kValueTypes) names.push_back(name);
    return std::unexpected(json::unknown_variant(type_name, names));
}

}  // namespace

std::filesystem::path key_folder(const Hive& hive, std::string_view subkey) {
    auto folder = hive.root;
    std::size_t start = 0;
    while (start <= subkey.size()) {
        const auto end = std::min(subkey.find('\\', start), subkey.size());
        if (end > start) folder /= std::string(subkey.substr(start, end - start));
        start = end + 1;
    }
    return folder;
}

std::expected<std::optional<OpenKey>, StoreError> open_key(const Hive& hive, std::string_view subkey) {
    auto folder = key_folder(hive, subkey);
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0) {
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

std::expected<json::Value, StoreError> read_key_values(const OpenKey& key) {
    auto text = fsutil::read_to_string_if_exists(key.folder / kValuesFile);
    if (!text) return std::unexpected(io_error("read", key.hive, key.subkey, text.error()));
    if (!*text) return json::Value::object();
    auto doc = json::parse(**text);
    if (doc && !doc->is_object()) doc = std::unexpected(json::invalid_type(*doc, "a map"));
    if (!doc)
        return std::unexpected(StoreError{StoreError::Decode{
            fmt::format("registry key {}: {}", key_name(key.hive, key.subkey), doc.error().text()), doc.error()}});
    return std::move(*doc);
}

std::expected<std::optional<std::string>, StoreError> read_sz_value(const OpenKey& key, std::string_view name) {
    const auto values = TRY(read_key_values(key));
    const auto it = values.find(name);
    if (it == values.end()) return std::nullopt;
    auto stored = read_stored(*it);
    if (!stored)
        return std::unexpected(StoreError{
            StoreError::Decode{fmt::format("registry value {}: {}", name, stored.error().text()), stored.error()}});
    if (stored->type != kRegSz)
        return std::unexpected(StoreError{
            StoreError::InvalidValue{fmt::format("registry value {} (type {})", name, stored->type), "REG_SZ"}});
    if (!stored->data || stored->data->is_null()) return std::string();
    if (!stored->data->is_string())
        return std::unexpected(StoreError{StoreError::InvalidValue{fmt::format("registry value {}", name),
                                                                   "a stable REG_SZ with well-formed UTF-16"}});
    const auto& text = stored->data->get_ref<const std::string&>();
    return text.substr(0, text.find('\0'));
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
        if (std::filesystem::is_directory(sessions, ec)) return sessions;
    }
    return candidates.front() / "Claude-3p" / "local-agent-mode-sessions";
}

}  // namespace ostrel::config::store::windows_registry
