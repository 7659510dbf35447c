/*
 * Implements the operations on the shared GUI record. Those that change it run one body under the
 * write lock, so readers see related fields change together. Longer work is bracketed by calls: a
 * begin, mark or start call raises a flag, saves the old status or hands out a generation or
 * token, and a later call settles it. Host probes and update progress compare a generation or
 * version to drop late results. The views at the end take an AppState and no lock. The lock is not
 * recursive, so an operation that takes a GuiState must not be called inside another's body.
 */
#include "gui/state.hpp"

#include <algorithm>

#include "context.hpp"
#include "gui/state/refresh.hpp"

namespace ostrel::gui::state {

namespace {

using proxy::mcp_probe::McpServerAuth;

// The stored entry of the same server wins over a new inconclusive one; otherwise the new
// entry replaces the first of its id, or is appended.
void merge_mcp_entry(std::vector<McpServerAuth>& into, const std::vector<McpServerAuth>& stored, McpServerAuth entry) {
    const auto same_id = [&](const McpServerAuth& e) { return e.id == entry.id; };
    // A probe that could not decide must not erase an earlier answer: if the stored entry with
    // this id is conclusive, it is carried over in place of the new one.
    if (!payload::mcp_state_conclusive(entry.state)) {
        const auto kept = std::find_if(stored.begin(), stored.end(), same_id);
        if (kept != stored.end() && payload::mcp_state_conclusive(kept->state)) entry = *kept;
    }
    const auto existing = std::find_if(into.begin(), into.end(), same_id);
    if (existing != into.end()) *existing = std::move(entry);
    else into.push_back(std::move(entry));
}

// The enum value is the array index, so a new kind needs a larger kInFlightSlots and a name at the
// same position in kind_name.
std::size_t in_flight_slot(InFlightKind kind) { return static_cast<std::size_t>(kind); }

}  // namespace

std::string_view kind_name(InFlightKind kind) {
    constexpr std::array<std::string_view, kInFlightSlots> names = {"sync", "login", "set gateway", "gateway probe"};
    return names[in_flight_slot(kind)];
}

void GatewayProbeRecord::record(std::string url, std::uint64_t at,
                                std::expected<std::vector<gateway::profile_fetch::ProviderHealth>, std::string> result) {
    if (result) {
        has_result = true;
        fetched_at_unix = at;
        providers = std::move(*result);
        gateway_url = std::move(url);
        freshness = Fresh{};
        return;
    }
    if (has_result && gateway_url == url) {
        // The new Stale is built in full before it is assigned, so the old `since` can still be
        // read through this pointer. After a success at 100 and failures at 160 and 220, `since`
        // is 160 and fetched_at_unix is still 100.
        const auto* stale = std::get_if<Stale>(&freshness);
        freshness = Stale{std::move(result.error()), stale ? stale->since : at};
        return;
    }
    *this = GatewayProbeRecord{};
    // Set after the reset, which clears the URL too. The next failure for this gateway lands here
    // again, because has_result is now false.
    gateway_url = std::move(url);
}

GuiState::GuiState(std::shared_ptr<const context::OstrelContext> context, platform::Environment env, AppState initial)
    : context_(std::move(context)), env_(std::move(env)), state_(std::move(initial)) {}

std::shared_ptr<GuiState> GuiState::create(std::shared_ptr<const context::OstrelContext> context) {
    AppState initial;
    for (const auto& fault : context->startup_faults())
        initial.startup_faults.push_back({std::string(fault.label), fault.detail});
    auto env = context->environment();
    reload(initial, env);
    // The start-up faults and the first reload went into a local record, so no lock was needed.
    // Plain `new` is used because make_shared cannot reach the private constructor.
    return std::shared_ptr<GuiState>(new GuiState(std::move(context), std::move(env), std::move(initial)));
}

// ---- state and gateway ----

AppState snapshot(const GuiState& shared) {
    // The lambda returns by value, so the whole record is copied while the shared lock is held.
    // The stash and the slots are not part of the copy.
    return shared.read([](const AppState& state, const auto&) { return state; });
}

// The lock is held for as long as the returned guard lives. The same thread must let it go before
// it calls another operation here, or it would block on itself.
GuiState::WriteGuard write_lock(GuiState& shared) { return shared.write_lock(); }

void refresh_from_disk(GuiState& shared) {
    shared.write([&](GuiState::Locked& l) { reload(l.state, shared.environment()); });
}

void mark_gateway_probing(GuiState& shared) {
    shared.write([](GuiState::Locked& l) {
        // A second mark would otherwise save "probing" over the real status, and a restore would
        // then leave the page probing.
        if (l.state.gateway_status.probing()) return;
        l.stash = l.state.gateway_status;
        l.state.gateway_status = GatewayStatus{GatewayStatus::Probing{}};
    });
}

void restore_gateway_status(GuiState& shared) {
    shared.write([](GuiState::Locked& l) {
        if (!l.stash) return;
        l.state.gateway_status = std::move(*l.stash);
        // Moving from the optional leaves it engaged, so it is emptied by hand; a second restore
        // then changes nothing.
        l.stash.reset();
    });
}

void apply_gateway_probe(GuiState& shared, GatewayProbeOutcome outcome) {
    shared.write([&](GuiState::Locked& l) {
        // With a real outcome in hand, a later restore_gateway_status must find nothing to put
        // back.
        l.stash.reset();
        // Read now, because the status is moved away on the next line.
        const bool reachable = outcome.status.reachable();
        l.state.gateway_status = std::move(outcome.status);
        l.state.last_probe_at_unix = outcome.probed_at_unix;
        if (reachable) l.state.verified_identity = std::move(outcome.identity);
        // The probe time is clamped before the cast: a negative value such as -1 would otherwise
        // become the largest unsigned number.
        l.state.catalog.record(std::move(outcome.gateway_url),
                               static_cast<std::uint64_t>(std::max<std::int64_t>(outcome.probed_at_unix, 0)),
                               std::move(outcome.catalog));
        l.state.credential_error = std::move(outcome.credential_error);
    });
}

void clear_verified_identity(GuiState& shared) {
    shared.write([](GuiState::Locked& l) { l.state.verified_identity.reset(); });
}

void clear_credentials(GuiState& shared) {
    shared.write([](GuiState::Locked& l) {
        l.state.verified_identity.reset();
        l.state.cached_token.reset();
    });
}

void clear_catalog(GuiState& shared) {
    shared.write([](GuiState::Locked& l) { l.state.catalog = GatewayProbeRecord{}; });
}

// ---- sync, validation, update, device actions ----

void set_sync_in_flight(GuiState& shared, bool value) {
    shared.write([&](GuiState::Locked& l) { l.state.sync_in_flight = value; });
}

void set_sync_queued(GuiState& shared, bool value) {
    shared.write([&](GuiState::Locked& l) { l.state.sync_queued = value; });
}

bool take_sync_queued(GuiState& shared) {
    // Read and cleared under one lock, so of two callers racing for one queued sync only one gets
    // true.
    return shared.write([](GuiState::Locked& l) { return std::exchange(l.state.sync_queued, false); });
}

void set_last_sync_report(GuiState& shared, std::optional<sync::summary::SyncSummary> report) {
    shared.write([&](GuiState::Locked& l) { l.state.last_sync_report = std::move(report); });
}

void set_last_validation(GuiState& shared, validate::ValidationReport report, std::int64_t now_unix) {
    shared.write([&](GuiState::Locked& l) {
        l.state.last_validation = std::move(report);
        l.state.last_validation_at_unix = now_unix;
    });
}

void set_update_state(GuiState& shared, handlers::update::UpdateUiState value) {
    shared.write([&](GuiState::Locked& l) { l.state.update = std::move(value); });
}

void set_update_progress(GuiState& shared, std::string version, std::uint8_t percent) {
    namespace u = handlers::update;
    shared.write([&](GuiState::Locked& l) {
        const auto& phase = l.state.update.phase;
        const std::string* current = nullptr;
        if (const auto* available = std::get_if<u::Available>(&phase)) current = &available->version;
        if (const auto* downloading = std::get_if<u::Downloading>(&phase)) current = &downloading->version;
        // Progress that arrives after the phase has moved on, or for another version, is dropped.
        // The check comes first because `current` points into the phase that the next line
        // replaces.
        if (!current || *current != version) return;
        l.state.update.phase = u::Downloading{std::move(version), percent};
    });
}

void set_setup_complete(GuiState& shared, bool value) {
    shared.write([&](GuiState::Locked& l) { l.state.agents_onboarded = value; });
}

void set_pending_device_action(GuiState& shared, std::optional<payload::DeviceAction> action) {
    shared.write([&](GuiState::Locked& l) { l.state.pending_device_action = action; });
}

// ---- MCP ----

bool begin_mcp_probe(GuiState& shared) {
    // True goes to the caller that raised the flag; others get false until a result or
    // clear_mcp_probe_in_flight lowers it.
    return shared.write([](GuiState::Locked& l) { return !std::exchange(l.state.mcp_auth_probe_in_flight, true); });
}

void clear_mcp_probe_in_flight(GuiState& shared) {
    shared.write([](GuiState::Locked& l) { l.state.mcp_auth_probe_in_flight = false; });
}

void set_mcp_auth_results(GuiState& shared, std::vector<McpServerAuth> results) {
    shared.write([&](GuiState::Locked& l) {
        // Starts empty, so a server missing from `results` disappears even if its stored entry was
        // conclusive. upsert_mcp_auth, by contrast, leaves the other servers in place.
        std::vector<McpServerAuth> merged;
        for (auto& entry : results) merge_mcp_entry(merged, l.state.mcp_auth, std::move(entry));
        l.state.mcp_auth = std::move(merged);
        l.state.mcp_auth_probe_in_flight = false;
    });
}

void upsert_mcp_auth(GuiState& shared, McpServerAuth entry) {
    shared.write([&](GuiState::Locked& l) {
        const auto stored = l.state.mcp_auth;
        merge_mcp_entry(l.state.mcp_auth, stored, std::move(entry));
        l.state.mcp_auth_probe_in_flight = false;
    });
}

void set_desktop_unlisted_mcp(GuiState& shared, std::vector<std::string> ids) {
    shared.write([&](GuiState::Locked& l) { l.state.desktop_unlisted_mcp = std::move(ids); });
}

// ---- hosts and the local proxy ----

HostState& host_entry_mut(AppState& state, HostKind kind) { return state.hosts[kind]; }

ProbeStart begin_host_probe(GuiState& shared, HostKind kind, bool only_if_idle) {
    return shared.write([&](GuiState::Locked& l) {
        // The map lookup inserts a default HostState for a kind not seen before, so even this
        // early step needs the write lock.
        auto& host = host_entry_mut(l.state, kind);
        if (only_if_idle && host.probe_in_flight) return ProbeStart{false, host.probe_generation};
        host.probe_in_flight = true;
        // A forced start supersedes a running probe. If generation 4 is running, this hands out 5;
        // a finish with 4 is then refused, and the host stays in flight until 5 finishes or fails.
        return ProbeStart{true, ++host.probe_generation};
    });
}

bool finish_host_probe(GuiState& shared, HostKind kind, std::uint64_t generation,
                       integration::HostAppSnapshot snapshot, ProbeFacts facts) {
    return shared.write([&](GuiState::Locked& l) {
        auto& host = host_entry_mut(l.state, kind);
        // Returns before touching anything, the flag included, since that now belongs to the newer
        // probe.
        if (generation != host.probe_generation) return false;
        // Only the code moves on; the mark's detail word stays as set_host_mark left it.
        host.mark.code = profile_state_code(host.mark.code, facts);
        host.snapshot = std::move(snapshot);
        host.probe_in_flight = false;
        return true;
    });
}

void fail_host_probe(GuiState& shared, std::uint8_t host, std::uint64_t generation) {
    shared.write([&](GuiState::Locked& l) {
        // Tested before the cast, as the marker does not stand for a host. The proxy probe has no
        // generation, so the argument is ignored here.
        if (host == kProxyProbeMarker) {
            l.state.proxy_probe_in_flight = false;
            return;
        }
        auto& entry = host_entry_mut(l.state, static_cast<HostKind>(host));
        if (generation == entry.probe_generation) entry.probe_in_flight = false;
    });
}

void set_host_mark(GuiState& shared, HostKind kind, std::uint8_t code, std::uint64_t detail) {
    shared.write([&](GuiState::Locked& l) { host_entry_mut(l.state, kind).mark = {code, detail}; });
}

void set_last_generated_profile(GuiState& shared, HostKind kind, integration::GeneratedProfile profile) {
    shared.write([&](GuiState::Locked& l) { host_entry_mut(l.state, kind).last_generated_profile = std::move(profile); });
}

bool begin_proxy_probe(GuiState& shared) {
    return shared.write([](GuiState::Locked& l) { return !std::exchange(l.state.proxy_probe_in_flight, true); });
}

void set_proxy_health(GuiState& shared, proxy_probe::http::ProxyHealth health) {
    shared.write([&](GuiState::Locked& l) {
        l.state.proxy_health = std::move(health);
        l.state.proxy_probe_in_flight = false;
    });
}

bool has_host(const AppState& state, HostKind kind) {
    return std::find(state.last_sync_hosts.begin(), state.last_sync_hosts.end(), kind) != state.last_sync_hosts.end();
}

// Code 0 stays 0 whatever the probe finds; only set_host_mark can raise it. Code 1 waits while no
// detail is present, even at status 1; once detail is there it becomes 2 at status 1 and 0
// otherwise. Code 2 ignores the detail and holds at status 1 or 2, but falls to 0 at status 0.
std::uint8_t profile_state_code(std::uint8_t old_code, ProbeFacts facts) {
    switch (old_code) {
        case 1:
            if (facts.status == 1 && facts.detail_present) return 2;
            return facts.detail_present ? 0 : 1;
        case 2:
            return facts.status == 1 || facts.status == 2 ? 2 : 0;
        default:
            return 0;
    }
}

// ---- the first-use run ----

void begin_first_run(GuiState& shared, std::vector<FirstRunHostSpec> hosts, std::uint64_t now_unix) {
    shared.write([&](GuiState::Locked& l) {
        FirstRunBlock run;
        run.active = true;
        // Carried over from the earlier block, so starting a repeat run does not undo that one was
        // already finished.
        run.done = l.state.first_run.done;
        run.phase = FirstRunPhase::Syncing;
        run.sync = FirstRunStatus::Pending;
        run.started_at = now_unix;
        for (auto& host : hosts) run.hosts.push_back({std::move(host.display_name), std::nullopt, host.kind});
        l.state.first_run = std::move(run);
    });
}

void end_first_run(GuiState& shared, FirstRunPhase phase) {
    shared.write([&](GuiState::Locked& l) {
        l.state.first_run.phase = phase;
        // Hosts, sync status and error are left as they are, so the page can still show how the
        // run went.
        l.state.first_run.active = false;
        l.state.first_run.done = true;
    });
}

void set_first_run_host(GuiState& shared, HostKind kind, FirstRunStatus status, std::optional<std::string> error) {
    shared.write([&](GuiState::Locked& l) {
        auto& hosts = l.state.first_run.hosts;
        const auto host = std::find_if(hosts.begin(), hosts.end(), [&](const FirstRunHost& h) { return h.kind == kind; });
        // A host that is not part of this run is ignored, not added.
        if (host == hosts.end()) return;
        host->status = status;
        host->error = std::move(error);
    });
}

void set_first_run_sync(GuiState& shared, FirstRunStatus status) {
    shared.write([&](GuiState::Locked& l) { l.state.first_run.sync = status; });
}

void set_first_run_phase(GuiState& shared, FirstRunPhase phase) {
    shared.write([&](GuiState::Locked& l) { l.state.first_run.phase = phase; });
}

bool first_run_active(const GuiState& shared) { return snapshot(shared).first_run.active; }

bool any_host_unsettled(const std::vector<FirstRunHost>& hosts) {
    // The statuses not listed count as settled. An empty list gives false here and in
    // any_host_done.
    return std::any_of(hosts.begin(), hosts.end(), [](const FirstRunHost& h) {
        return h.status == FirstRunStatus::Pending || h.status == FirstRunStatus::Probing ||
               h.status == FirstRunStatus::Generating || h.status == FirstRunStatus::Installing;
    });
}

bool any_host_done(const std::vector<FirstRunHost>& hosts) {
    return std::any_of(hosts.begin(), hosts.end(), [](const FirstRunHost& h) { return h.status == FirstRunStatus::Done; });
}

// ---- in-flight slots ----

std::shared_ptr<tasks::CancelToken> start_in_flight(GuiState& shared, InFlightKind kind) {
    auto token = std::make_shared<tasks::CancelToken>();
    // Swapping in one step means two starts of the same kind cannot both miss each other's token:
    // the later one receives and cancels the earlier.
    auto older = shared.write([&](GuiState::Locked& l) { return std::exchange(l.slots[in_flight_slot(kind)], token); });
    if (older) older->cancel();
    return token;
}

bool cancel_in_flight(GuiState& shared, InFlightKind kind) {
    // The token is taken out first, so a repeated call finds an empty slot and returns false.
    auto taken = shared.write([&](GuiState::Locked& l) { return std::exchange(l.slots[in_flight_slot(kind)], nullptr); });
    if (!taken) return false;
    taken->cancel();
    return true;
}

void clear_in_flight(GuiState& shared, InFlightKind kind) {
    // Drops the token without cancelling it, whichever task put it there.
    shared.write([&](GuiState::Locked& l) { l.slots[in_flight_slot(kind)].reset(); });
}

void cancel_all_in_flight(GuiState& shared) {
    shared.write([](GuiState::Locked& l) {
        for (auto& slot : l.slots)
            if (auto taken = std::exchange(slot, nullptr)) taken->cancel();
    });
}

bool in_flight_busy(const GuiState& shared, InFlightKind kind) {
    // Busy means that a token is in the slot, not that a task is running: after cancel_in_flight
    // the kind reads as free at once, even if the task is still winding down.
    return shared.read([&](const AppState&, const auto& slots) { return slots[in_flight_slot(kind)] != nullptr; });
}

bool in_flight_kind3_busy(const GuiState& shared) { return in_flight_busy(shared, InFlightKind::GatewayProbe); }

// ---- views ----

std::vector<feedback::LogEntry> recent_activity(const feedback::ActivityLog& log, std::size_t limit) {
    return log.recent(limit);
}

std::optional<payload::VerifiedIdentityPayload> verified_identity_view(const AppState& state) {
    if (!state.verified_identity) return std::nullopt;
    const auto& id = *state.verified_identity;
    return payload::VerifiedIdentityPayload{id.email, id.user_id, id.tenant_id, id.exp_unix, id.verified_at_unix};
}

payload::McpAuthPayload mcp_view(const AppState& state) {
    payload::McpAuthPayload out;
    for (const auto& entry : state.mcp_auth) out.servers.push_back(payload::mcp_auth_entry(entry, state.desktop_unlisted_mcp));
    out.probing = state.mcp_auth_probe_in_flight;
    // Comes last because the tone is worked out from the finished server list and the probing
    // flag.
    out.tone = payload::mcp_auth_tone(out.servers, out.probing);
    return out;
}

payload::FirstRunPayload first_run_payload(const AppState& state) {
    const auto& run = state.first_run;
    // Filled by position, so the order must follow the payload's fields; the last one, the host
    // list, is filled by the loop below.
    payload::FirstRunPayload out{run.active, run.done, run.phase, run.sync, run.error, {}};
    for (const auto& host : run.hosts) out.hosts.push_back({host.kind, host.display_name, host.status, host.error});
    return out;
}

}  // namespace ostrel::gui::state
