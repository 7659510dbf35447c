/*
 * Brings the plugins of the chosen Cowork session in line with the manifest. emit resolves the
 * session, checks the plugin ids, gathers dependency warnings, prunes and enables, and lastly
 * stamps the hooks files in the staged plugin folders. The id check runs before the first change,
 * so a rejected id leaves settings and hooks as they were. Warnings travel in the successful
 * result, while a failing step returns its error in their place. clear resolves the session the
 * same way and takes the enables out.
 */
#include "integration/cowork_plugins/emitter.hpp"

#include <fmt/format.h>

#include "context.hpp"
#include "host_sync.hpp"
#include "integration/claude_code_cli/foreign.hpp"
#include "integration/claude_desktop/app.hpp"
#include "integration/cowork_plugins/hooks.hpp"
#include "integration/cowork_plugins/session.hpp"
#include "integration/cowork_plugins/settings.hpp"
#include "obs/event.hpp"
#include "sync/apply/plugin.hpp"

namespace ostrel::integration::cowork_plugins {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::integration::cowork_plugins";
constexpr std::string_view kResolveStep = "resolve the Cowork session directory";

using host_sync::HostWarningKind;
using host_sync::PluginTarget;

IntegrationError step(std::string_view context, std::string source) {
    return IntegrationError{IntegrationError::Step{std::string(context), std::move(source)}};
}

// Keeps three outcomes apart: an error when resolving failed, an empty optional when there is no
// session, and the session itself. emit and clear both treat the empty case as success.
std::expected<std::optional<ResolvedSession>, IntegrationError> resolve_session(const platform::Environment& env) {
    auto resolved = session_dir(env);
    if (!resolved) return std::unexpected(step(kResolveStep, resolved.error().text()));
    return std::move(*resolved);
}

std::expected<void, CoworkEnableError> prune_and_reconcile(const CoworkSession& session,
                                                           const std::vector<std::string>& plugins) {
    // Pruning comes first, and its failure returns before the enables are touched.
    if (auto pruned = prune_orphans(session, plugins); !pruned) return std::unexpected(std::move(pruned.error()));
    if (auto enabled = enable_plugins(session, plugins); !enabled) return std::unexpected(std::move(enabled.error()));
    LOG_INFO(kTarget, "reconciled ostrel plugin enables in Cowork settings", {"session_org", session.path.string()},
             {"plugins", static_cast<std::uint64_t>(plugins.size())}, {"marketplace", std::string(kMarketplace)});
    return {};
}

}  // namespace

EmitResult emit(const sync::ApplyContext& context, const AppLookup* lookup, const platform::Environment& env) {
    const auto target = PluginTarget::host(HostKind::ClaudeDesktop);
    std::vector<host_sync::HostWarning> warnings;
    auto resolved = resolve_session(env);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) {
        // A null lookup cannot confirm an install, so it takes the same quiet path as an app that
        // is not installed.
        if (lookup && claude_desktop::app_installed(*lookup) == InstalledState::Installed) {
            warnings.push_back(host_sync::warning(
                HostWarningKind::CoworkSessionMissing, target,
                "Claude Desktop is installed but has not opened Cowork on this machine yet, so its plugins are not "
                "enabled — open Cowork once, then Re-sync"));
        } else {
            LOG_INFO(kTarget, "no Cowork install detected; skipping enable");
        }
        return warnings;
    }
    const auto& session = (*resolved)->session;

    // The whole list is checked before anything is changed, so one bad id stops the sync with no
    // plugin enabled. The ids are joined into paths further down, which is why a questionable one
    // is refused rather than skipped.
    std::vector<std::string> plugins;
    for (const auto& plugin : context.manifest->plugins) {
        const auto id = plugin.id.str();
        if (!sync::apply::plugin::is_safe_plugin_id(id))
            return std::unexpected(IntegrationError{IntegrationError::UnsafePluginId{id}});
        plugins.push_back(id);
    }

    for (const auto& id : plugins) {
        // This pass only produces warnings: a manifest that cannot be read is passed over, and a
        // plugin that declares dependencies is still enabled.
        const auto manifest = claude_code_cli::foreign::read_plugin_manifest(context.staged_plugins / id);
        if (manifest && !manifest->dependencies.empty())
            warnings.push_back(host_sync::warning(
                HostWarningKind::PluginDependencies, target,
                fmt::format("plugin {} declares plugin dependencies; Claude Desktop does not resolve them, so only the "
                            "Claude Code CLI receives them",
                            id)));
    }

    // Runs even with an empty plugin list, in contrast to the artifact sinks, which leave their
    // files alone in that case.
    if (auto reconciled = prune_and_reconcile(session, plugins); !reconciled)
        return std::unexpected(step("cowork enable", reconciled.error().text()));

    // Stamping edits the staged copies, not the session folder. It stops at the first failure, and
    // by then the enables above are already in place. A plugin without a hooks file passes, since
    // a missing file is no error.
    for (const auto& id : plugins)
        if (auto stamped =
                stamp_hooks_for_host(context.staged_plugins / id / "hooks" / "hooks.json", HostKind::ClaudeDesktop);
            !stamped)
            return std::unexpected(std::move(stamped.error()));

    LOG_INFO(kTarget, "Cowork enable complete", {"session_org", session.path.string()}, {"enabled", !plugins.empty()});
    return warnings;
}

std::expected<void, IntegrationError> clear(const platform::Environment& env) {
    auto resolved = resolve_session(env);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    if (!*resolved) return {};
    if (auto cleared = clear_enables((*resolved)->session); !cleared)
        return std::unexpected(step("cowork clear", cleared.error().text()));
    return {};
}

boost::asio::awaitable<EmitResult> CoworkPluginsEmitter::emit(std::shared_ptr<const sync::ApplyContext> context) const {
    // The inner context may be null; the lookup is then null too and the installed check is
    // skipped. The raw pointer is used only while the by-value shared pointer holds the outer
    // context.
    const AppLookup* lookup = context->context ? context->context->host_lookup().get() : nullptr;
    co_return cowork_plugins::emit(*context, lookup, env_);
}

std::expected<void, IntegrationError> CoworkPluginsEmitter::clear(const sync::ApplyContext&) const {
    return cowork_plugins::clear(env_);
}

}  // namespace ostrel::integration::cowork_plugins
