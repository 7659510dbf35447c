// A managed plugin's hook file ("hooks/hooks.json"): the gateway's governance and tracking
// hooks pointed at the local proxy with a plugin-scoped token, and the manifest hooks the
// plugin includes. Written owner-only, as it carries the token.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/environment.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest/hook.hpp"
#include "sync/manifest/plugin.hpp"
#include "sync/outcome.hpp"

namespace ostrel::sync::apply::hooks {

// What the hook file needs of the local proxy and of this program.
struct LoopbackHooks {
    std::uint16_t port = 0;
    std::optional<std::string> secret;  // the proxy's; else the one on file, minted when none
    platform::Environment env = {};     // where the secret file is found
    std::optional<std::filesystem::path> executable;  // for "comms-drain"; none leaves it out
};

// Writes "<installed>/hooks/hooks.json" and reads it back: the governance hooks on the 13
// events when "governance", the "comms-drain" commands on "UserPromptSubmit" and "Stop" when
// "comms" too (the executable path in POSIX single quotes), then each included manifest hook
// (WARN "plugin references a hook that is not in the manifest; skipping" for an unknown id).
// Errors: Io "create {hooks folder}", "loopback secret for hooks.json ({id})", "write {path}",
// "verify {path}"; Serialize "hooks.json for {id}".
std::expected<FileReceipt, ApplyError> write_hook_file(const LoopbackHooks& loopback, const manifest::PluginEntry& plugin,
                                                       const std::filesystem::path& installed,
                                                       const std::vector<manifest::HookEntry>& payload_hooks);

}  // namespace ostrel::sync::apply::hooks
