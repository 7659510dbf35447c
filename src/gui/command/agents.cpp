/*
 * Decides how one host stands by running an ordered list of rules over an input record, then
 * counts a set of such verdicts into fleet summaries and writes both as JSON. Each rule returns an
 * optional step and the first one that yields a step wins, so the order of the calls is the
 * priority. The last rule, on the proxy's health, yields a step for every input, so a verdict
 * always comes out. The tone is derived from the state when the step is finished, and a fleet's
 * headline is derived from the counts of states. Nothing is kept between calls.
 */
#include "gui/command/agents.hpp"

#include <algorithm>
#include <array>
#include <iterator>
#include <limits>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "models/enum_text.hpp"
#include "overloaded.hpp"

namespace ostrel::gui::command::agents {

namespace {

using models::detail::enum_text;
using integration::HostRunning;
using integration::InstalledState;
using integration::ProfileState;
using proxy_probe::http::HealthState;

// Entries stand in the order of the AgentState enumerators, so a new state needs its word at the
// same position. For example Down has the value 10 and "down" is at index 10.
constexpr std::array<std::string_view, 12> kAgentStateWords = {
    "working",       "ready",          "attention",  "needs-approval", "approval-expired", "needs-admin-approval",
    "needs-reapply", "restart-needed", "not-set-up", "not-installed",  "down",             "checking"};
// Kept in the order of the AgentAction enumerators, like the state words. Inserting an action in
// the middle of the enum without moving the words would shift every later one.
constexpr std::array<std::string_view, 16> kAgentActionWords = {
    "download",    "repair",            "update",           "update-admin",       "verify",
    "open",        "add",               "enrol",            "connect",            "open-device-management",
    "restart",     "remove-leftover",   "offer-again",      "show-profile-file",  "add-personal-key",
    "pick-cowork-session"};
// Indexed by the position of the alternative in AgentReason's variant, not by the number in
// Bare<N>. Stale is the eighth alternative, so index 7 gives "stale".
constexpr std::array<std::string_view, 20> kAgentReasonWords = {
    "governed",         "awaiting",        "app-missing",  "leftover-config",      "awaiting-os-approval",
    "approval-expired", "restart-pending", "stale",        "sync-failed",          "partial",
    "unverifiable",     "absent",          "no-key",       "personal-key-missing", "cowork-session-ambiguous",
    "no-models",        "proxy-down",      "never-probed", "cloud-managed",        "not-routed"};
// Stops the build when a reason is added without a word. It compares the sizes alone, so two words
// in swapped places still compile.
static_assert(kAgentReasonWords.size() == std::variant_size_v<decltype(AgentReason::value)>);
constexpr std::array<std::string_view, 4> kFleetStateWords = {"ok", "warn", "err", "unknown"};
constexpr std::array<std::string_view, 6> kFleetHeadlineWords = {"all-working", "needs-attention", "not-working",
                                                                 "checking",    "none-installed",  "none-enabled"};

// An empty list gives an empty string, and a single item comes out without a separator.
std::string join_verdict_items(const std::vector<std::string>& items, std::string_view separator) {
    return fmt::format("{}", fmt::join(items, separator));
}

// Lets a rule name just the state, the reason and the actions it has. The type of the reason picks
// the variant's alternative, which is why the reasons without data are distinct Bare<N> types.
template <class R>
VerdictStep verdict_step(AgentState state, R reason, std::optional<AgentAction> action = std::nullopt,
                         std::optional<AgentAction> secondary = std::nullopt) {
    return VerdictStep{state, AgentReason{std::move(reason)}, action, secondary};
}

// Taking the tone from the state here keeps the two in step. Code that changes the state of a
// finished verdict must set the tone as well, while a change made to the step beforehand needs
// nothing more.
AgentVerdict finish_verdict(VerdictStep decided, bool set_up, bool listed, bool installed, bool running) {
    return AgentVerdict{decided.state,  tone_of(decided.state),   std::move(decided.reason),
                        decided.action, decided.secondary_action, set_up, listed, installed, running};
}

// The answer when there is nothing to judge yet: no snapshot of the host, or no sync so far for a
// sync-only one. All four flags are false, so the agent stays out of the "set_up" summary.
AgentVerdict never_probed_verdict() {
    return finish_verdict(verdict_step(AgentState::Checking, AgentReason::NeverProbed{}), false, false, false, false);
}

// When a profile handed to the OS at `set_at` stops being awaited; saturates.
std::uint64_t os_approval_deadline(std::uint64_t set_at) {
    constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
    // The comparison is made by subtraction because the sum could wrap round to a small number and
    // make a fresh approval look expired. A marker set at 1000 gives 1480; one set within 480 of
    // the maximum gives the maximum.
    return set_at > kMax - kOsApprovalWindow ? kMax : set_at + kOsApprovalWindow;
}

// Rule 4: what the profile state itself asks for; none when it is installed.
std::optional<VerdictStep> profile_step(const integration::HostAppSnapshot& snapshot) {
    // Each lambda spells out its return type because std::visit needs the same type from all of
    // them, and the bare nullopt of the installed case would otherwise differ.
    return std::visit(
        Overloaded{
            [](const ProfileState::Partial& partial) -> std::optional<VerdictStep> {
                return verdict_step(AgentState::Attention,
                                    AgentReason::Partial{join_verdict_items(partial.missing_required, ", ")},
                                    AgentAction::Repair);
            },
            [&](const ProfileState::Stale& stale) -> std::optional<VerdictStep> {
                // The reason is built before the branches because all three outcomes carry the
                // same cause and keys; they differ in state and action.
                AgentReason::Stale reason{stale.reason, join_verdict_items(stale.keys, ", ")};
                using integration::StaleReason;
                // A new port or secret is rewritten by a repair; a changed model list or server set
                // is an update, which may need the administrator.
                if (stale.reason == StaleReason::LoopbackSecret || stale.reason == StaleReason::ProxyPort)
                    return verdict_step(AgentState::NeedsReapply, std::move(reason), AgentAction::Repair);
                // Reached for the causes other than the secret and the port, so the approval flag
                // has no say in those two: they get a repair even when it is set.
                if (snapshot.update_needs_approval)
                    return verdict_step(AgentState::NeedsAdminApproval, std::move(reason), AgentAction::UpdateAdmin);
                return verdict_step(AgentState::NeedsReapply, std::move(reason), AgentAction::Update);
            },
            [](const ProfileState::Unverifiable& unverifiable) -> std::optional<VerdictStep> {
                return verdict_step(AgentState::Attention, AgentReason::Unverifiable{unverifiable.reason},
                                    AgentAction::Verify);
            },
            [](const ProfileState::Absent&) -> std::optional<VerdictStep> {
                // An absent profile gets this far when the app is not reported as not installed
                // and no handover to the OS is marked, since agent_verdict settles those cases
                // first.
                return verdict_step(AgentState::NotSetUp, AgentReason::Absent{}, AgentAction::Connect);
            },
            [](const ProfileState::Installed&) -> std::optional<VerdictStep> { return std::nullopt; },
        },
        snapshot.profile_state.value);
}

// Rule 6, only once the catalog was checked.
std::optional<VerdictStep> models_step(const AgentVerdictInput& input) {
    // Before a check the provider lists and the availability flag may still hold their defaults,
    // which would read as having no models at all.
    if (!input.models_checked) return std::nullopt;
    // Comes before the availability test, so a missing personal key is reported even when other
    // compatible models can be used.
    if (!input.personal_key_providers.empty())
        return verdict_step(AgentState::Attention,
                            AgentReason::PersonalKeyMissing{join_verdict_items(input.personal_key_providers, ", ")},
                            AgentAction::AddPersonalKey);
    if (input.compatible_models_available) return std::nullopt;
    // With providers to name, the reason lists them; without any, the plainer NoModels below is
    // used. Neither offers an action.
    if (!input.unconfigured_providers.empty())
        return verdict_step(AgentState::Attention,
                            AgentReason::NoKey{join_verdict_items(input.unconfigured_providers, ", ")});
    return verdict_step(AgentState::Attention, AgentReason::NoModels{});
}

// Rule 8: every proxy state decides.
VerdictStep proxy_step(const AgentVerdictInput& input) {
    // Open is offered for the two healthy outcomes, Ready and Working, and just when the input
    // says the agent can be opened.
    const auto open = input.can_open ? std::optional(AgentAction::Open) : std::nullopt;
    switch (input.proxy.state) {
        case HealthState::Unknown: return verdict_step(AgentState::Checking, AgentReason::NeverProbed{});
        case HealthState::Unconfigured: return verdict_step(AgentState::Ready, AgentReason::Awaiting{}, open);
        case HealthState::Listening:
            return VerdictStep{AgentState::Working, AgentReason{AgentReason::Governed{input.proxy.probed_at_unix}},
                               open, std::nullopt};
        case HealthState::Refused:
        case HealthState::Timeout:
        case HealthState::HttpError: break;
    }
    // Refused, Timeout and HttpError all end here. The reason carries the exact probe state, so
    // the difference between them is kept although the agent state is Down for each.
    return verdict_step(AgentState::Down, AgentReason::ProxyDown{input.proxy.state}, AgentAction::Verify);
}

}  // namespace

std::string_view word(AgentState state) { return enum_text(state, kAgentStateWords); }
std::string_view word(AgentAction action) { return enum_text(action, kAgentActionWords); }
std::string_view word(FleetState state) { return enum_text(state, kFleetStateWords); }
std::string_view word(FleetHeadline headline) { return enum_text(headline, kFleetHeadlineWords); }

// States not named here, such as NotSetUp and RestartNeeded, get Warn, and so will a newly added
// state until it is given a case of its own.
Tone tone_of(AgentState state) {
    switch (state) {
        case AgentState::Working:
        case AgentState::Ready: return Tone::Ok;
        case AgentState::NotInstalled:
        case AgentState::Checking: return Tone::Unknown;
        case AgentState::Down: return Tone::Err;
        default: return Tone::Warn;
    }
}

void to_json(json::Value& out, AgentAction action) {
    out = json::Value::object();
    out["code"] = word(action);
}

// Relies on the word table following the order of the variant; reordering the alternatives changes
// the codes that are written.
std::string_view AgentReason::code() const { return kAgentReasonWords[value.index()]; }

void to_json(json::Value& out, const AgentReason& reason) {
    using R = AgentReason;
    out = json::Value::object();
    out["code"] = reason.code();
    // The last, generic lambda takes the reasons without data, which are written as a code alone.
    // It would also accept a new reason that has fields and leave them out, so such a reason needs
    // its own lambda here.
    std::visit(Overloaded{
                   [&](const R::Governed& r) {
                       out["when_unix"] = r.when_unix ? json::Value(r.when_unix) : json::Value(nullptr);
                   },
                   [&](const R::Stale& r) {
                       out["cause"] = integration::text(r.cause);
                       out["keys"] = r.keys;
                   },
                   [&](const R::SyncFailed& r) { out["detail"] = r.detail; },
                   [&](const R::Partial& r) { out["missing"] = r.missing; },
                   [&](const R::Unverifiable& r) { out["detail"] = r.detail; },
                   [&](const R::NoKey& r) { out["providers"] = r.providers; },
                   [&](const R::PersonalKeyMissing& r) { out["providers"] = r.providers; },
                   [&](const R::ProxyDown& r) { out["probe"] = proxy_probe::http::state_word(r.probe); },
                   [](const auto&) {},
               },
               reason.value);
}

void to_json(json::Value& out, const AgentVerdict& verdict) {
    // A missing action is written as null and its key is kept, so the object has the same keys for
    // every verdict.
    const auto action = [](const std::optional<AgentAction>& a) { return a ? json::Value(*a) : json::Value(nullptr); };
    out = json::Value::object();
    out["state"] = word(verdict.state);
    out["tone"] = payload::word(verdict.tone);
    out["reason"] = verdict.reason;
    out["action"] = action(verdict.action);
    out["secondary_action"] = action(verdict.secondary_action);
    out["is_set_up"] = verdict.is_set_up;
    out["is_listed"] = verdict.is_listed;
    out["is_installed"] = verdict.is_installed;
    out["is_running"] = verdict.is_running;
}

std::optional<VerdictStep> sync_failed_reason(const std::vector<sync::HostFailure>& failures) {
    // This test must come first: all_of is true for an empty range, so no failures at all would
    // otherwise ask for the administrator.
    if (failures.empty()) return std::nullopt;
    std::vector<std::string> parts;
    // Failures of "a" with "x" and "b" with "y" give the detail "a: x; b: y".
    for (const auto& failure : failures) parts.push_back(fmt::format("{}: {}", failure.emitter, failure.error));
    AgentReason::SyncFailed reason{join_verdict_items(parts, "; ")};
    const bool all_elevation =
        std::all_of(failures.begin(), failures.end(), [](const sync::HostFailure& f) { return f.needs_elevation; });
    // One failure that does not need elevation is enough to fall through to plain attention, since
    // elevated rights alone would not clear the whole list.
    if (all_elevation) return verdict_step(AgentState::NeedsAdminApproval, std::move(reason), AgentAction::UpdateAdmin);
    return verdict_step(AgentState::Attention, std::move(reason));
}

AgentVerdict sync_only_verdict(const AgentVerdictInput& input) {
    if (!input.synced) return never_probed_verdict();
    if (input.routed) {
        if (auto failed = sync_failed_reason(input.host_failures)) {
            // Overrides NeedsAdminApproval, which the shared helper may have chosen, but keeps its
            // action, so UpdateAdmin can still be offered. It happens before finish_verdict, so
            // the tone follows the new state.
            failed->state = AgentState::Attention;
            return finish_verdict(std::move(*failed), true, true, true, false);
        }
        return finish_verdict(verdict_step(AgentState::Working, AgentReason::CloudManaged{}), true, true, true, false);
    }
    // An unrouted host counts as set up and listed but not as installed; for sync-only hosts the
    // installed flag follows the routing.
    return finish_verdict(verdict_step(AgentState::Attention, AgentReason::NotRouted{}, AgentAction::Enrol), true, true,
                          false, false);
}

// The order of the steps below is the priority of the problems: a missing app hides everything
// else, then come the profile, the sync, the models, a pending restart and last the proxy. Moving
// a step changes which problem the user is shown first.
AgentVerdict agent_verdict(const AgentVerdictInput& input) {
    if (input.sync_only) return sync_only_verdict(input);
    if (!input.snapshot) return never_probed_verdict();
    const auto& snapshot = *input.snapshot;
    const bool absent = std::holds_alternative<ProfileState::Absent>(snapshot.profile_state.value);

    std::optional<VerdictStep> decided;
    if (snapshot.app_installed == InstalledState::NotInstalled) {
        const auto download = input.has_download ? std::optional(AgentAction::Download) : std::nullopt;
        // Without the app, a profile that is still present in any form is a leftover and adds
        // removal as the second action. The download is offered in both cases when there is one.
        decided = absent ? verdict_step(AgentState::NotInstalled, AgentReason::AppMissing{}, download)
                         : verdict_step(AgentState::NotInstalled, AgentReason::LeftoverConfig{}, download,
                                        AgentAction::RemoveLeftover);
    } else if (absent && input.marker == Marker::HandedToOs) {
        // Time is measured by the snapshot's probe, not by a clock, so an approval expires with a
        // later probe. With a marker at 1000, a probe at 1479 still waits and one at 1480 has
        // expired.
        if (snapshot.probed_at_unix >= os_approval_deadline(input.marker_at_unix))
            decided = verdict_step(AgentState::ApprovalExpired, AgentReason::ApprovalExpired{}, AgentAction::OfferAgain,
                                   AgentAction::ShowProfileFile);
        else
            decided = verdict_step(AgentState::NeedsApproval, AgentReason::AwaitingOsApproval{},
                                   AgentAction::OpenDeviceManagement);
    }
    if (!decided) decided = profile_step(snapshot);
    if (!decided) decided = sync_failed_reason(input.host_failures);
    if (!decided) decided = models_step(input);
    const bool running = snapshot.host_running == HostRunning::Running;
    // A pending restart counts just while the host runs; when it is stopped the rule is skipped
    // and the proxy decides.
    if (!decided && running && input.marker == Marker::RestartPending)
        decided = verdict_step(AgentState::RestartNeeded, AgentReason::RestartPending{}, AgentAction::Restart);
    // Yields a step for any input, which is what allows decided to be dereferenced below.
    if (!decided) decided = proxy_step(input);

    const bool installed = std::holds_alternative<ProfileState::Installed>(snapshot.profile_state.value);
    // An absent profile on a host whose app is not confirmed as installed is listed just when a
    // marker shows that setup had begun. In all other cases the agent is listed.
    const bool listed =
        absent && snapshot.app_installed != InstalledState::Installed ? input.marker != Marker::None : true;
    auto verdict = finish_verdict(std::move(*decided), !absent, listed, installed, running);
    // Runs after the rules because it replaces whatever they decided, though just for a set-up
    // host with sync failures. The verdict is already finished, so the tone is set by hand along
    // with the state.
    if (input.cowork_session_ambiguous && !input.host_failures.empty() && verdict.is_set_up) {
        verdict.state = AgentState::Attention;
        verdict.tone = Tone::Warn;
        verdict.reason = AgentReason{AgentReason::CoworkSessionAmbiguous{}};
        verdict.action = AgentAction::PickCoworkSession;
    }
    return verdict;
}

void to_json(json::Value& out, const AgentFleetSummary& summary) {
    out = json::Value::object();
    out["total"] = summary.total;
    out["working"] = summary.working;
    out["ready"] = summary.ready;
    out["attention"] = summary.attention;
    out["not_set_up"] = summary.not_set_up;
    out["not_installed"] = summary.not_installed;
    out["down"] = summary.down;
    out["checking"] = summary.checking;
    out["running"] = summary.running;
    out["state"] = word(summary.state);
    out["headline"] = word(summary.headline);
}

void to_json(json::Value& out, const AgentFleets& fleets) {
    out = json::Value::object();
    out["all"] = fleets.all;
    out["set_up"] = fleets.set_up;
}

AgentFleetSummary summarise_fleet(const std::vector<AgentVerdict>& verdicts) {
    AgentFleetSummary s;
    for (const auto& verdict : verdicts) {
        // Each verdict adds one to the total and one to exactly one state counter, so those
        // counters add up to the total. The running count is separate and overlaps them.
        ++s.total;
        if (verdict.is_running) ++s.running;
        switch (verdict.state) {
            case AgentState::Working: ++s.working; break;
            case AgentState::Ready: ++s.ready; break;
            case AgentState::NotSetUp: ++s.not_set_up; break;
            case AgentState::NotInstalled: ++s.not_installed; break;
            case AgentState::Down: ++s.down; break;
            case AgentState::Checking: ++s.checking; break;
            default: ++s.attention; break;
        }
    }
    const auto set = [&s](FleetHeadline headline, FleetState state) {
        s.headline = headline;
        s.state = state;
        return s;
    };
    // Also true for an empty list, where 0 equals 0; the total then tells NoneEnabled from
    // NoneInstalled. Three agents out of three not installed give NoneInstalled.
    if (s.total == s.not_installed)
        return set(s.total > 0 ? FleetHeadline::NoneInstalled : FleetHeadline::NoneEnabled, FleetState::Unknown);
    // The worst news wins: one agent that is down outweighs any number that need attention.
    if (s.down > 0) return set(FleetHeadline::NotWorking, FleetState::Err);
    if (s.attention + s.not_set_up > 0) return set(FleetHeadline::NeedsAttention, FleetState::Warn);
    // Agents that are not installed are left out of the comparison. With 5 agents, 2 of them not
    // installed, 3 checking give Checking, while 2 checking and 1 working give AllWorking.
    if (s.checking == s.total - s.not_installed) return set(FleetHeadline::Checking, FleetState::Unknown);
    return set(FleetHeadline::AllWorking, FleetState::Ok);
}

AgentFleets fleets(const std::vector<AgentVerdict>& verdicts) {
    std::vector<AgentVerdict> listed;
    // Filters on is_listed, not is_set_up: an agent with its app installed but no profile is
    // listed, and so counts as not set up in the "set_up" summary.
    std::copy_if(verdicts.begin(), verdicts.end(), std::back_inserter(listed),
                 [](const AgentVerdict& v) { return v.is_listed; });
    return AgentFleets{summarise_fleet(verdicts), summarise_fleet(listed)};
}

}  // namespace ostrel::gui::command::agents
