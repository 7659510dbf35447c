// `status`, `logout` and `clean`: what a sign-in left on this machine, looked at or removed,
// without any network call.
#pragma once

#include <cstdint>

#include "context.hpp"

namespace ostrel::cli {

// The configuration, PAT and OAuth client files with whether each is present (the client's id,
// token endpoint and scopes when it loads; never its secret), the org-plugins folder with the
// last sync, the synced identity and the plugin, skill and agent counts, and the Cowork session
// with its settings file and one enable key per plugin. 1 after WARN "status failed: {error}"
// when the credential files cannot be located; every other gap is a placeholder or a line left
// out.
std::uint8_t status(context::OstrelContext& app);

// Signs out ("Removed PAT." and the two paths, whether or not a PAT was there); 1 after WARN
// "logout failed: {error}".
std::uint8_t logout(context::OstrelContext& app);

// Removes every local credential and configuration file and says what existed; 1 after WARN
// "clean failed: {error}". The org-plugins folder and host profiles stay.
std::uint8_t clean(context::OstrelContext& app);

}  // namespace ostrel::cli
