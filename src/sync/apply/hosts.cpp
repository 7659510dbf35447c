/*
 * Carries a sync out to the host apps and collects what went wrong as warnings and failures
 * instead of stopping at the first error. The emitters run first, one after another, and each
 * either writes its host's settings or clears them. Their result is then needed by the evidence
 * step, which checks only hosts that were served, not skipped and free of emitter failures. Two
 * helpers stand apart from that path: one moves loopback MCP URLs to the gateway's origin, the
 * other warns about skill hosts with unknown ids.
 */
#include "sync/apply/hosts.hpp"

#include <algorithm>
#include <exception>
#include <iterator>
#include <optional>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "obs/event.hpp"
#include "tasks/bounded.hpp"
#include "web_url.hpp"

namespace ostrel::sync::apply::hosts {

namespace {

constexpr std::string_view kSyncTarget = "nimbrel_ostrel::sync";
constexpr std::string_view kHostsTarget = "nimbrel_ostrel::sync::apply::hosts";
// How long the outbox waits for receipts before the warning says they are still pending.
constexpr int kReceiptWaitSeconds = 30;

// The three URL parts that moved_to replaces. A port of nullopt means the gateway URL names none,
// and the rewritten URL then loses its own port too.
struct GatewayOrigin {
    std::string scheme;
    std::string host;
    std::optional<std::string> port;
};

std::optional<GatewayOrigin> origin_of(std::string_view gateway) {
    auto url = web_url::parse(gateway);
    if (!url || !url->has_authority() || url->encoded_host().empty()) return std::nullopt;
    std::string host(url->encoded_host());
    if (host == "localhost") host = "127.0.0.1";
    std::optional<std::string> port;
    if (url->has_port()) port = std::string(url->port());
    return GatewayOrigin{std::string(url->scheme()), std::move(host), std::move(port)};
}

// The URL on the gateway's origin, or none when it is not on a loopback host or the parts
// cannot be set.
std::optional<std::string> moved_to(std::string_view text, const GatewayOrigin& origin) {
    // Works on its own parsed copy and changes only scheme, host and port. With a gateway of
    // https, host gw and port 8443, an http loopback URL on port 3000 with path /mcp becomes https
    // on gw, port 8443, still with /mcp.
    auto url = web_url::parse(text);
    if (!url || !web_url::is_loopback_host(*url)) return std::nullopt;
    // The setters throw on a part they cannot accept; the caller then keeps the server's URL as it
    // was.
    try {
        url->set_scheme(origin.scheme);
        url->set_encoded_host(origin.host);
        if (origin.port) url->set_port(*origin.port);
        else url->remove_port();
    } catch (const std::exception&) {
        return std::nullopt;
    }
    return std::string(url->buffer());
}

}  // namespace

// Takes the list by value, edits it in place and returns it with the same servers in the same
// order. If the gateway has no usable origin, the list comes back unchanged.
std::vector<manifest::ManagedMcpServerWire> with_loopback_gateway(std::vector<manifest::ManagedMcpServerWire> servers,
                                                                 std::string_view gateway) {
    const auto origin = origin_of(gateway);
    if (!origin) return servers;
    for (auto& server : servers) {
        // May refer into server.url, so both log lines have to come before the assignment at the
        // end of the loop.
        const auto& original = server.url.str();
        auto rewritten = moved_to(original, *origin);
        if (!rewritten) continue;
        auto valid = manifest::ValidatedUrl::parse(*rewritten);
        if (!valid) {
            LOG_WARN(kSyncTarget, "loopback rewrite produced invalid URL; keeping original", {"original", original},
                     {"rewritten", *rewritten}, {"error", valid.error().text()});
            continue;
        }
        LOG_INFO(kSyncTarget, "rewrote loopback MCP URL to gateway host", {"original", original},
                 {"rewritten", *rewritten});
        server.url = std::move(*valid);
    }
    return servers;
}

// Asks handles() and does not compare kinds, so an emitter can count as serving through a host
// other than its own kind. With no enabled hosts the answer is false, and run_emitters then
// clears.
bool emitter_serves_any(const integration::HostEmitter& emitter, const std::vector<HostKind>& enabled_hosts) {
    return std::ranges::any_of(enabled_hosts, [&](HostKind host) { return emitter.handles(host); });
}

void warn_unknown_hosts(const std::vector<manifest::SkillEntry>& skills) {
    for (const auto& skill : skills) {
        // One set per skill: an unknown id listed twice in a skill warns once, while the same id
        // in two skills warns twice. Known ids leave the condition early and are never inserted.
        std::set<std::string_view> warned;
        for (const auto& host : skill.hosts) {
            if (models::host_kind::from_id(host) || !warned.insert(host).second) continue;
            LOG_WARN(host_sync::kTarget,
                     "skill targets a host id this ostrel does not know; no host receives it under that id",
                     {"skill", skill.id.str()}, {"host", host});
        }
    }
}

// The catalogue, adapters, lookup and progress callback are held by reference or pointer, so they
// must outlive the awaited coroutine. Progress is reported before an emitter's work, skipped ones
// included: three emitters give 1, 2 and 3 of 3.
boost::asio::awaitable<EmitterPass> run_emitters(const std::vector<const integration::HostEmitter*>& catalogue,
                                                 const std::vector<const integration::HostApp*>& adapters,
                                                 const integration::AppLookup* lookup,
                                                 std::shared_ptr<const ApplyContext> context,
                                                 const std::function<void(const SyncProgress&)>& progress) {
    EmitterPass pass;
    const auto& enabled = context->manifest->enabled_hosts;
    for (std::size_t position = 0; position < catalogue.size(); ++position) {
        const auto& emitter = *catalogue[position];
        const auto kind = emitter.kind();
        const auto host_id = models::host_kind::id(kind);
        if (progress) progress(SyncProgress{"hosts", std::string(host_id), position + 1, catalogue.size()});
        const bool served = emitter_serves_any(emitter, enabled);
        if (served) {
            // Done before the installation check, so a skipped kind is in both sets and
            // run_evidence has to test both.
            pass.served.insert(kind);
            // Only a definite "not installed" from every adapter of the emitter counts as absent.
            bool handled = false;
            // Starts true, so it means nothing until an adapter has matched; handled guards that
            // case. Without a matching adapter or without a lookup the emitter still runs, and of
            // two matching adapters one that is not NotInstalled is enough.
            bool absent = true;
            for (const auto* adapter : adapters) {
                if (!emitter.handles(adapter->kind())) continue;
                handled = true;
                if (!lookup || adapter->app_installed(*lookup) != integration::InstalledState::NotInstalled)
                    absent = false;
            }
            if (handled && absent) {
                LOG_INFO(kHostsTarget, "host app not installed; settings not written", {"host", host_id});
                // Skipping leaves the host's settings alone: they are neither written nor cleared,
                // and no outcome is logged.
                pass.skipped.insert(kind);
                continue;
            }
        }
        // Starts as a success with an empty value, which is what a clear that works leaves in
        // place.
        integration::EmitResult result;
        if (served) {
            auto emitting = emitter.emit(context);
            result = co_await std::move(emitting);
        } else if (auto cleared = emitter.clear(*context); !cleared) {
            result = std::unexpected(std::move(cleared).error());
        }
        host_sync::log_outcome(kind, emitter.id(), !served, result ? nullptr : &result.error());
        if (result) {
            std::ranges::move(*result, std::back_inserter(pass.warnings));
        } else {
            // A failure is recorded under the emitter's kind and the loop goes on, so one host
            // cannot hold up the rest.
            pass.failures.push_back(HostFailure::of_emitter(kind, std::string(emitter.id()), result.error()));
        }
    }
    co_return pass;
}

// Turns one host's result into at most one warning and, for some errors, a failure as well. A
// report with nothing pending adds neither.
void add_evidence_result(EvidencePass& pass, HostKind host,
                         const std::expected<feedback::sync::ReceiptsReport, feedback::FeedbackError>& result) {
    const auto target = host_sync::PluginTarget::host(host);
    if (result) {
        const auto& report = *result;
        // Pending receipts take precedence over a pending delivery. With 3 acknowledged and 2
        // pending the text reads "2 of 5".
        if (report.pending > 0) {
            pass.warnings.push_back(host_sync::warning(
                host_sync::HostWarningKind::EvidenceUnacknowledged, target,
                fmt::format("{} of {} installation receipts still pending after {}s; retried on the next sync",
                            report.pending, report.acknowledged + report.pending, kReceiptWaitSeconds)));
        } else if (report.delivery_pending) {
            pass.warnings.push_back(host_sync::warning(
                host_sync::HostWarningKind::EvidenceUnacknowledged, target,
                "installation receipts are queued but not yet delivered; retried on the next sync"));
        }
        return;
    }
    const auto text = result.error().text();
    pass.warnings.push_back(host_sync::warning(host_sync::HostWarningKind::EvidenceUnacknowledged, target,
                                               "Installation evidence unacknowledged: " + text));
    // Every error has warned by now; only Readback and Contract errors also count as a failure of
    // the host.
    const auto& kind = result.error().kind;
    if (std::holds_alternative<feedback::FeedbackError::Readback>(kind) ||
        std::holds_alternative<feedback::FeedbackError::Contract>(kind))
        pass.failures.push_back(HostFailure::of_evidence(host, "verify installed skill evidence: " + text));
}

boost::asio::awaitable<EvidencePass> run_evidence(const std::vector<const integration::HostEmitter*>& catalogue,
                                                  const EmitterPass& emitters,
                                                  const feedback::sync::EvidenceCheck* check,
                                                  std::shared_ptr<const ApplyContext> context) {
    EvidencePass pass;
    if (!check) co_return pass;
    // A set, so a kind shared by several emitters is checked once.
    std::set<HostKind> kinds;
    for (const auto* emitter : catalogue) kinds.insert(emitter->kind());
    std::vector<HostKind> kept;
    for (const auto kind : kinds) {
        // One failed emitter rules out its whole kind, even if another emitter of that kind
        // succeeded.
        const bool failed = std::ranges::any_of(emitters.failures, [&](const HostFailure& f) { return f.host_id == kind; });
        if (emitters.served.contains(kind) && !emitters.skipped.contains(kind) && !failed) kept.push_back(kind);
    }
    if (kept.empty()) co_return pass;
    using Result = std::expected<feedback::sync::ReceiptsReport, feedback::FeedbackError>;
    // One slot per kept host, filled by index, so the order in which checks finish does not affect
    // the order of the warnings.
    std::vector<std::optional<Result>> results(kept.size());
    // The checks never fail the run: each result, error or not, is kept for its host.
    const auto start = [&](std::size_t i) -> boost::asio::awaitable<std::expected<Result, std::monostate>> {
        // An error from the check travels as an ordinary value inside the outer expected, whose
        // own error side is never used here.
        auto result = co_await check->check(kept[i], context);
        co_return result;
    };
    const auto done = [&](std::size_t i, Result& result) { results[i] = std::move(result); };
    // Both lambdas capture this coroutine's locals by reference, so they are named variables that
    // stay alive until the await below is done.
    auto checks = tasks::run_bounded<Result, std::monostate>(kept.size(), kept.size(), start, done);
    co_await std::move(checks);
    for (std::size_t i = 0; i < kept.size(); ++i)
        if (results[i]) add_evidence_result(pass, kept[i], *results[i]);
    co_return pass;
}

}  // namespace ostrel::sync::apply::hosts
