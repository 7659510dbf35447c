// The sync's emitter "cowork-plugins" for Claude Desktop's Cowork: in the chosen session it
// prunes the org-provisioned plugins the manifest no longer carries, enables exactly the
// manifest's plugins and stamps their HTTP hooks with the Claude Desktop host id. Its clear
// takes the enables back out and leaves the plugin folders to Cowork.
#pragma once

#include <expected>
#include <memory>

#include "integration/app_launch/lookup.hpp"
#include "integration/host_app.hpp"
#include "platform/environment.hpp"
#include "sync/apply_context.hpp"

namespace ostrel::integration::cowork_plugins {

// One sync's work. Without a session it writes nothing: the "cowork_session_missing" warning
// when `lookup` says Claude Desktop is installed, an INFO line otherwise. One
// "plugin_dependencies" warning per plugin whose manifest declares dependencies. Failures:
// Step "resolve the Cowork session directory: …", Step "cowork enable: …", UnsafePluginId, and
// the stamping errors.
EmitResult emit(const sync::ApplyContext& context, const AppLookup* lookup, const platform::Environment& env = {});

// Step "resolve the Cowork session directory: …" or "cowork clear: …".
std::expected<void, IntegrationError> clear(const platform::Environment& env = {});

class CoworkPluginsEmitter final : public HostEmitter {
public:
    CoworkPluginsEmitter() = default;
    explicit CoworkPluginsEmitter(platform::Environment env) : env_(std::move(env)) {}

    HostKind kind() const override { return HostKind::ClaudeDesktop; }
    std::string_view id() const override { return "cowork-plugins"; }
    bool handles(HostKind host) const override { return host == HostKind::ClaudeDesktop; }
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override;
    std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const override;

private:
    platform::Environment env_;
};

}  // namespace ostrel::integration::cowork_plugins
