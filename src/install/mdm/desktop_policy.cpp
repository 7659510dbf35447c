/*
 * Checks operator-supplied Desktop settings against the settings catalog and compares Desktop
 * version numbers. json_read keeps the settings as JSON text; checked_settings parses that text
 * and checks the schema version, and validate then passes each key to check_setting, which uses
 * check_row for nested fields. The first failure ends the check and is returned. The version
 * functions are independent of this: installed_desktop_version asks a replaceable process-wide
 * probe, and version_at_least compares two version texts number by number.
 */
#include "install/mdm/desktop_policy.hpp"

#include <algorithm>
#include <charconv>
#include <mutex>

#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "obs/event.hpp"

namespace ostrel::install::mdm::desktop_policy {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::install::mdm::desktop_policy";
constexpr std::size_t kMaxInstructions = 3000;

using E = DesktopPolicyError;

std::unexpected<DesktopPolicyError> fail(auto variant) { return std::unexpected(DesktopPolicyError{std::move(variant)}); }

// True for an empty array, so `[]` is a valid "string[]" or "enum[]".
bool all_strings(const json::Value& value) {
    return std::all_of(value.begin(), value.end(), [](const json::Value& element) { return element.is_string(); });
}

// Whether `value` is of the catalog type `type`; a type the catalog does not define accepts
// nothing.
bool has_type(const json::Value& value, std::string_view type) {
    if (type == "boolean") return value.is_boolean();
    // A negative or fractional number is not an "integer" here.
    if (type == "integer") return value.is_number_unsigned();
    if (type == "number") return value.is_number();
    // For an enum only the shape is tested; whether the text is one of the listed values is tested
    // separately by `allowed`.
    if (type == "string" || type == "enum") return value.is_string();
    if (type == "object") return value.is_object();
    if (type == "string[]" || type == "enum[]") return value.is_array() && all_strings(value);
    if (type == "object[]")
        return value.is_array() &&
               std::all_of(value.begin(), value.end(), [](const json::Value& element) { return element.is_object(); });
    return false;
}

// An array passes when each element is listed, so an empty one passes too. An empty `values` would
// refuse every string, which is why the callers ask only when the catalog lists some.
bool allowed(const json::Value& value, const std::vector<std::string>& values) {
    const auto listed = [&](const json::Value& text) {
        return text.is_string() && std::ranges::find(values, text.get<std::string>()) != values.end();
    };
    if (value.is_string()) return listed(value);
    if (value.is_array()) return std::all_of(value.begin(), value.end(), listed);
    return false;
}

// Settings the catalog lets the operator set whose values the program must still own: the
// telemetry transport and its credentials.
bool telemetry_transport(std::string_view key) {
    return key == "otlpEndpoint" || key == "otlpAuthMode" || key == "otlpHeaders" || key == "otlpHeadersHelper" ||
           key == "otlpResourceAttributes";
}

// `row` must be an object, which check_setting makes sure of before each call. Fields are checked
// one by one first, then the fields a row of certain settings must have.
std::expected<void, DesktopPolicyError> check_row(const models::DesktopSetting& setting, const json::Value& row) {
    for (const auto& [name, value] : row.items()) {
        const auto field = setting.fields.find(name);
        const auto bad = [&] { return fail(E::BadField{setting.key, name}); };
        if (field == setting.fields.end()) return bad();
        if (!has_type(value, field->second.type)) return bad();
        if (!field->second.values.empty() && !allowed(value, field->second.values)) return bad();
        // Written as a negated `>=` so that NaN is refused along with negative numbers. Zero
        // passes.
        if (field->second.type == "number" && !(value.get<double>() >= 0)) return bad();
    }
    const auto has = [&](std::string_view name) { return row.contains(name); };
    // A price row must be complete: one absent price fails it, while a price of 0 counts as
    // present.
    if (setting.key == "inferenceModelPricing" &&
        !(has("name") && has("inputPerMtok") && has("outputPerMtok") && has("cacheReadPerMtok") &&
          has("cacheWritePerMtok")))
        return fail(E::PricingRow{});
    if ((setting.key == "allowedPluginMcpServers" || setting.key == "deniedPluginMcpServers") && !has("serverUrl"))
        return fail(E::MissingServerUrl{setting.key});
    return {};
}

std::expected<void, DesktopPolicyError> check_setting(const models::DesktopSetting& setting,
                                                      const json::Value& value) {
    const auto& key = setting.key;
    // Comes before the type check, so a setting the operator may not set is reported as controlled
    // whatever its value is.
    if (setting.disposition == "ostrel-owned" || setting.disposition == "inapplicable" || telemetry_transport(key))
        return fail(E::Controlled{key});
    if (!has_type(value, setting.type)) return fail(E::WrongType{key, setting.type});
    // Both limits are inclusive and an absent one leaves its side open. With min 1 and max 10, 10
    // passes and 11 fails.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if ((setting.min && number < *setting.min) || (setting.max && number > *setting.max))
            return fail(E::OutOfRange{key});
    }
    if (!setting.values.empty() && !allowed(value, setting.values)) return fail(E::BadEnumValue{key});
    // An object value is itself one row; an array is checked row by row, and the first bad row
    // ends the check.
    if (!setting.fields.empty()) {
        if (value.is_object()) TRY(check_row(setting, value));
        if (value.is_array())
            for (const auto& row : value)
                if (row.is_object()) TRY(check_row(setting, row));
    }
    // Only the decisions are checked, not the tool names. A decision that is not a string equals
    // neither word and fails.
    if (key == "builtinToolPolicy" && value.is_object() &&
        !std::all_of(value.begin(), value.end(), [](const json::Value& decision) { return decision == "allow" || decision == "ask"; }))
        return fail(E::ToolPolicyDecision{});
    if (key == "organizationInstructions" && value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        // A text within the limit comes back whole, so a shorter prefix means the text is too
        // long. A text exactly at the limit passes.
        if (identifiers::utf8_prefix(text, kMaxInstructions).size() < text.size())
            return fail(E::InstructionsTooLong{});
    }
    // An empty array is accepted; one with any element is refused, even when the catalog lists its
    // values.
    if (key == "otlpContentCapture" && value.is_array() && !value.empty()) return fail(E::ContentCapture{});
    return {};
}

