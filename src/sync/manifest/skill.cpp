/*
 * Turns the JSON of skill and rule entries into records. Each reader opens the object once, pulls
 * its keys from the same Fields value and builds the record only after the last key was read, so a
 * caller gets a whole entry or the first error. TRY returns that error at once, which makes the
 * order of the reads the order in which faults are reported.
 */
#include "sync/manifest/skill.hpp"

namespace ostrel::sync::manifest {

namespace {

// Checks the kind here because json::Value by itself does not demand an object: a number or a
// string would otherwise pass as front matter. An empty object stays a present value, unlike an
// absent key.
std::expected<std::optional<json::Value>, json::Error> read_frontmatter(const json::Fields& f) {
    auto value = TRY(f.optional<json::Value>("frontmatter"));
    if (value && !value->is_object()) return std::unexpected(json::invalid_type(*value, "a map"));
    return value;
}

}  // namespace

std::expected<SkillSource, json::Error> json_read(const json::Value& v, json::Tag<SkillSource>) {
    const auto f = TRY(json::Fields::open(v, "SkillSource"));
    auto plugin_id = TRY(f.required<PluginId>("plugin_id"));
    auto path = TRY(f.required<std::string>("path"));
    return SkillSource{std::move(plugin_id), std::move(path)};
}

std::expected<SkillEntry, json::Error> json_read(const json::Value& v, json::Tag<SkillEntry>) {
    const auto f = TRY(json::Fields::open(v, "SkillEntry"));
    // Read before the required keys, so a malformed publication is reported even when "id" is
    // missing too.
    auto publication = TRY(f.optional<ManagedPublicationRef>("publication"));
    auto id = TRY(f.required<identifiers::SkillId>("id"));
    auto name = TRY(f.required<identifiers::SkillName>("name"));
    auto description = TRY(f.required<std::string>("description"));
    auto file_path = TRY(f.required<std::string>("file_path"));
    auto tags = TRY(f.or_default("tags", std::vector<std::string>{}));
    auto sha256 = TRY(f.required<Sha256Digest>("sha256"));
    auto instructions = TRY(f.optional<std::string>("instructions"));
    auto source = TRY(f.optional<SkillSource>("source"));
    auto hosts = TRY(f.or_default("hosts", std::vector<std::string>{}));
    auto plugins = TRY(f.or_default("plugins", std::vector<PluginId>{}));
    auto frontmatter = TRY(read_frontmatter(f));
    // The initializer is positional and must follow the struct's field order; swapping two fields
    // of one type, such as description and file_path, would still compile.
    return SkillEntry{std::move(publication), std::move(id),           std::move(name),   std::move(description),
                      std::move(file_path),   std::move(tags),         std::move(sha256), std::move(instructions),
                      std::move(source),      std::move(hosts),        std::move(plugins), std::move(frontmatter)};
}

std::expected<RuleEntry, json::Error> json_read(const json::Value& v, json::Tag<RuleEntry>) {
    const auto f = TRY(json::Fields::open(v, "RuleEntry"));
    auto id = TRY(f.required<identifiers::MarketplaceRuleId>("id"));
    auto name = TRY(f.required<identifiers::RuleName>("name"));
    auto description = TRY(f.required<std::string>("description"));
    auto file_path = TRY(f.required<std::string>("file_path"));
    auto tags = TRY(f.or_default("tags", std::vector<std::string>{}));
    auto sha256 = TRY(f.required<Sha256Digest>("sha256"));
    auto instructions = TRY(f.required<std::string>("instructions"));
    auto hosts = TRY(f.or_default("hosts", std::vector<std::string>{}));
    auto plugins = TRY(f.or_default("plugins", std::vector<PluginId>{}));
    // Read last here, unlike in a skill: with a malformed publication and a missing "id", the
    // error is about "id".
    auto publication = TRY(f.optional<ManagedPublicationRef>("publication"));
    return RuleEntry{std::move(id),     std::move(name),         std::move(description), std::move(file_path),
                     std::move(tags),   std::move(sha256),       std::move(instructions), std::move(hosts),
                     std::move(plugins), std::move(publication)};
}

}  // namespace ostrel::sync::manifest
