// The organisation's plugins inside a Cowork session: Cowork copies them in as the marketplace
// "org-provisioned" and enables them in the session's "cowork_settings.json". Every
// "enabledPlugins" member ending in "@org-provisioned" is the program's: true for each plugin of
// the manifest, absent otherwise. Members of other marketplaces are never touched.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "integration/cowork_plugins/session.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"

namespace ostrel::integration::cowork_plugins {

inline constexpr std::string_view kMarketplace = "org-provisioned";
inline constexpr std::string_view kSettingsFile = "cowork_settings.json";
inline constexpr std::string_view kEnabledPlugins = "enabledPlugins";

// "{name}@{marketplace}"
std::string plugin_key(std::string_view name, std::string_view marketplace);

struct CoworkSettingsError {
    // "json parse failed: {message}"
    struct Parse {
        std::string message;
    };
    // "cowork_settings.json root must be a JSON object"
    struct RootNotObject {};
    // "cowork_settings.json `{key}` must be a JSON object"
    struct MemberNotObject {
        std::string key;
    };
    std::variant<Parse, RootNotObject, MemberNotObject> value;
    std::string text() const;
};

struct CoworkEnableError {
    // "io error in {context}: {source}"
    struct Io {
        std::string context;
        io::Error source;
    };
    // "data error: {source}"
    struct Data {
        CoworkSettingsError source;
    };
    std::variant<Io, Data> value;
    std::string text() const;
};

// Settings text as an object: a leading byte-order mark skipped, blank text `{}`.
std::expected<json::Value, CoworkSettingsError> parse_settings(std::string_view text);

// Makes exactly `names` enabled under `marketplace` in the session's settings: other members of
// that marketplace removed, each wanted key true. Written (private, atomic) only when something
// changed; returns whether it did. A missing file starts from `{}`.
std::expected<bool, CoworkEnableError> enable_plugins(const CoworkSession& session, const std::vector<std::string>& names,
                                                      std::string_view marketplace = kMarketplace);

// Removes every "@org-provisioned" member; used by clear and uninstall.
std::expected<bool, CoworkEnableError> clear_enables(const CoworkSession& session);

// Removes from the session the org-provisioned plugin folders (plain folders, no leading ".")
// that are not in `keep`: their marketplace and cache folders, their key in
// "installed_plugins.json" and their enable. The first failure stops it. Returns the pruned names.
std::expected<std::vector<std::string>, CoworkEnableError> prune_orphans(const CoworkSession& session,
                                                                         const std::vector<std::string>& keep);

// The first "{name}@org-provisioned" of `names`, in order, whose value in `enabled` is not true.
std::optional<std::string> first_unenabled_plugin(const json::Value& enabled, const std::vector<std::string>& names);

// True when the file reads and holds only JSON white space.
bool file_is_blank(const std::filesystem::path& path);

}  // namespace ostrel::integration::cowork_plugins
