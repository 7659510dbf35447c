/*
 * Brings stale host profiles up to date one host at a time and reports how each went, so that a
 * failure at one host does not keep the next from its turn. Facts are gathered once, a probe picks
 * the stale hosts, reapply_context renders fresh inputs, the adapter generates and installs the
 * profile, and a second probe settles the outcome. The coroutines hold the context, adapters and
 * facts by reference or pointer, so these must live until the awaited work ends. The functions at
 * the end serve enrolment instead: removing selected hosts and judging Claude Code's settings.
 */
#include "integration/reapply/host.hpp"

#include <array>
#include <utility>

#include "auth/profile.hpp"
#include "brand.hpp"
#include "config/profile.hpp"
#include "integration/claude_code_cli.hpp"
#include "proxy/peer.hpp"
#include "tasks/blocking.hpp"

namespace ostrel::integration::reapply {

namespace {

namespace asio = boost::asio;

ReapplyOutcome failed(const HostApp& adapter, HostAppError error) {
    return ReapplyOutcome{std::string(adapter.display_name()), std::string(adapter.install_action_label()),
                          ReapplyOutcome::Kind::Failed, std::move(error), {}};
}

// Facts without inputs give default overrides, so a re-apply can still go ahead.
ProtocolOverrides overrides_of(const ProfileFacts& facts) {
    return facts.inputs ? facts.inputs->overrides : ProtocolOverrides{};
}

}  // namespace

std::string_view name(ReapplyOutcome::Kind kind) {
    // Indexed by the enumerator's value, so the order must match Kind. A new kind needs its name
    // at the same position and a larger array, or the lookup reads past the end.
    constexpr std::array<std::string_view, 4> names = {"Reapplied", "Pending", "Declined", "Failed"};
    return names[static_cast<std::size_t>(kind)];
}

std::optional<ProfileError> foreign_proxy(std::uint16_t port, const std::string& install_id) {
    const auto peer = proxy::peer::probe_whoami(port, install_id);
    // Only a definite answer from another install blocks the re-apply; every other probe result
    // lets it continue.
    if (peer.kind != proxy::peer::PeerProbe::Kind::OtherInstall) return std::nullopt;
    return ProfileError{ProfileError::ForeignProxy{port, std::string(brand::current().display_name),
                                                   peer.whoami ? peer.whoami->config_dir : std::string()}};
}

asio::awaitable<std::expected<RenderedInputs, ProfileError>> reapply_context(const HostContext& context,
                                                                            ProtocolOverrides overrides,
                                                                            const HostApp& adapter) {
    const auto config = config::profile::load_with_default_gateway(context.env);
    if (!config) co_return std::unexpected(ProfileError{ProfileError::Config{config.error().text()}});

    // The probe blocks, so it runs through context.blocking rather than inside the coroutine. The
    // closure holds its own copies of the port and id and needs nothing from the caller while it
    // runs.
    auto probing = [port = context.endpoint.port, id = context.install_id] { return foreign_proxy(port, id); };
    auto asking = tasks::run_blocking(context.blocking, std::move(probing));
    // Checked ahead of the gateway steps, so a foreign proxy ends the call before a profile is
    // fetched or a host is changed.
    if (auto foreign = co_await std::move(asking)) co_return std::unexpected(std::move(*foreign));

    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) co_return std::unexpected(ProfileError{ProfileError::Config{gateway.error().text()}});

    auto fetching = auth::profile::resolve_ostrel_profile(gateway::GatewayClient{std::move(*gateway), context.http},
                                                          context.env);
    auto profile = co_await std::move(fetching);
    if (!profile) co_return std::unexpected(ProfileError{ProfileError::ProfileFetch{profile.error().text()}});

    auto inputs = profile_inputs(context.endpoint, context.registry, std::move(overrides), context.env);
    if (!inputs) co_return std::unexpected(ProfileError{std::move(inputs.error())});
    // The profile just fetched, even when storing it in the cache failed.
    inputs->profile = std::move(*profile);
    co_return render_inputs_for(*inputs, adapter.profile_kind());
}

