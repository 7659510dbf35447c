// Org-plugins provisioning: the sync's way out of the per-user fallback. Once per process it
// asks for administrator approval and lets an elevated run of this program create the
// system-wide org-plugins folder and grant the user read-write access on it, then resolves the
// folder again.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "context/sync_gate.hpp"
#include "integration/claude_desktop/windows/org_plugins.hpp"
#include "platform/elevation.hpp"
#include "platform/environment.hpp"
#include "sync/provision_error.hpp"

namespace ostrel::context {
class OstrelContext;
}

namespace ostrel::sync::provision {

using integration::claude_desktop::windows::org_plugins::OrgPluginsDir;

// The system-wide org-plugins folder and the SID of the user who is to write there.
struct ProvisionTarget {
    std::filesystem::path path;
    std::string grant_user;
};

// system_org_plugins_dir with the current user's SID; "system org-plugins path unresolvable"
// when the folder is empty or relative.
std::expected<ProvisionTarget, std::string> system_org_plugins_target(const platform::Environment& env = {});

// What provisioning works with besides the context.
struct ProvisionServices {
    // Shows the approval prompt and runs the elevated child; must outlive the call.
    platform::ElevatedLauncher* launcher = nullptr;
    platform::Environment env;
    // Resolves the org-plugins folder afterwards.
    std::function<std::optional<OrgPluginsDir>()> resolve;
};

// Runs once per process (context's claim; later calls yield none at once): resolves the target
// (Stage "org-plugins"), creates the private work folder (Stage {folder}), logs INFO
// "requesting one-time administrator approval to provision org-plugins for Cowork" (`path`),
// runs the elevated job with only its org-plugins step on the blocking pool, holding `guard`
// until it ends (Task when the job does not complete, Elevated with the job's error), adds the
// activity line "verified {operation} {target}" per completed step and resolves again: the
// system-wide folder when that is now in force, else none.
boost::asio::awaitable<std::expected<std::optional<OrgPluginsDir>, ProvisionError>> provision_org_plugins(
    const context::OstrelContext& ctx, std::shared_ptr<const context::SyncPermit> guard, ProvisionServices services);

}  // namespace ostrel::sync::provision
