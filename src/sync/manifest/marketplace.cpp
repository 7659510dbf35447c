/*
 * Reads the manifest's marketplace records from JSON and writes the external source and plugin
 * records back. Reading runs from the outside in: the marketplace reader asks for its lists and
 * sections, which call the readers of their element types, and the first error at any depth ends
 * the whole read through TRY. The "opencode" section takes an extra step, first read as published
 * and then folded into the form the marketplace stores. Two helpers hold the checks that go beyond
 * the JSON type, on the client version and the CLI defaults.
 */
#include "sync/manifest/marketplace.hpp"

#include <algorithm>

#include "json/write.hpp"
#include "models/enum_text.hpp"
#include "semver.hpp"

namespace ostrel::sync::manifest {

namespace {

// The parse result serves only as a check: the text is returned as it was written, not in a
// normalised form. With no version given the check is skipped and none is returned.
std::expected<std::optional<std::string>, json::Error> read_min_client_version(const json::Fields& f) {
    auto text = TRY(f.optional<std::string>("min_client_version"));
    if (text && !semver::parse(*text))
        return std::unexpected(json::invalid_value(json::describe(json::Value(*text)), "a semantic version"));
    return text;
}

// Reading as a plain json::Value accepts more than objects, so the kind has to be tested here: a
// value such as [] or 3 fails with "a map" as the expected type. The members inside are not looked
// at.
std::expected<json::Value, json::Error> read_cli_defaults(const json::Fields& f) {
    auto value = TRY(f.or_default("cli_defaults", json::Value::object()));
    if (!value.is_object()) return std::unexpected(json::invalid_type(value, "a map"));
    return value;
}

}  // namespace

// Only "source" must be there. Neither its text nor the combination of the other keys is checked,
// so code using the record has to handle a source with neither "repo" nor "url".
std::expected<ManifestExternalMarketplaceSource, json::Error> json_read(
    const json::Value& v, json::Tag<ManifestExternalMarketplaceSource>) {
    const auto f = TRY(json::Fields::open(v, "ManifestExternalMarketplaceSource"));
    auto source = TRY(f.required<std::string>("source"));
    auto repo = TRY(f.optional<std::string>("repo"));
    auto url = TRY(f.optional<std::string>("url"));
    auto ref = TRY(f.optional<std::string>("ref"));
    return ManifestExternalMarketplaceSource{std::move(source), std::move(repo), std::move(url), std::move(ref)};
}

void to_json(json::Value& out, const ManifestExternalMarketplaceSource& source) {
    // Starts from a fresh object, so nothing the caller had in `out` survives and an unset
    // optional leaves no key behind.
    out = json::Value::object();
    out["source"] = source.source;
    json::put_optional(out, "repo", source.repo);
    json::put_optional(out, "url", source.url);
    json::put_optional(out, "ref", source.ref);
}

std::expected<ManifestExternalMarketplace, json::Error> json_read(const json::Value& v,
                                                                  json::Tag<ManifestExternalMarketplace>) {
    const auto f = TRY(json::Fields::open(v, "ManifestExternalMarketplace"));
    auto name = TRY(f.required<std::string>("name"));
    auto source = TRY(f.required<ManifestExternalMarketplaceSource>("source"));
    return ManifestExternalMarketplace{std::move(name), std::move(source)};
}

std::expected<ManifestExternalPluginSource, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<ManifestExternalPluginSource>) {
    const auto f = TRY(json::Fields::open(v, "ManifestExternalPluginSource"));
    auto source = TRY(f.required<std::string>("source"));
    auto repo = TRY(f.optional<std::string>("repo"));
    auto url = TRY(f.optional<std::string>("url"));
    auto path = TRY(f.optional<std::string>("path"));
    auto ref = TRY(f.optional<std::string>("ref"));
    // A plain optional text here, not a Sha256Digest as in the hook and plugin entries, so its
    // form is not checked.
    auto sha = TRY(f.optional<std::string>("sha"));
    return ManifestExternalPluginSource{std::move(source), std::move(repo), std::move(url),
                                        std::move(path),   std::move(ref),  std::move(sha)};
}

