/*
 * Turns the compiled-in JSON text into typed catalog records. Control runs from
 * desktop_settings_catalog through json::read_text to the catalog reader, which has each setting
 * read in turn, and each setting its fields. Every reader returns at its first error, so one bad
 * setting fails the whole catalog.
 */
#include "models/desktop_settings_catalog.hpp"

#include <utility>

namespace ostrel::models {

namespace {

// Generated at configure time from desktop_settings_catalog.json.
constexpr std::string_view CATALOG_TEXT =
#include "models/desktop_settings_catalog.inc"
    ;

}  // namespace

std::expected<DesktopField, json::Error> json_read(const json::Value& v, json::Tag<DesktopField>) {
    auto f = TRY(json::Fields::open(v, "DesktopField"));
    auto type = TRY(f.required<std::string>("type"));
    // An absent key gives an empty list, but an explicit null fails, because a present value must
    // read as a sequence.
    auto values = TRY(f.or_default<std::vector<std::string>>("values", {}));
    return DesktopField{std::move(type), std::move(values)};
}

std::expected<DesktopSetting, json::Error> json_read(const json::Value& v, json::Tag<DesktopSetting>) {
    auto f = TRY(json::Fields::open(v, "DesktopSetting"));
    // The order of these reads decides which error shows: a setting without "key" and "type"
    // reports "missing field `key`".
    auto key = TRY(f.required<std::string>("key"));
    auto type = TRY(f.required<std::string>("type"));
    auto min_version = TRY(f.optional<std::string>("min_version"));
    auto disposition = TRY(f.required<std::string>("disposition"));
    auto values = TRY(f.or_default<std::vector<std::string>>("values", {}));
    auto min = TRY(f.optional<std::uint64_t>("min"));
    auto max = TRY(f.optional<std::uint64_t>("max"));
    // Null counts as absent here, so a setting whose "default" is null ends up with no default
    // value.
    auto default_value = TRY(f.optional<json::Value>("default"));
    auto fields = TRY(f.or_default<std::map<std::string, DesktopField>>("fields", {}));
    return DesktopSetting{
        .key = std::move(key),
        .type = std::move(type),
        .min_version = std::move(min_version),
        .disposition = std::move(disposition),
        .values = std::move(values),
        .min = min,
        .max = max,
        .default_value = std::move(default_value),
        .fields = std::move(fields),
    };
}

std::expected<DesktopSettingsCatalog, json::Error> json_read(const json::Value& v,
                                                            json::Tag<DesktopSettingsCatalog>) {
    auto f = TRY(json::Fields::open(v, "DesktopSettingsCatalog"));
    // The number is stored without being compared to a supported version; only its type limits it,
    // so 4294967296 fails as out of range for u32.
    auto schema_version = TRY(f.required<std::uint32_t>("schema_version"));
    auto settings = TRY(f.required<std::vector<DesktopSetting>>("settings"));
    return DesktopSettingsCatalog{schema_version, std::move(settings)};
}

std::string_view desktop_settings_catalog_text() { return CATALOG_TEXT; }

// A failed read is kept just like a good one, so later calls return the same error without a
// retry. Initialization of a local static is thread-safe: concurrent first callers wait for the
// one read. The default parse options apply, so a key repeated within one object fails.
const std::expected<DesktopSettingsCatalog, json::Error>& desktop_settings_catalog() {
    // The text is compiled in and cannot change, so one read serves the whole process.
    static const auto catalog = json::read_text<DesktopSettingsCatalog>(CATALOG_TEXT);
    return catalog;
}

}  // namespace ostrel::models
