/*
 * Turns parsed JSON into the manifest's hook and artifact records, and converts hook events and
 * categories to text and back. An entry reader opens the value, takes its keys one at a time and
 * builds the record only after the last read succeeded. TRY leaves at the first error, so a caller
 * gets a whole record or an error, and the order of the reads decides which of several errors is
 * reported. The hook reader reaches the two enum readers through required<HookEvent> and
 * required<HookCategory>.
 */
#include "sync/manifest/hook.hpp"

#include "models/enum_text.hpp"

namespace ostrel::sync::manifest {

std::string_view text(HookEvent event) { return models::detail::enum_text(event, kHookEventTexts); }
std::string_view text(HookCategory category) { return models::detail::enum_text(category, kHookCategoryTexts); }

// Matches against the same table that text() uses, so both directions share one spelling. A new
// event needs its text at the matching place in that table.
std::expected<HookEvent, json::Error> json_read(const json::Value& v, json::Tag<HookEvent>) {
    return models::detail::read_enum_text<HookEvent>(v, kHookEventTexts);
}

std::expected<HookCategory, json::Error> json_read(const json::Value& v, json::Tag<HookCategory>) {
    return models::detail::read_enum_text<HookCategory>(v, kHookCategoryTexts);
}

std::expected<HookEntry, json::Error> json_read(const json::Value& v, json::Tag<HookEntry>) {
    const auto f = TRY(json::Fields::open(v, "HookEntry"));
    auto id = TRY(f.required<identifiers::HookId>("id"));
    auto name = TRY(f.required<std::string>("name"));
    auto description = TRY(f.required<std::string>("description"));
    auto version = TRY(f.required<std::string>("version"));
    const auto event = TRY(f.required<HookEvent>("event"));
    auto matcher = TRY(f.required<std::string>("matcher"));
    auto command = TRY(f.required<std::string>("command"));
    const auto is_async = TRY(f.or_default("is_async", false));
    const auto timeout = TRY(f.optional<std::uint32_t>("timeout"));
    const auto category = TRY(f.required<HookCategory>("category"));
    auto tags = TRY(f.or_default("tags", std::vector<std::string>{}));
    auto sha256 = TRY(f.required<Sha256Digest>("sha256"));
    // Filled by position: name, description, version, matcher and command are all strings, so two
    // of them swapped here would still compile.
    return HookEntry{std::move(id),      std::move(name),    std::move(description), std::move(version), event,
                     std::move(matcher), std::move(command), is_async,               timeout,            category,
                     std::move(tags),    std::move(sha256)};
}

std::expected<ArtifactEntry, json::Error> json_read(const json::Value& v, json::Tag<ArtifactEntry>) {
    const auto f = TRY(json::Fields::open(v, "ArtifactEntry"));
    auto id = TRY(f.required<identifiers::LibraryArtifactId>("id"));
    auto name = TRY(f.required<std::string>("name"));
    auto description = TRY(f.required<std::string>("description"));
    auto version = TRY(f.required<std::string>("version"));
    // Required, so an artifact without tools has to carry an empty list; leaving the key out is an
    // error, unlike "plugins" below.
    auto mcp_tools = TRY(f.required<std::vector<std::string>>("mcp_tools"));
    auto content = TRY(f.required<std::string>("content"));
    const auto starred = TRY(f.required<bool>("starred"));
    auto sha256 = TRY(f.required<Sha256Digest>("sha256"));
    auto plugins = TRY(f.or_default("plugins", std::vector<PluginId>{}));
    return ArtifactEntry{std::move(id),      std::move(name),    std::move(description), std::move(version),
                         std::move(mcp_tools), std::move(content), starred,              std::move(sha256),
                         std::move(plugins)};
}

}  // namespace ostrel::sync::manifest
