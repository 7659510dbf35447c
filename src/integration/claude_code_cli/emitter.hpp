// The sync's emitter for the Claude Code command line: keeps it routed through the local proxy,
// mirrors the organisation's marketplaces and plugins into its plugin catalogue, writes the
// tool permission rules of the managed MCP servers and the skill listing budget, and takes all
// of that back when Claude Code is no longer served.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include "integration/enrol/claude_code.hpp"
#include "integration/host_app.hpp"
#include "sync/apply_context.hpp"
#include "sync/manifest/marketplace.hpp"

namespace ostrel::integration::claude_code_cli {

using Surroundings = enrol::claude_code::Surroundings;

// The manifest's marketplaces in order when it carries a plugin; none otherwise.
std::vector<sync::manifest::ManifestMarketplace> marketplace_plans(const sync::manifest::SignedManifest& manifest);

// The managed MCP server ids that travel in `plugin`, in the manifest's order: those the
// assignment lists under it, and those it lists under no plugin when `plugin` is the
// manifest's first plugin.
std::vector<std::string> mcp_servers_for(const sync::ApplyContext& context, const std::string& plugin);

// One sync's work for Claude Code, done at once. Without a resolvable configuration folder or
// an installed Claude Code it writes nothing and warns nothing. Failures end it at once and
// leave what was written: "route Claude Code through the gateway: …", "claude code tool
// permissions: …", "claude code skill listing budget: …", "io error in remove managed MCP
// policy: …", the catalogue's own errors, and UnsafePath / UnsafePluginId for a marketplace or
// plugin id that is no single path component (checked before the catalogue is touched).
EmitResult emit(const sync::ApplyContext& context, const Surroundings& where = {});

// Takes back the managed MCP policy, the marketplaces the sidecar names with their catalogue
// entries and settings keys, the permission rules, the budget and the sidecar. The settings
// enrolment itself (`apiKeyHelper`, "env") stays. Failures: "io error in remove managed MCP
// policy: …", "clear claude code tool permissions: …", "claude code skill listing budget: …",
// "io error in remove <sidecar>: …" and the catalogue's own.
std::expected<void, IntegrationError> clear(const Surroundings& where = {});

// The registered emitter "claude-code"; `where` is this process's own unless a test names one.
class Emitter final : public HostEmitter {
public:
    Emitter() = default;
    explicit Emitter(Surroundings where) : where_(std::move(where)) {}

    HostKind kind() const override { return HostKind::ClaudeCode; }
    std::string_view id() const override { return "claude-code"; }
    bool handles(HostKind host) const override { return host == HostKind::ClaudeCode; }
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override;
    std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const override;

private:
    Surroundings where_;
};

}  // namespace ostrel::integration::claude_code_cli
