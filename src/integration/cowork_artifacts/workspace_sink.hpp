// The workspace bundle: one "<id>.html" page per artifact with a safe id and "manifest.json"
// in the user's workspace, so the pages open outside Claude Desktop. Ordinary files, rewritten
// only when the manifest's artifacts changed; an empty set never clears them.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "integration/cowork_artifacts/artifacts.hpp"
#include "integration/host_app.hpp"

namespace ostrel::integration::cowork_artifacts::workspace_sink {

// The workspace folder joined with "nimbrel/artifacts"; none without a workspace folder.
std::optional<std::filesystem::path> workspace_dir(const platform::Environment& env = {});

// Io "create <path>", "remove stale staged page <path>", "write <path>"; Serialize
// "manifest.json".
std::expected<void, IntegrationError> stage_bundle(const std::vector<ArtifactEntry>& artifacts,
                                                   const platform::Environment& env = {});

}  // namespace ostrel::integration::cowork_artifacts::workspace_sink
