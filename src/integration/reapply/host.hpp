// Re-apply of host profiles: a profile goes stale when what it points at changes (the proxy's
// port, the loopback secret, the models, the managed MCP servers). Re-apply renders a fresh
// profile for one host, installs it through the host's adapter and probes whether it took.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "context.hpp"
#include "integration/enrol/claude_code.hpp"
#include "integration/enrol/enrol.hpp"
#include "integration/host_app.hpp"
#include "integration/host_app/probe.hpp"
#include "integration/reapply/profile_inputs.hpp"

namespace ostrel::integration::reapply {

struct ReapplyOutcome {
    enum class Kind { Reapplied, Pending, Declined, Failed };
    // The adapter's display name and install action label.
    std::string host;
    std::string label;
    Kind kind = Kind::Reapplied;
    // Failed only.
    std::optional<HostAppError> error;
    // The install notes of a successful install.
    std::vector<std::string> warnings;
};

// "Reapplied", "Pending", "Declined", "Failed".
std::string_view name(ReapplyOutcome::Kind kind);

// ForeignProxy when 127.0.0.1:`port` answers as another installation than `install_id`: a host
// pointed there now would authenticate against the wrong proxy. Blocking.
std::optional<ProfileError> foreign_proxy(std::uint16_t port, const std::string& install_id);

// Stops at the first failure: the configuration with the default gateway (Config); the
// proxy's port answering as another install (ForeignProxy with the brand's name and the
// folder that install names); the gateway in force; the gateway profile, fetched with the
// credential chain and cached (ProfileFetch); the profile inputs with `overrides` and that
// profile; then rendered for the adapter's profile kind.
boost::asio::awaitable<std::expected<RenderedInputs, ProfileError>> reapply_context(const HostContext& context,
                                                                                  ProtocolOverrides overrides,
                                                                                  const HostApp& adapter);

// The reapply context (with the overrides of the facts' inputs), generate, install (unattended:
// never asking for approval), then a probe: Installed gives Reapplied, any other state Pending.
// An approval declined or needed gives Declined; every other failure Failed. Never fails as a
// whole.
boost::asio::awaitable<ReapplyOutcome> reapply_host(const HostApp& adapter, bool unattended, const HostContext& context,
                                                    const ProfileFacts& facts);

// Gathers the facts once, then re-applies every adapter of `catalogue`, in order, whose probe
// finds its profile Stale. Empty when every installed profile is current.
boost::asio::awaitable<std::vector<ReapplyOutcome>> reapply_stale_hosts(std::vector<const HostApp*> catalogue,
                                                                       const HostContext& context, bool unattended);

// The above over the registered catalogue, run to completion on the context's runtime from the
// calling thread.
std::expected<std::vector<ReapplyOutcome>, context::Panicked> reapply_stale_hosts(context::OstrelContext& context,
                                                                                 bool unattended);

// select_targets, then remove_targets over them with the selected kinds as the kinds changing.
std::expected<std::vector<enrol::HostEnrolOutcome>, enrol::SelectionError> select_hosts(
    const enrol::Selection& selection, const std::vector<HostKind>& enabled, const enrol::Catalogue& catalogue,
    const enrol::claude_code::Surroundings& claude);

// select_hosts over the registered catalogue and this user's Claude Code settings.
std::expected<std::vector<enrol::HostEnrolOutcome>, enrol::SelectionError> select_hosts(
    const enrol::Selection& selection, const std::vector<HostKind>& enabled);

// Claude Code's settings files (the CLAUDE_CONFIG_DIR override honoured; files that are
// missing or do not read are left out) against this installation's helper and `base_url`.
// NotEnrolled when the helper command cannot be computed. Never fails.
enrol::claude_code::ClaudeCodeEnrolment claude_code_enrolment(const enrol::claude_code::Surroundings& claude,
                                                              std::optional<std::string> base_url);

}  // namespace ostrel::integration::reapply
