// The evidence step a sync runs for each host app it served: every published skill the host
// should carry is recorded as a pending installation, the host's due pending installations are
// read back against the gateway's plans within 30 seconds, and one delivery pass of at most 10
// seconds reports the queued receipts.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feedback/error.hpp"
#include "feedback/sync.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "sync/manifest.hpp"

namespace ostrel::feedback_capture {

// An organisation marketplace as Claude Code's plugin cache holds it: its id and plugin ids.
struct CodeMarketplace {
    std::string name;
    std::vector<std::string> plugins;
};

// What the apply step hands the evidence step of one host.
struct CaptureInputs {
    models::HostKind host = models::HostKind::ClaudeCode;
    std::shared_ptr<const sync::manifest::SignedManifest> manifest;
    std::string gateway;
    std::vector<CodeMarketplace> claude_code;
    // The Claude Desktop plugin folder: one sub-folder per plugin.
    std::optional<std::filesystem::path> claude_desktop_plugins;
    // The Codex skills digest derives from it.
    proxy::handle::LoopbackEndpoint endpoint;
    platform::Environment env;
    boost::asio::any_io_executor blocking;
    feedback::sync::RecoveryOptions recovery;
    feedback::sync::DeliveryOptions delivery;
};

struct CaptureOutcome {
    std::uint64_t recovered = 0;
    std::uint64_t remaining = 0;
    bool delivery_timed_out = false;
    friend bool operator==(const CaptureOutcome&, const CaptureOutcome&) = default;
};

// The installed folders of `skill` for the inputs' host, each holding a "SKILL.md" (else Readback
// "installed skill has no SKILL.md"); an id that is no safe path segment is Readback "skill id is
// not a safe path segment". Claude Code: each cached plugin of an organisation marketplace that
// carries the skill, when Claude Code is installed; Claude Desktop: each of the skill's plugins
// in the plugin folder, only with a Cowork session (its error Storage); Codex: the managed plugin
// and its cache under the skills digest (Storage when that cannot be computed); OpenCode: the
// slug of the id; Hermes: the id. Claude's folder names have "_" turned into "-". Blocking.
std::expected<std::vector<std::string>, feedback::FeedbackError> skill_roots(const CaptureInputs& inputs,
                                                                             const sync::manifest::SkillEntry& skill);

// The evidence step of one host. Without a published skill for the host: {0, 0, false} and
// nothing is read. Otherwise the device record of the inputs' gateway (its errors as they are)
// must be the manifest user's (else ScopeMismatch); each selected skill without an acknowledged
// receipt is recorded pending with its roots (none: InstallationUnavailable); then the recovery
// pass; its last failure ends the step, else one delivery pass within `delivery.bound`, whose
// error is the result and whose timing out sets `delivery_timed_out`.
boost::asio::awaitable<std::expected<CaptureOutcome, feedback::FeedbackError>> capture_host(CaptureInputs inputs);

}  // namespace ostrel::feedback_capture