void to_json(json::Value& out, const ManifestExternalPluginSource& source) {
    out = json::Value::object();
    out["source"] = source.source;
    json::put_optional(out, "repo", source.repo);
    json::put_optional(out, "url", source.url);
    json::put_optional(out, "path", source.path);
    json::put_optional(out, "ref", source.ref);
    json::put_optional(out, "sha", source.sha);
}

// The two readers stand for the two alternatives of the variant: "a" gives the text, ["a"] a list
// of one. A list such as ["a", 3] fits neither, since its second element is not a text.
std::expected<ExternalPluginSkills, json::Error> json_read(const json::Value& v, json::Tag<ExternalPluginSkills>) {
    return json::read_untagged<ExternalPluginSkills>(
        v, "ExternalPluginSkills", [](const json::Value& s) { return json::read<std::string>(s); },
        [](const json::Value& l) { return json::read<std::vector<std::string>>(l); });
}

void to_json(json::Value& out, const ExternalPluginSkills& skills) {
    // Assigns whichever alternative is held, so a list of one stays a list and does not collapse
    // into a bare text.
    std::visit([&](const auto& value) { out = value; }, skills.value);
}

std::expected<ManifestExternalPlugin, json::Error> json_read(const json::Value& v, json::Tag<ManifestExternalPlugin>) {
    const auto f = TRY(json::Fields::open(v, "ManifestExternalPlugin"));
    auto name = TRY(f.required<std::string>("name"));
    auto source = TRY(f.required<ManifestExternalPluginSource>("source"));
    auto description = TRY(f.optional<std::string>("description"));
    auto version = TRY(f.optional<std::string>("version"));
    // Kept optional instead of defaulting to false, so that "not given" and an explicit false stay
    // different and to_json can leave the key out again.
    const auto strict = TRY(f.optional<bool>("strict"));
    auto skills = TRY(f.optional<ExternalPluginSkills>("skills"));
    return ManifestExternalPlugin{std::move(name),    std::move(source), std::move(description),
                                  std::move(version), strict,            std::move(skills)};
}

void to_json(json::Value& out, const ManifestExternalPlugin& plugin) {
    out = json::Value::object();
    out["name"] = plugin.name;
    // Nested record, written by its own to_json above; the same goes for "skills" when it is set.
    out["source"] = plugin.source;
    json::put_optional(out, "description", plugin.description);
    json::put_optional(out, "version", plugin.version);
    json::put_optional(out, "strict", plugin.strict);
    json::put_optional(out, "skills", plugin.skills);
}

// An empty object is valid and gives a record without a budget, which differs from a marketplace
// that has no "claude_code" section at all.
std::expected<ManifestClaudeCode, json::Error> json_read(const json::Value& v, json::Tag<ManifestClaudeCode>) {
    const auto f = TRY(json::Fields::open(v, "ManifestClaudeCode"));
    const auto budget = TRY(f.optional<std::uint32_t>("skill_listing_budget_chars"));
    return ManifestClaudeCode{budget};
}

std::expected<ThemeRef, json::Error> json_read(const json::Value& v, json::Tag<ThemeRef>) {
    const auto f = TRY(json::Fields::open(v, "ThemeRef"));
    auto name = TRY(f.required<std::string>("name"));
    auto sha = TRY(f.required<std::string>("sha"));
    return ThemeRef{std::move(name), std::move(sha)};
}

std::string_view text(ThemeMode mode) { return models::detail::enum_text(mode, kThemeModeTexts); }

std::expected<ThemeMode, json::Error> json_read(const json::Value& v, json::Tag<ThemeMode>) {
    return models::detail::read_enum_text<ThemeMode>(v, kThemeModeTexts);
}

