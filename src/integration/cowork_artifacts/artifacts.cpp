/*
 * Turns manifest artifacts into the JSON of the artifact store and of the workspace bundle,
 * computes the version of a set of artifacts and finds their folder in the session. The store's
 * record carries the page content, the bundle's does not; both take their plugin names from
 * plugin_names. The bundle types are written and read by matching to_json and json_read pairs, so
 * a field changed in one must change in the other. Nothing here writes to disk.
 */
#include "integration/cowork_artifacts/artifacts.hpp"

#include <algorithm>

#include "digest.hpp"
#include "integration/managed_skills.hpp"

namespace ostrel::integration::cowork_artifacts {

namespace {

std::vector<std::string> plugin_names(const ArtifactEntry& artifact) {
    std::vector<std::string> out;
    for (const auto& plugin : artifact.plugins) out.push_back(plugin.str());
    return out;
}

}  // namespace

// Shares the rule for skill ids, so a change to that rule changes which artifact ids are accepted
// too.
bool is_safe_artifact_id(std::string_view id) { return managed_skills::is_safe_skill_id(id); }

json::Value library_record(const ArtifactEntry& artifact) {
    json::Value out = json::Value::object();
    out["id"] = artifact.id.str();
    out["name"] = artifact.name;
    out["description"] = artifact.description;
    out["version"] = artifact.version;
    out["content"] = artifact.content;
    out["isStarred"] = artifact.starred;
    out["mcpTools"] = artifact.mcp_tools;
    if (!artifact.plugins.empty()) out["plugins"] = plugin_names(artifact);
    return out;
}

CoworkArtifactBundleRecord CoworkArtifactBundleRecord::of(const ArtifactEntry& artifact) {
    // Filled by position, and the first four members are all strings: swapping two of them would
    // still compile, so the order must follow the struct.
    return CoworkArtifactBundleRecord{artifact.id.str(), artifact.name,      artifact.description,
                                      artifact.version,  artifact.starred,   artifact.mcp_tools,
                                      plugin_names(artifact)};
}

void to_json(json::Value& out, const CoworkArtifactBundleRecord& record) {
    out = json::Value::object();
    out["id"] = record.id;
    out["name"] = record.name;
    out["description"] = record.description;
    out["version"] = record.version;
    out["isStarred"] = record.is_starred;
    out["mcpTools"] = record.mcp_tools;
    // Left out when empty, which json_read accepts by falling back to an empty list. A record
    // without plugins therefore comes back equal to the one written.
    if (!record.plugins.empty()) out["plugins"] = record.plugins;
}

std::expected<CoworkArtifactBundleRecord, json::Error> json_read(const json::Value& v,
                                                                 json::Tag<CoworkArtifactBundleRecord>) {
    // The fields are read in turn and the first failure ends the read with its error. Everything
    // but plugins must be present.
    const auto f = TRY(json::Fields::open(v, "CoworkArtifactBundleRecord"));
    auto id = TRY(f.required<std::string>("id"));
    auto name = TRY(f.required<std::string>("name"));
    auto description = TRY(f.required<std::string>("description"));
    auto version = TRY(f.required<std::string>("version"));
    auto starred = TRY(f.required<bool>("isStarred"));
    auto tools = TRY(f.required<std::vector<std::string>>("mcpTools"));
    auto plugins = TRY(f.or_default<std::vector<std::string>>("plugins", {}));
    return CoworkArtifactBundleRecord{std::move(id),   std::move(name), std::move(description), std::move(version),
                                      starred,         std::move(tools), std::move(plugins)};
}

void to_json(json::Value& out, const CoworkArtifactBundleManifest& manifest) {
    out = json::Value::object();
    out["artifacts"] = manifest.artifacts;
}

std::expected<CoworkArtifactBundleManifest, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<CoworkArtifactBundleManifest>) {
    const auto f = TRY(json::Fields::open(v, "CoworkArtifactBundleManifest"));
    auto artifacts = TRY(f.required<std::vector<CoworkArtifactBundleRecord>>("artifacts"));
    return CoworkArtifactBundleManifest{std::move(artifacts)};
}

std::string artifacts_version(const std::vector<ArtifactEntry>& artifacts) {
    std::vector<const ArtifactEntry*> sorted;
    for (const auto& artifact : artifacts) sorted.push_back(&artifact);
    // Sorts pointers, so the caller's list keeps its order and no page content is copied. The
    // order of the manifest does not affect the result; entries with the same id stay in the order
    // they came.
    std::ranges::stable_sort(sorted, {}, [](const ArtifactEntry* a) -> const std::string& { return a->id.str(); });
    std::string bytes;
    for (const auto* artifact : sorted) {
        // Only these three count: a new name or description alone leaves the version the same.
        for (const auto* part : {&artifact->id.str(), &artifact->version, &artifact->sha256.str()}) {
            bytes += *part;
            // The zero byte marks where a part ends. Without it, id "a" with version "11" and id
            // "a1" with version "1" would add the same bytes.
            bytes.push_back('\0');
        }
    }
    // Closes the list, so an empty set hashes the single byte 0x01 and not an empty text.
    bytes.push_back('\x01');
    return sha256_hex(std::string_view(bytes));
}

std::expected<std::optional<std::filesystem::path>, cowork_plugins::CoworkSessionError> artifacts_dir(
    const platform::Environment& env) {
    auto resolved = cowork_plugins::session_dir(env);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    // No session is a normal result and not an error, so callers must check both the expected and
    // the optional. The folder is only named here, not created or checked.
    if (!*resolved) return std::nullopt;
    return (*resolved)->session.path / "cowork_artifacts";
}

}  // namespace ostrel::integration::cowork_artifacts
