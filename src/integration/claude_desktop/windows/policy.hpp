// The Claude Desktop managed policy as the program sees it: the value names it owns under
// "SOFTWARE\Policies\Claude" (it writes, compares and removes those and leaves every other value
// alone), and the effective policy read into a snapshot that never holds the API key itself.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "config/store/store.hpp"
#include "install/mdm/policy.hpp"
#include "integration/profile_state.hpp"

namespace ostrel::integration::claude_desktop::windows {

inline constexpr std::string_view kApiKeyName = "inferenceGatewayApiKey";

// The names the managed policy carried before the telemetry, deployment and egress switches.
// The uninstall clears both lists, so they stay separate.
inline constexpr std::array<std::string_view, 28> kBaseOwnedNames = {
    "inferenceProvider",
    "inferenceGatewayBaseUrl",
    "inferenceGatewayApiKey",
    "inferenceGatewayAuthScheme",
    "inferenceCustomHeaders",
    "inferenceModels",
    "modelPrefer1mContext",
    "allowedWorkspaceFolders",
    "managedMcpServers",
    "inferenceStreamIdleTimeoutSec",
    "modelDiscoveryEnabled",
    "alwaysStartWithDefaultModel",
    "builtinToolPolicy",
    "toolSearchEnabled",
    "disableBundledSkills",
    "chatAdvancedFileAnalysisEnabled",
    "mcpToolTimeoutSec",
    "disableAutoUpdates",
    "autoUpdaterEnforcementHours",
    "relaunchEnforcementHours",
    "configRecheckIntervalMinutes",
    "otlpDesktopLogLevel",
    "otlpContentCapture",
    "otlpTracesEnabled",
    "deploymentDisplayName",
    "otlpEndpoint",
    "otlpProtocol",
    "otlpAuthMode",
};
// Every name one rendering may write.
inline constexpr const auto& kFullOwnedNames = install::mdm::policy::kOwnedValueNames;

// The union of both lists plus the keys of `expected`, sorted by byte order, each once.
std::vector<std::string> owned_policy_names(std::span<const ExpectedSetting> expected = {});

// The effective policy: the values of the first hive whose Claude key exists.
struct PolicySnapshot {
    std::optional<std::string> source;  // the key's folder; none when nothing was found
    std::optional<std::string> api_key_fingerprint;
    std::optional<std::string> error;  // "read the Claude Desktop managed policy: {store error}"
    std::map<std::string, std::string> display;  // the API key as "<present, N chars>"
    std::map<std::string, std::string> values;   // the API key as its fingerprint
};

// Never fails: a store failure becomes the snapshot's error. The API key's fingerprint is taken
// of the trimmed value; N counts its characters that are not Unicode white space.
PolicySnapshot read_policy_snapshot(const config::store::PolicyStore& store, std::span<const std::string> names);

}  // namespace ostrel::integration::claude_desktop::windows