void to_json(json::Value& out, ThemeMode mode) { out = text(mode); }

// Reads the section without interpreting it: "theme" and "themes" stay apart here, and
// apply_default_theme joins them. The version check runs first, so a bad version is reported
// before a bad theme.
std::expected<ManifestOpenCodeWire, json::Error> json_read(const json::Value& v, json::Tag<ManifestOpenCodeWire>) {
    const auto f = TRY(json::Fields::open(v, "ManifestOpenCodeWire"));
    auto min_client_version = TRY(read_min_client_version(f));
    auto themes = TRY(f.or_default("themes", std::vector<ThemeRef>{}));
    auto theme = TRY(f.optional<ThemeRef>("theme"));
    auto default_theme = TRY(f.optional<std::string>("default_theme"));
    const auto theme_mode = TRY(f.optional<ThemeMode>("theme_mode"));
    auto cli_defaults = TRY(read_cli_defaults(f));
    return ManifestOpenCodeWire{std::move(min_client_version), std::move(themes), std::move(theme),
                                std::move(default_theme),      theme_mode,        std::move(cli_defaults)};
}

// Takes the wire record by value because it is used up: its members are changed in place and then
// moved into the result. Without a single theme, the list and the default pass through unchanged.
ManifestOpenCode apply_default_theme(ManifestOpenCodeWire wire) {
    if (wire.theme) {
        // Has to come before the push_back below, which moves the theme away and with it the name
        // copied here.
        if (!wire.default_theme) wire.default_theme = wire.theme->name;
        // Compares name and sha together. With themes [{a,1}], theme {a,1} adds nothing, while
        // {b,2} gives [{a,1},{b,2}] and, with no explicit default, the default "b". A theme {a,2}
        // is also added, since its sha differs.
        if (std::find(wire.themes.begin(), wire.themes.end(), *wire.theme) == wire.themes.end())
            wire.themes.push_back(std::move(*wire.theme));
    }
    // The member order differs from the wire record: default_theme comes before
    // min_client_version. Both are optional strings, so a swap would compile.
    return ManifestOpenCode{std::move(wire.themes), std::move(wire.default_theme), std::move(wire.min_client_version),
                            wire.theme_mode, std::move(wire.cli_defaults)};
}

std::expected<ManifestOpenCode, json::Error> json_read(const json::Value& v, json::Tag<ManifestOpenCode>) {
    return apply_default_theme(TRY(json::read<ManifestOpenCodeWire>(v)));
}

std::expected<ManifestMarketplace, json::Error> json_read(const json::Value& v, json::Tag<ManifestMarketplace>) {
    const auto f = TRY(json::Fields::open(v, "ManifestMarketplace"));
    auto id = TRY(f.required<std::string>("id"));
    auto name = TRY(f.required<std::string>("name"));
    // Required even when the marketplace groups no plugins, in contrast to the lists below, which
    // become empty when their key is absent.
    auto plugin_ids = TRY(f.required<std::vector<identifiers::PluginId>>("plugin_ids"));
    auto allow = TRY(f.or_default("allow_cross_marketplace_dependencies_on", std::vector<std::string>{}));
    auto external_marketplaces = TRY(f.or_default("external_marketplaces", std::vector<ManifestExternalMarketplace>{}));
    auto external_plugins = TRY(f.or_default("external_plugins", std::vector<ManifestExternalPlugin>{}));
    auto claude_code = TRY(f.optional<ManifestClaudeCode>("claude_code"));
    // Goes through the ManifestOpenCode reader, so the stored section already has its single theme
    // folded in.
    auto opencode = TRY(f.optional<ManifestOpenCode>("opencode"));
    return ManifestMarketplace{std::move(id),
                               std::move(name),
                               std::move(plugin_ids),
                               std::move(allow),
                               std::move(external_marketplaces),
                               std::move(external_plugins),
                               std::move(claude_code),
                               std::move(opencode)};
}

}  // namespace ostrel::sync::manifest