// The settings object of a section whose schema is 1, or 0 without settings.
std::expected<json::Value, DesktopPolicyError> checked_settings(const Raw& raw) {
    if (raw.schema_version > 1) return fail(E::SchemaVersion{});
    auto settings = json::Value::object();
    if (raw.settings) {
        auto parsed = json::parse(*raw.settings);
        // Text that does not parse and JSON that is not an object give the same error.
        if (!parsed || !parsed->is_object()) return fail(E::WrongType{"settings", "object"});
        settings = std::move(*parsed);
    }
    // An empty object counts as no settings, so version 0 with `{}` passes.
    if (raw.schema_version == 0 && !settings.empty()) return fail(E::SchemaVersion{});
    return settings;
}

// Guards `version_probe`, which is read and replaced only while this is held.
std::mutex probe_mutex;
DesktopVersionProbe version_probe;

}  // namespace

std::expected<Raw, json::Error> json_read(const json::Value& v, json::Tag<Raw>) {
    const auto f = TRY(json::Fields::open(v, "Raw"));
    // A section that names no version counts as version 1 and may therefore carry settings.
    const auto schema_version = TRY(f.or_default<std::uint32_t>("schema_version", 1));
    const auto settings = TRY(f.optional<json::Value>("settings"));
    return Raw{schema_version, settings ? std::optional<std::string>(settings->dump()) : std::nullopt};
}

const std::expected<models::DesktopSettingsCatalog, json::Error>& settings_catalog() {
    return models::desktop_settings_catalog();
}

