/*
 * Keeps a JSON file of tool names per server in step with probe results. Each operation resolves
 * the path first and fails if there is none. Update and prune read the whole file, edit the map in
 * memory and replace the file atomically, so content that does not parse stops them before they
 * write. Removal does not read the file, so it also works on one that no longer parses.
 */
#include "install/mdm/sync_tool_catalog.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "json/strict.hpp"

namespace ostrel::install::mdm::sync {

namespace {

namespace fs = std::filesystem;
using proxy::mcp_probe::McpAuthState;

std::expected<fs::path, io::Error> catalog_path(const platform::Environment& env) {
    auto path = tool_catalog_path(env);
    if (!path) return std::unexpected(io::other("ostrel metadata directory unresolvable"));
    return std::move(*path);
}

std::expected<ToolCatalog, io::Error> load_from(const fs::path& path) {
    const auto text = TRY(fsutil::read_to_string_if_exists(path));
    // An existing but empty file is not this case: its text goes to the parser.
    if (!text) return ToolCatalog{};
    auto catalog = json::read_text<ToolCatalog>(*text);
    if (!catalog)
        return std::unexpected(
            io::error(io::ErrorKind::InvalidData, fmt::format("parse {}: {}", path.string(), catalog.error().message)));
    return std::move(*catalog);
}

std::expected<void, io::Error> write_to(const fs::path& path, const ToolCatalog& catalog) {
    // With the replace handler, bytes in a name that are not UTF-8 become the replacement
    // character; the default handler would throw.
    return fsutil::write_file_atomic(path, json::Value(catalog).dump(2, ' ', false, json::Value::error_handler_t::replace) + "\n");
}

}  // namespace

std::optional<fs::path> tool_catalog_path(const platform::Environment& env) {
    auto dir = basedirs::metadata_dir(env);
    if (!dir) return std::nullopt;
    return *dir / kToolCatalogFileName;
}

std::expected<ToolCatalog, io::Error> load_tool_catalog(const platform::Environment& env) {
    const auto path = TRY(catalog_path(env));
    return load_from(path);
}

std::expected<ToolCatalog, io::Error> update_tool_catalog(std::span<const proxy::mcp_probe::McpServerAuth> results,
                                                          const platform::Environment& env) {
    const auto path = TRY(catalog_path(env));
    auto catalog = TRY(load_from(path));
    for (const auto& result : results) {
        if (result.id.empty()) continue;
        if (result.state != McpAuthState::Authenticated) {
            catalog.erase(result.id);
            continue;
        }
        std::vector<std::string> names;
        names.reserve(result.tools.size());
        for (const auto& tool : result.tools) names.push_back(tool.name);
        std::ranges::sort(names);
        // unique drops only neighbouring repeats, hence the sort before it: b, a, b becomes a, b,
        // b and then a, b. A server that authenticated but listed no tools still gets an entry,
        // with an empty list.
        const auto repeats = std::ranges::unique(names);
        names.erase(repeats.begin(), repeats.end());
        catalog.insert_or_assign(result.id, std::move(names));
    }
    TRY(write_to(path, catalog));
    return catalog;
}

std::expected<void, io::Error> prune_tool_catalog(std::span<const std::string> current,
                                                  const platform::Environment& env) {
    const auto path = TRY(catalog_path(env));
    auto catalog = TRY(load_from(path));
    // An empty `current` drops every entry.
    const auto dropped = std::erase_if(
        catalog, [&](const auto& entry) { return std::ranges::find(current, entry.first) == current.end(); });
    // Returning here also means that pruning a missing file does not create one.
    if (dropped == 0) return {};
    return write_to(path, catalog);
}

std::expected<void, io::Error> remove_tool_catalog(const platform::Environment& env) {
    const auto path = TRY(catalog_path(env));
    return fsutil::remove_file_if_exists(path);
}

}  // namespace ostrel::install::mdm::sync
