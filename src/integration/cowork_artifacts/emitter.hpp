// The sync's emitter "cowork-artifacts" for Claude Desktop: the manifest's artifacts into the
// workspace bundle, then into the artifact store of the chosen Cowork session. A bundle failure
// stops it before the store is touched.
#pragma once

#include <expected>
#include <memory>

#include "integration/host_app.hpp"
#include "platform/environment.hpp"
#include "sync/apply_context.hpp"

namespace ostrel::integration::cowork_artifacts {

// No warnings on success. A session failure is Io "resolve the Cowork session directory".
EmitResult emit(const sync::ApplyContext& context, const platform::Environment& env = {});

// Removes the workspace bundle folder and the store. Io "remove <path>".
std::expected<void, IntegrationError> clear(const platform::Environment& env = {});

class CoworkArtifactsEmitter final : public HostEmitter {
public:
    CoworkArtifactsEmitter() = default;
    explicit CoworkArtifactsEmitter(platform::Environment env) : env_(std::move(env)) {}

    HostKind kind() const override { return HostKind::ClaudeDesktop; }
    std::string_view id() const override { return "cowork-artifacts"; }
    bool handles(HostKind host) const override { return host == HostKind::ClaudeDesktop; }
    boost::asio::awaitable<EmitResult> emit(std::shared_ptr<const sync::ApplyContext> context) const override;
    std::expected<void, IntegrationError> clear(const sync::ApplyContext& context) const override;

private:
    platform::Environment env_;
};

}  // namespace ostrel::integration::cowork_artifacts