std::expected<void, DesktopPolicyError> validate(const Raw& raw) {
    // Runs before the catalog is looked at, so a bad version or shape is reported even when the
    // catalog failed to load. The other overload repeats the check, as it can be called on its
    // own.
    TRY(checked_settings(raw));
    const auto& catalog = settings_catalog();
    if (!catalog) return fail(E::Catalog{catalog.error()});
    return validate(raw, *catalog);
}

std::expected<void, DesktopPolicyError> validate(const Raw& raw, const models::DesktopSettingsCatalog& catalog) {
    const auto settings = TRY(checked_settings(raw));
    // The views point into the keys of `settings`, which must stay unchanged until the loop below
    // is done.
    std::vector<std::string_view> keys;
    for (const auto& [key, value] : settings.items()) keys.push_back(key);
    // Sorting fixes which error is reported when several settings are wrong: with bad "b" and "a",
    // it is the one for "a", whatever their order in the object.
    std::ranges::sort(keys);
    for (const auto key : keys) {
        const auto setting = std::ranges::find(catalog.settings, key, &models::DesktopSetting::key);
        if (setting == catalog.settings.end()) return fail(E::UnknownSetting{std::string(key)});
        TRY(check_setting(*setting, settings.at(std::string(key))));
    }
    return {};
}

DesktopVersionProbe replace_desktop_version_probe(DesktopVersionProbe probe) {
    const std::scoped_lock lock(probe_mutex);
    // Returns the previous probe, so a caller can put it back later.
    return std::exchange(version_probe, std::move(probe));
}

std::optional<std::string> installed_desktop_version() {
    DesktopVersionProbe probe;
    {
        // The probe is copied under the lock and called after its release. A slow probe then
        // blocks nobody, and one that replaces the probe itself does not deadlock on this
        // non-recursive mutex.
        const std::scoped_lock lock(probe_mutex);
        probe = version_probe;
    }
    // No Claude Desktop release runs on this platform.
    if (!probe) return std::nullopt;
    return probe();
}

std::optional<std::vector<std::uint64_t>> parse_desktop_version(std::string_view text) {
    const auto trimmed = identifiers::trim_unicode(text);
    std::vector<std::uint64_t> components;
    std::string_view rest = trimmed;
    while (true) {
        const auto dot = rest.find('.');
        // Without a further dot, `dot` is npos and the piece is the whole remainder.
        const auto piece = rest.substr(0, dot);
        std::uint64_t number = 0;
        const auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), number);
        // Each component must be digits only and not empty, so "1..2", "1.2.", "1.2b" and an empty
        // text are refused. One bad component makes the whole version unreadable.
        if (piece.empty() || ec != std::errc{} || end != piece.data() + piece.size()) {
            const auto error = piece.empty() ? std::string("empty version component")
                               : ec == std::errc::result_out_of_range
                                   ? fmt::format("version component `{}` is too large", piece)
                                   : fmt::format("version component `{}` is not a whole number", piece);
            LOG_WARN(kTarget, "invalid Desktop version", {"version", std::string(text)}, {"error", error});
            return std::nullopt;
        }
        components.push_back(number);
        if (dot == std::string_view::npos) return components;
        rest.remove_prefix(dot + 1);
    }
}

bool version_at_least(std::string_view a, std::string_view b) {
    auto left = parse_desktop_version(a);
    auto right = parse_desktop_version(b);
    // An unreadable version on either side gives false, so a false result does not prove that `a`
    // is older.
    if (!left || !right) return false;
    // Vectors compare element by element and a shorter prefix ranks lower, so without the padding
    // "1.2" would come before "1.2.0"; with it they are equal. Components compare as numbers,
    // which puts "1.10" above "1.9".
    const auto length = std::max(left->size(), right->size());
    left->resize(length, 0);
    right->resize(length, 0);
    return *left >= *right;
}

}  // namespace ostrel::install::mdm::desktop_policy
