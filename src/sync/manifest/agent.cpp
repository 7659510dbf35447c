/*
 * Turns the JSON of an agent entry into typed values and stops at the first key that does not
 * read. The AgentEntry reader takes the keys one after another and gets its two component
 * selections through the PluginComponentRef reader, which relies on the two enum readers. The
 * entry is built only after its last key has been read, so a caller receives a whole entry or an
 * error.
 */
#include "sync/manifest/agent.hpp"

#include "models/enum_text.hpp"

namespace ostrel::sync::manifest {

// The text table lists its texts in the order of the enumerators; keep the two in step when adding
// one.
std::expected<ComponentSource, json::Error> json_read(const json::Value& v, json::Tag<ComponentSource>) {
    return models::detail::read_enum_text<ComponentSource>(v, kComponentSourceTexts);
}

std::expected<ComponentFilter, json::Error> json_read(const json::Value& v, json::Tag<ComponentFilter>) {
    return models::detail::read_enum_text<ComponentFilter>(v, kComponentFilterTexts);
}

std::expected<PluginComponentRef, json::Error> json_read(const json::Value& v, json::Tag<PluginComponentRef>) {
    const auto f = TRY(json::Fields::open(v, "PluginComponentRef"));
    // With {} as input these defaults give Explicit, no filter and two empty lists, the same value
    // as PluginComponentRef{}.
    const auto source = TRY(f.or_default("source", ComponentSource::Explicit));
    const auto filter = TRY(f.optional<ComponentFilter>("filter"));
    auto include = TRY(f.or_default("include", std::vector<std::string>{}));
    auto exclude = TRY(f.or_default("exclude", std::vector<std::string>{}));
    return PluginComponentRef{source, filter, std::move(include), std::move(exclude)};
}

std::expected<AgentEntry, json::Error> json_read(const json::Value& v, json::Tag<AgentEntry>) {
    const auto f = TRY(json::Fields::open(v, "AgentEntry"));
    // The order of these reads decides which error surfaces: with "id" and "endpoint" both
    // missing, the failure reported is that of "id".
    auto id = TRY(f.required<std::string>("id"));
    auto name = TRY(f.required<identifiers::AgentName>("name"));
    auto display_name = TRY(f.required<std::string>("display_name"));
    auto description = TRY(f.required<std::string>("description"));
    auto version = TRY(f.required<std::string>("version"));
    auto endpoint = TRY(f.required<std::string>("endpoint"));
    const auto enabled = TRY(f.required<bool>("enabled"));
    const auto is_default = TRY(f.required<bool>("is_default"));
    const auto is_primary = TRY(f.required<bool>("is_primary"));
    auto provider = TRY(f.optional<std::string>("provider"));
    auto model = TRY(f.optional<std::string>("model"));
    auto mcp_servers = TRY(f.or_default("mcp_servers", PluginComponentRef{}));
    auto skills = TRY(f.or_default("skills", PluginComponentRef{}));
    auto tags = TRY(f.or_default("tags", std::vector<std::string>{}));
    auto system_prompt = TRY(f.optional<std::string>("system_prompt"));
    // Values are matched to members by position, so this list must follow the declaration order of
    // AgentEntry; swapping display_name and description would still compile.
    return AgentEntry{std::move(id),          std::move(name),        std::move(display_name), std::move(description),
                      std::move(version),     std::move(endpoint),    enabled,                 is_default,
                      is_primary,             std::move(provider),    std::move(model),        std::move(mcp_servers),
                      std::move(skills),      std::move(tags),        std::move(system_prompt)};
}

}  // namespace ostrel::sync::manifest
