// The sync's emitter for Claude Desktop ("claude-desktop"): each sync enforces the managed
// policy (desktop_sync.hpp); when Claude Desktop is no longer served, its managed MCP server
// list is reset.
#pragma once

#include <memory>
#include <string_view>

#include "install/mdm/desktop_sync.hpp"
#include "integration/host_app.hpp"

namespace ostrel::install::mdm::sync {

class ClaudeDesktopEmitter final : public integration::HostEmitter {
public:
    // `writer` must outlive the emitter; none when no policy writer is registered.
    explicit ClaudeDesktopEmitter(const PolicyWriterPort* writer = nullptr) : writer_(writer) {}

    models::HostKind kind() const override { return models::HostKind::ClaudeDesktop; }
    std::string_view id() const override { return "claude-desktop"; }
    bool handles(models::HostKind host) const override { return host == models::HostKind::ClaudeDesktop; }
    boost::asio::awaitable<integration::EmitResult> emit(
        std::shared_ptr<const ostrel::sync::ApplyContext> context) const override;
    std::expected<void, integration::IntegrationError> clear(const ostrel::sync::ApplyContext& context) const override;

    // The sync of one run: the context's policy store, endpoint, registry and environment, the
    // profile refreshed from its gateway, the managed servers probed through its proxy.
    DesktopSync desktop_sync(const ostrel::sync::ApplyContext& context) const;

private:
    const PolicyWriterPort* writer_;
};

}  // namespace ostrel::install::mdm::sync
