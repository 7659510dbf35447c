// The artifact store in the Cowork session: "library.json" keyed by every artifact id,
// "staging/<id>.json" per artifact with a safe id, and "version.json" naming the set of
// artifacts written. Store files are private. The store is rewritten only when the set changed
// or a sink is missing or stale, and an empty set never clears it.
#pragma once

#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "integration/cowork_artifacts/artifacts.hpp"
#include "integration/host_app.hpp"

namespace ostrel::integration::cowork_artifacts::sink {

// What the GUI reads back of a stored artifact; other keys are ignored.
struct StoredArtifactSummary {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::vector<std::string>> plugins;
    friend bool operator==(const StoredArtifactSummary&, const StoredArtifactSummary&) = default;
};
std::expected<StoredArtifactSummary, json::Error> json_read(const json::Value& v, json::Tag<StoredArtifactSummary>);

// The store's "library.json" by id; members that do not read as a summary are dropped, and a
// missing or unreadable file, or one that is not a JSON object, reads as empty.
std::map<std::string, StoredArtifactSummary> read_library(const std::filesystem::path& store);

// The stems of the regular files named "*<extension>" directly in `dir`; none for a missing dir.
std::set<std::string> stems(const std::filesystem::path& dir, std::string_view extension);

// The Io failure of the artifact writers: `context` says what was being done to which path.
IntegrationError io_failure(std::string context, io::Error source);

// Brings the store at `store` to `artifacts`. Io "create <path>", "write <path>", "remove stale
// staged artifact <path>"; Serialize "artifact record", "version.json".
std::expected<void, IntegrationError> write_store(const std::filesystem::path& store,
                                                  const std::vector<ArtifactEntry>& artifacts);

}  // namespace ostrel::integration::cowork_artifacts::sink
