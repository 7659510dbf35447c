// The state reload: re-reads from disk and the system every field of the GUI state that no
// running job produces (configuration and gateway in force, first-use records, credential
// files and cache, elevation, the org-plugins folder and its counts, the last recorded sync,
// the stored manifest's host model filters). It never fails: every problem becomes a value the
// page shows (the gateway status reason, an "unreadable: …" summary, absent counts).
#pragma once

#include "gui/state.hpp"
#include "platform/environment.hpp"

namespace ostrel::gui::state {

// Runs on `state` under the caller's write lock (or before the record is shared). A
// configuration that does not load sets only the gateway status (unreachable with its error),
// the cached token and the verified identity (both none).
void reload(AppState& state, const platform::Environment& env);

// The org-plugins counts of `dir`, each listing the folder anew; a failed listing leaves that
// count none.
struct PluginCounts {
    std::optional<std::uint64_t> plugins;
    std::optional<std::uint64_t> malformed;
    std::optional<std::uint64_t> skills;
    std::optional<std::uint64_t> agents;
};
PluginCounts count_org_plugins(const std::filesystem::path& dir);

}  // namespace ostrel::gui::state
