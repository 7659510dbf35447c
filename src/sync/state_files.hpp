// The synced-state files of the metadata folder. They belong to the gateway the last sync ran
// against: the sync writes them, and sign-in set-up removes them, in the order of `kAll`, when
// the gateway moves, at sign-out and at reset. Their absence means "never synced".
#pragma once

#include <array>
#include <string_view>

namespace ostrel::sync::state_files {

inline constexpr std::string_view kMcpServersFile = "mcp-servers.json";
inline constexpr std::string_view kLastSyncFile = "last-sync.json";
inline constexpr std::string_view kUserFile = "user.json";
// The accepted manifest envelope. Not part of `kAll`: it is tied to its gateway by its own
// "gateway" key, and a fetch for another gateway ignores it.
inline constexpr std::string_view kManifestEnvelopeFile = "manifest-envelope.json";

inline constexpr std::array<std::string_view, 3> kAll = {kMcpServersFile, kLastSyncFile, kUserFile};

}  // namespace ostrel::sync::state_files
