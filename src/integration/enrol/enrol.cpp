/*
 * Turns a choice of hosts into a list of targets, enrols or removes each in turn, and gives one
 * outcome row per target that the report code turns into text. A target is either an adapter,
 * which goes through profile generation, install and probe, or a descriptor row, of which Claude
 * Code alone has local settings to change. Selection must succeed before the enrolment loop
 * starts; from then on a host's failure becomes its own row and the loop goes on. The optional
 * list of enabled kinds gates enrolment, while on removal it only decides whether a configuration
 * shared with another host must stay.
 */
#include "integration/enrol/enrol.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

#include "install/mdm/claude_code_settings.hpp"
#include "integration/claude_code_cli.hpp"
#include "integration/claude_code_cli/emitter.hpp"
#include "integration/claude_code_cli/marketplace.hpp"
#include "integration/reapply/host.hpp"
#include "overloaded.hpp"
#include "registry.hpp"

namespace ostrel::integration::enrol {

namespace {

namespace asio = boost::asio;
using Status = HostEnrolOutcome::Status;

bool contains(const std::vector<HostKind>& kinds, HostKind kind) { return std::ranges::find(kinds, kind) != kinds.end(); }

// None means no restriction, whereas an empty list enables nothing, so the two must not be
// swapped.
bool is_enabled(HostKind kind, const std::optional<std::vector<HostKind>>& enabled) {
    return !enabled || contains(*enabled, kind);
}

// Base row for an adapter. Callers add what the status needs afterwards: the error, warnings,
// sibling or finish text, which text_of and format_report then read.
HostEnrolOutcome outcome_for(const HostApp& adapter, Status status) {
    HostEnrolOutcome out;
    out.status = status;
    out.host = std::string(adapter.display_name());
    out.detail = std::string(adapter.install_action_label());
    out.kind = adapter.kind();
    return out;
}

HostEnrolOutcome failed_for(const HostApp& adapter, HostAppError error) {
    auto out = outcome_for(adapter, Status::Failed);
    out.error = std::move(error);
    return out;
}

// The descriptor may be null, in which case a fixed display name stands in. The kind is set here
// and not read from the descriptor for the same reason.
HostEnrolOutcome claude_code_outcome(const HostDescriptor* descriptor, Status status) {
    HostEnrolOutcome out;
    out.status = status;
    out.host = descriptor ? std::string(descriptor->display_name) : "Claude Code";
    out.detail = std::string(kClaudeCodeDetail);
    out.kind = HostKind::ClaudeCode;
    return out;
}

HostEnrolOutcome governed(const HostDescriptor& descriptor, std::string detail) {
    HostEnrolOutcome out;
    out.status = Status::Governed;
    out.host = std::string(descriptor.display_name);
    out.detail = std::move(detail);
    out.kind = descriptor.kind;
    return out;
}

// Each step feeds the next, and the first failure ends the host with a row instead of an error to
// the caller. The parameters are references held across a suspension, so the adapter, context and
// facts must outlive the coroutine.
asio::awaitable<HostEnrolOutcome> enrol_adapter(const HostApp& adapter, const HostContext& context,
                                                const ProfileFacts& facts) {
    // Without profile inputs in the facts, the profile is rendered with default overrides.
    auto building = reapply::reapply_context(context, facts.inputs ? facts.inputs->overrides : ProtocolOverrides{},
                                             adapter);
    auto rendered = co_await std::move(building);
    if (!rendered) co_return failed_for(adapter, HostAppError{HostAppError::Profile{std::move(rendered.error())}});
    auto generated = adapter.generate_profile(*rendered);
    if (!generated) co_return failed_for(adapter, std::move(generated.error()));
    auto installed = adapter.install_profile(generated->path);
    if (!installed) {
        // A refusal by the user or administrator is tested before the general failure, so it is
        // reported as Declined and carries no error text.
        if (installed.error().is_decline()) co_return outcome_for(adapter, Status::Declined);
        co_return failed_for(adapter, std::move(installed.error()));
    }
    // A successful install call does not prove that the profile is active, so the adapter is
    // probed again. Any state other than Installed counts as waiting for approval. The facts are
    // those gathered before the install; only the probe itself is new.
    const bool current = std::holds_alternative<ProfileState::Installed>(adapter.probe(facts).profile_state.value);
    auto out = outcome_for(adapter, current ? Status::Installed : Status::PendingApproval);
    // The success value of the install is its list of warnings, kept for both Installed and
    // PendingApproval.
    out.warnings = std::move(*installed);
    co_return out;
}

// The sibling check comes before the removal because both hosts read the same configuration:
// taking it out for one would break the other, which stays enabled.
HostEnrolOutcome remove_adapter(const HostApp& adapter, const std::vector<HostKind>& changing,
                                const std::optional<std::vector<HostKind>>& enabled) {
    if (const auto sibling = sibling_kind(adapter.kind(), changing, enabled)) {
        auto out = outcome_for(adapter, Status::KeptForSibling);
        out.sibling = sibling;
        return out;
    }
    auto removed = adapter.remove_profile();
    if (!removed) {
        // As in enrolment, a refusal is split off before the error is treated as a failure.
        if (removed.error().is_decline()) return outcome_for(adapter, Status::Declined);
        return failed_for(adapter, std::move(removed.error()));
    }
    // Success still has several forms. The visitor has no catch-all, so a new removal alternative
    // fails to compile until it is given a status here.
    return std::visit(
        Overloaded{
            [&](const RemovalOutcome::Removed&) { return outcome_for(adapter, Status::Removed); },
            [&](const RemovalOutcome::NothingPresent&) { return outcome_for(adapter, Status::NothingToRemove); },
            [&](const RemovalOutcome::LeftForUser& left) {
                auto out = outcome_for(adapter, Status::FinishByHand);
                out.finish_text = left.message;
                return out;
            },
            [&](const RemovalOutcome::KeptForSibling& kept) {
                // The adapter can itself report that a sibling keeps the configuration, even when
                // the check above found none; both routes give the same status.
                auto out = outcome_for(adapter, Status::KeptForSibling);
                out.sibling = kept.sibling;
                return out;
            },
        },
        removed->value);
}

// The settings enrolment and what sync mirrored into Claude Code (org marketplaces, the plugin
// enables and outside marketplaces it added, permission rules, budget), each by its own record.
HostEnrolOutcome remove_claude_code(const HostDescriptor* descriptor, const claude_code::Surroundings& claude) {
    const auto failed = [&](std::string text) {
        auto out = claude_code_outcome(descriptor, Status::Failed);
        out.error = HostAppError{HostAppError::Install{std::move(text)}};
        return out;
    };
    // Enrolment settings go first and mirrored content second. If this step fails, the function
    // returns before the mirrored content is touched.
    auto cleaned = install::mdm::claude_code_settings::clean(claude.env, claude.managed_dir);
    if (!cleaned) return failed(cleaned.error().text());
    const auto plugins = claude_code_cli::plugins_dir(claude.env);
    // Read before the clear below, so that it tells what was there beforehand. An unknown plugins
    // folder counts as nothing mirrored.
    const bool mirrored = plugins && claude_code_cli::marketplace::has_sidecar(*plugins);
    // The settings have already been cleaned by now, so a Failed row from here does not mean that
    // nothing changed.
    if (auto cleared = claude_code_cli::clear(claude); !cleared) return failed(cleared.error().text());
    // NothingToRemove needs both halves to be empty: with no cleaned entries but a sidecar
    // present, the row is still Removed.
    return claude_code_outcome(descriptor, cleaned->empty() && !mirrored ? Status::NothingToRemove : Status::Removed);
}

// The text after the dash in a report line. A Failed row without an error gives an empty text, and
// a KeptForSibling row without a sibling gives an empty name between the quotes.
std::string text_of(const HostEnrolOutcome& outcome) {
    switch (outcome.status) {
        case Status::Failed: return outcome.error ? outcome.error->text() : std::string();
        case Status::Installed: return fmt::format("profile installed ({})", outcome.detail);
        case Status::PendingApproval: return fmt::format("handed to the OS; approve it to finish ({})", outcome.detail);
        case Status::Declined: return "administrator approval refused; re-run to retry";
        case Status::Governed: return "governed through the gateway; skills and plugins arrive via sync";
        case Status::NotEnabled:
            return fmt::format("the instance does not enable this host for you; ask an administrator to enable '{}'",
                               models::host_kind::id(outcome.kind));
        case Status::Removed: return "ostrel-owned settings removed";
        case Status::NothingToRemove: return "nothing of ours left to remove";
        case Status::FinishByHand: return "finish by hand: " + outcome.finish_text;
        case Status::KeptForSibling:
            return fmt::format("shares its configuration with '{}', which is still enabled",
                               outcome.sibling ? models::host_kind::id(*outcome.sibling) : std::string_view());
    }
    // Reached only by a value outside the enumerators, since the switch handles each of them.
    return {};
}

// Tags are at most eight characters, the width of the column in report_line. The default covers
// Installed, Governed, Removed and NothingToRemove; a status added later would also read "ok"
// unless it gets its own case.
std::string_view tag_of(Status status) {
    switch (status) {
        case Status::Failed: return "failed";
        case Status::PendingApproval:
        case Status::FinishByHand: return "pending";
        case Status::Declined: return "declined";
        case Status::NotEnabled: return "skipped";
        case Status::KeptForSibling: return "kept";
        default: return "ok";
    }
}

}  // namespace

std::string SelectionError::text() const {
    return std::visit(Overloaded{
                          [](const NotOffered& e) {
                              const auto id = models::host_kind::id(e.kind);
                              return fmt::format("--host {}: this build does not offer the '{}' host", id, id);
                          },
                          [](const Unknown& e) {
                              return fmt::format("--host {}: unknown host id; known ids: {}", e.id, e.known_ids);
                          },
                      },
                      value);
}

HostKind kind_of(const Target& target) {
    return std::visit(Overloaded{[](const HostApp* app) { return app->kind(); },
                                 [](const HostDescriptor* descriptor) { return descriptor->kind; }},
                      target);
}

// The targets made from this catalogue hold the adapter pointers as they are and do not own them.
Catalogue registered_catalogue() {
    return Catalogue{gui::hosts::resolve::registered_adapters(), registry::not_offered_kinds().values()};
}

const HostDescriptor* claude_code_descriptor(const platform::Environment& env) {
    if (!claude_code_cli::is_installed(env)) return nullptr;
    return gui::hosts::resolve::governed_descriptor(HostKind::ClaudeCode);
}

// No list and an empty list differ: the first selects everything, the second yields no targets and
// so the "no hosts selected" report. A kind named twice gives two targets, as nothing here removes
// duplicates.
std::expected<std::vector<Target>, SelectionError> select_targets(const Selection& selection,
                                                                  const Catalogue& catalogue,
                                                                  const platform::Environment& env) {
    std::vector<Target> targets;
    if (!selection.kinds) {
        for (const auto* adapter : catalogue.adapters) targets.emplace_back(adapter);
        // The installed check applies to this branch only; a kind named in the list is resolved
        // without it.
        if (const auto* descriptor = claude_code_descriptor(env)) targets.emplace_back(descriptor);
        return targets;
    }
    using namespace gui::hosts::resolve;
    // An error discards the targets gathered so far, so the caller gets either the full list or
    // nothing.
    for (const auto kind : *selection.kinds) {
        auto resolved = resolve_host(kind, catalogue.adapters, catalogue.excluded);
        if (std::holds_alternative<NotOffered>(resolved))
            return std::unexpected(SelectionError{SelectionError::NotOffered{kind}});
        if (std::holds_alternative<Unknown>(resolved))
            return std::unexpected(SelectionError{
                SelectionError::Unknown{std::string(models::host_kind::id(kind)), known_host_ids(catalogue.adapters)}});
        // With both error forms handled above, only the two pointer forms remain. A further
        // alternative in the resolver's result would make the std::get below throw.
        if (const auto* const* adapter = std::get_if<const HostApp*>(&resolved)) targets.emplace_back(*adapter);
        else targets.emplace_back(std::get<const HostDescriptor*>(resolved));
    }
    return targets;
}

// Say A and B share a configuration and every host is enabled. Removing A alone returns B, so the
// configuration stays; removing both returns none for each, so it goes. If the enabled list names
// only A, removing A also returns none.
std::optional<HostKind> sibling_kind(HostKind kind, const std::vector<HostKind>& changing,
                                     const std::optional<std::vector<HostKind>>& enabled) {
    // The qualifier is needed: an unqualified call would find the three-argument function of this
    // namespace, which hides the outer one.
    const auto partner = integration::sibling_kind(kind);
    if (!partner || contains(changing, *partner) || !is_enabled(*partner, enabled)) return std::nullopt;
    return partner;
}

// The selection, enabled list, catalogue and surroundings are taken by value, so the coroutine
// frame owns them across suspensions. The context is a reference and must stay alive until the
// coroutine ends.
asio::awaitable<std::expected<std::vector<HostEnrolOutcome>, SelectionError>> enrol_hosts(
    Selection selection, std::optional<std::vector<HostKind>> enabled, const HostContext& context,
    Catalogue catalogue, claude_code::Surroundings claude) {
    auto targets = select_targets(selection, catalogue, claude.env);
    if (!targets) co_return std::unexpected(std::move(targets.error()));
    const auto facts = host_app::probe::profile_facts(context);
    std::vector<HostEnrolOutcome> outcomes;
    for (const auto& target : *targets) {
        if (const auto* const* adapter = std::get_if<const HostApp*>(&target)) {
            if (!is_enabled((*adapter)->kind(), enabled)) {
                outcomes.push_back(outcome_for(**adapter, Status::NotEnabled));
                continue;
            }
            // Hosts run one after another, never in parallel, which keeps the rows in target
            // order. A Failed row does not stop the loop.
            auto enrolling = enrol_adapter(**adapter, context, facts);
            outcomes.push_back(co_await std::move(enrolling));
            continue;
        }
        // The enabled list is consulted for Claude Code but not for other descriptor rows, which
        // are reported as governed either way.
        const auto* descriptor = std::get<const HostDescriptor*>(target);
        if (descriptor->kind != HostKind::ClaudeCode)
            outcomes.push_back(governed(*descriptor, "governed through the gateway; nothing to install locally"));
        else if (!is_enabled(HostKind::ClaudeCode, enabled))
            outcomes.push_back(claude_code_outcome(descriptor, Status::NotEnabled));
        else
            outcomes.push_back(enrol_claude_code(context, claude));
    }
    co_return outcomes;
}

// The outer expected carries a panic from the runtime, the inner one a selection error, so callers
// must check both. The host context is a local that the coroutine refers to; this holds because
// block_on waits for the coroutine to finish.
std::expected<std::expected<std::vector<HostEnrolOutcome>, SelectionError>, context::Panicked> enrol_hosts(
    Selection selection, std::optional<std::vector<HostKind>> enabled, context::OstrelContext& context) {
    const auto host = host_context(context);
    claude_code::Surroundings claude;
    // Only the environment is replaced. The managed folder keeps its default, and the executable
    // stays none, meaning the running one.
    claude.env = context.environment();
    return context.block_on(
        enrol_hosts(std::move(selection), std::move(enabled), host, registered_catalogue(), std::move(claude)));
}

// Runs synchronously, with no suspension. A Failed row may follow a partial write, because
// apply_settings can fail after the standalone file is in place; the error text then says so.
HostEnrolOutcome enrol_claude_code(const HostContext& context, const claude_code::Surroundings& claude) {
    const auto* descriptor = gui::hosts::resolve::governed_descriptor(HostKind::ClaudeCode);
    auto applied = claude_code::apply_settings(reapply::loopback_base_url(context.endpoint), claude);
    if (applied) return claude_code_outcome(descriptor, Status::Installed);
    auto out = claude_code_outcome(descriptor, Status::Failed);
    out.error = HostAppError{HostAppError::Install{applied.error().text()}};
    return out;
}

// Targets are removed whether or not they are enabled. The changing list should name every kind in
// this removal: if one of two siblings is left out while enabled, the other's configuration is
// kept.
std::vector<HostEnrolOutcome> remove_targets(const std::vector<Target>& targets, const std::vector<HostKind>& changing,
                                             const std::optional<std::vector<HostKind>>& enabled,
                                             const claude_code::Surroundings& claude) {
    std::vector<HostEnrolOutcome> outcomes;
    for (const auto& target : targets) {
        if (const auto* const* adapter = std::get_if<const HostApp*>(&target)) {
            outcomes.push_back(remove_adapter(**adapter, changing, enabled));
            continue;
        }
        const auto* descriptor = std::get<const HostDescriptor*>(target);
        if (descriptor->kind != HostKind::ClaudeCode)
            outcomes.push_back(governed(*descriptor, "governed through the gateway; nothing local to remove"));
        else
            outcomes.push_back(remove_claude_code(descriptor, claude));
    }
    return outcomes;
}

// A short tag is padded on the right, so "ok" gives "[ok      ]" and the host names line up. A tag
// over eight characters is not cut and would shift its line.
std::string report_line(std::string_view tag, std::string_view host, std::string_view text) {
    return fmt::format("  [{:<8}] {} \u2014 {}\n", tag, host, text);
}

std::string format_report(const std::vector<HostEnrolOutcome>& outcomes) {
    if (outcomes.empty()) return "host enrolment: no hosts selected";
    std::string out = "host enrolment:\n";
    for (const auto& outcome : outcomes) {
        out += report_line(tag_of(outcome.status), outcome.host, text_of(outcome));
        // Warnings follow their own host's line and repeat its name, so each line can be read
        // alone.
        for (const auto& warning : outcome.warnings) out += report_line("warning", outcome.host, warning);
    }
    return out;
}

}  // namespace ostrel::integration::enrol
