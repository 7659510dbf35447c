// The host side of the apply step: the loopback rewrite of the managed MCP servers, the emitter
// pass over the catalogue, and the installation evidence pass over the hosts it served.
#pragma once

#include <functional>
#include <memory>
#include <set>
#include <string_view>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "feedback/sync.hpp"
#include "host_sync.hpp"
#include "integration/host_app.hpp"
#include "sync/apply_context.hpp"
#include "sync/manifest/mcp_server.hpp"
#include "sync/manifest/skill.hpp"
#include "sync/outcome.hpp"
#include "sync/progress.hpp"

namespace ostrel::sync::apply::hosts {

using models::HostKind;

// The servers with every URL on a loopback host (localhost, 127.x.x.x, ::1) moved to the
// gateway's scheme, host ("localhost" becomes "127.0.0.1") and port; path, query and fragment
// stay. Each rewrite logs INFO "rewrote loopback MCP URL to gateway host" {original, rewritten};
// a result that is no valid URL logs WARN "loopback rewrite produced invalid URL; keeping
// original" {original, rewritten, error} and keeps the URL. A gateway that does not parse, or
// has no host, changes nothing.
std::vector<manifest::ManagedMcpServerWire> with_loopback_gateway(std::vector<manifest::ManagedMcpServerWire> servers,
                                                                 std::string_view gateway);

// Whether the emitter handles at least one of the enabled hosts.
bool emitter_serves_any(const integration::HostEmitter& emitter, const std::vector<HostKind>& enabled_hosts);

// WARN "skill targets a host id this ostrel does not know; no host receives it under that id"
// {skill, host} once per skill and unknown host text.
void warn_unknown_hosts(const std::vector<manifest::SkillEntry>& skills);

struct EmitterPass {
    std::vector<host_sync::HostWarning> warnings;
    std::vector<HostFailure> failures;
    // Kinds of emitters that were served, and of those skipped as not installed.
    std::set<HostKind> served;
    std::set<HostKind> skipped;
};

// Every emitter once, in catalogue order, after a "hosts" progress {host id, position from 1,
// catalogue size}. Served and every adapter handling it definitely not installed by `lookup`
// (without a lookup none is): INFO "host app not installed; settings not written" {host} and
// nothing else. Served: `emit`; not served: `clear`; the outcome is logged and a failure
// becomes a HostFailure; the pass goes on.
boost::asio::awaitable<EmitterPass> run_emitters(const std::vector<const integration::HostEmitter*>& catalogue,
                                                 const std::vector<const integration::HostApp*>& adapters,
                                                 const integration::AppLookup* lookup,
                                                 std::shared_ptr<const ApplyContext> context,
                                                 const std::function<void(const SyncProgress&)>& progress);

struct EvidencePass {
    std::vector<host_sync::HostWarning> warnings;
    std::vector<HostFailure> failures;
};

// What one host's evidence result adds: a warning for receipts still pending or undelivered,
// and for an error a warning plus, for readback and contract errors, a HostFailure of the
// emitter "installation-evidence".
void add_evidence_result(EvidencePass& pass, HostKind host,
                         const std::expected<feedback::sync::ReceiptsReport, feedback::FeedbackError>& result);

// The evidence check, run concurrently, for each catalogue kind (sorted, once) that was served,
// not skipped and did not fail; results added in host order. No check: nothing.
boost::asio::awaitable<EvidencePass> run_evidence(const std::vector<const integration::HostEmitter*>& catalogue,
                                                  const EmitterPass& emitters,
                                                  const feedback::sync::EvidenceCheck* check,
                                                  std::shared_ptr<const ApplyContext> context);

}  // namespace ostrel::sync::apply::hosts