asio::awaitable<ReapplyOutcome> reapply_host(const HostApp& adapter, bool unattended, const HostContext& context,
                                             const ProfileFacts& facts) {
    auto building = reapply_context(context, overrides_of(facts), adapter);
    auto rendered = co_await std::move(building);
    if (!rendered) co_return failed(adapter, HostAppError{HostAppError::Profile{std::move(rendered.error())}});

    auto generated = adapter.generate_profile(*rendered);
    if (!generated) co_return failed(adapter, std::move(generated.error()));

    const std::filesystem::path path(generated->path);
    auto installed = unattended ? adapter.install_profile_unattended(path) : adapter.install_profile(path);
    // Starts as Reapplied and is lowered by what follows: to Declined when approval is refused, to
    // Pending when the probe disagrees.
    ReapplyOutcome outcome{std::string(adapter.display_name()), std::string(adapter.install_action_label()),
                           ReapplyOutcome::Kind::Reapplied, std::nullopt, {}};
    if (!installed) {
        // A decline is an answer, not a fault, so it returns without an error. Other install
        // errors go through failed(), which keeps the error for the caller.
        if (installed.error().is_decline()) {
            outcome.kind = ReapplyOutcome::Kind::Declined;
            co_return outcome;
        }
        co_return failed(adapter, std::move(installed.error()));
    }
    // Set before the probe, so a Pending outcome carries the install notes too.
    outcome.warnings = std::move(*installed);
    // A successful install is not taken as proof that the host holds the profile. The probe uses
    // the facts gathered before the install, so if it still finds Stale or Partial, for example,
    // the outcome is Pending.
    const auto after = adapter.probe(facts);
    if (!std::holds_alternative<ProfileState::Installed>(after.profile_state.value))
        outcome.kind = ReapplyOutcome::Kind::Pending;
    co_return outcome;
}

// The catalogue is taken by value so that the coroutine's frame owns the list across suspensions.
// The adapters it points to stay the caller's.
asio::awaitable<std::vector<ReapplyOutcome>> reapply_stale_hosts(std::vector<const HostApp*> catalogue,
                                                                const HostContext& context, bool unattended) {
    const auto facts = host_app::probe::profile_facts(context);
    std::vector<ReapplyOutcome> outcomes;
    for (const auto* adapter : catalogue) {
        // Each host is probed just before its turn, so the probe sees what earlier installs
        // changed. Absent, Partial and Unverifiable are passed over as well as Installed: for
        // hosts found Installed, Stale and Absent, the result has one outcome, the second host's.
        if (!std::holds_alternative<ProfileState::Stale>(adapter->probe(facts).profile_state.value)) continue;
        auto reapplying = reapply_host(*adapter, unattended, context, facts);
        outcomes.push_back(co_await std::move(reapplying));
    }
    co_return outcomes;
}

std::expected<std::vector<ReapplyOutcome>, context::Panicked> reapply_stale_hosts(context::OstrelContext& context,
                                                                                 bool unattended) {
    // The coroutine refers to this local, which stays alive because block_on returns only once the
    // work is complete.
    const auto host = host_context(context);
    return context.block_on(reapply_stale_hosts(enrol::registered_catalogue().adapters, host, unattended));
}

// Selecting is only the first half: the chosen targets are then passed on for removal. A selection
// error returns before that, with no host touched.
std::expected<std::vector<enrol::HostEnrolOutcome>, enrol::SelectionError> select_hosts(
    const enrol::Selection& selection, const std::vector<HostKind>& enabled, const enrol::Catalogue& catalogue,
    const enrol::claude_code::Surroundings& claude) {
    auto targets = enrol::select_targets(selection, catalogue, claude.env);
    if (!targets) return std::unexpected(std::move(targets.error()));
    std::vector<HostKind> changing;
    // Gathers one kind per target in target order; `enabled` is handed on unfiltered, even where
    // it lists a kind being removed.
    for (const auto& target : *targets)
        changing.push_back(enrol::kind_of(target));
    return enrol::remove_targets(*targets, changing, enabled, claude);
}

std::expected<std::vector<enrol::HostEnrolOutcome>, enrol::SelectionError> select_hosts(
    const enrol::Selection& selection, const std::vector<HostKind>& enabled) {
    return select_hosts(selection, enabled, enrol::registered_catalogue(), {});
}

enrol::claude_code::ClaudeCodeEnrolment claude_code_enrolment(const enrol::claude_code::Surroundings& claude,
                                                              std::optional<std::string> base_url) {
    using namespace enrol::claude_code;
    // A given executable decides the helper command; otherwise the command is worked out for this
    // installation, which can yield none. Without a command there is nothing to compare the
    // settings with.
    ExpectedSettings expected{claude.exe ? std::optional(api_key_helper_command(*claude.exe)) : own_helper_command(),
                              std::move(base_url)};
    if (!expected.helper) return ClaudeCodeEnrolment::NotEnrolled;
    std::vector<json::Value> files;
    // Keeps the order of settings_paths but not its positions. If the second of three files does
    // not read, the third lands at index 1, so an index in `files` does not identify a path.
    for (const auto& path : claude_code_cli::settings_paths(claude_code_cli::config_dir_override(claude.env), claude.env,
                                                            claude.managed_dir))
        if (auto read = read_settings_object(path)) files.push_back(std::move(*read));
    return enrolment_state(files, expected);
}

}  // namespace ostrel::integration::reapply
