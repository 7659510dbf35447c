// The manifest's artifacts (self-contained pages) for Claude Desktop's Cowork: the records of
// the artifact store in the Cowork session, the workspace bundle's records, and the version
// that says which set of artifacts a store holds.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "integration/cowork_plugins/session.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"
#include "sync/manifest/hook.hpp"

namespace ostrel::integration::cowork_artifacts {

using sync::manifest::ArtifactEntry;

// An id used in a file name: only ASCII letters, digits, "-" and "_".
bool is_safe_artifact_id(std::string_view id);

// A value of "library.json" and a staged record: {"id", "name", "description", "version",
// "content", "isStarred", "mcpTools", "plugins"}, "plugins" left out when empty.
json::Value library_record(const ArtifactEntry& artifact);

// An entry of the workspace "manifest.json": the library record without "content".
struct CoworkArtifactBundleRecord {
    std::string id;
    std::string name;
    std::string description;
    std::string version;
    bool is_starred = false;
    std::vector<std::string> mcp_tools;
    std::vector<std::string> plugins;
    static CoworkArtifactBundleRecord of(const ArtifactEntry& artifact);
    friend bool operator==(const CoworkArtifactBundleRecord&, const CoworkArtifactBundleRecord&) = default;
};
void to_json(json::Value& out, const CoworkArtifactBundleRecord& record);
std::expected<CoworkArtifactBundleRecord, json::Error> json_read(const json::Value& v,
                                                                 json::Tag<CoworkArtifactBundleRecord>);

// {"artifacts": [...]}, safe ids only, in manifest order.
struct CoworkArtifactBundleManifest {
    std::vector<CoworkArtifactBundleRecord> artifacts;
};
void to_json(json::Value& out, const CoworkArtifactBundleManifest& manifest);
std::expected<CoworkArtifactBundleManifest, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<CoworkArtifactBundleManifest>);

// Lower-case hex SHA-256 of "id\0version\0sha256\0" per artifact sorted by id, then 0x01.
std::string artifacts_version(const std::vector<ArtifactEntry>& artifacts);

// "<session>/cowork_artifacts"; none without a session.
std::expected<std::optional<std::filesystem::path>, cowork_plugins::CoworkSessionError> artifacts_dir(
    const platform::Environment& env = {});

}  // namespace ostrel::integration::cowork_artifacts
