/*
 * Puts the manifest's artifacts in two places in turn, the workspace bundle and then the session's
 * artifact store, and on clear removes both folders. The free functions do the work and take the
 * environment as an argument; the class methods pass them the one the emitter holds. Having no
 * session directory counts as success, so the bundle can be written where the store is not.
 */
#include "integration/cowork_artifacts/emitter.hpp"

#include "integration/cowork_artifacts/artifacts.hpp"
#include "integration/cowork_artifacts/sink.hpp"
#include "integration/cowork_artifacts/workspace_sink.hpp"

namespace ostrel::integration::cowork_artifacts {

namespace {

namespace fs = std::filesystem;

std::expected<std::optional<fs::path>, IntegrationError> store_dir(const platform::Environment& env) {
    auto dir = artifacts_dir(env);
    if (!dir)
        return std::unexpected(IntegrationError{
            IntegrationError::Io{"resolve the Cowork session directory", io::other(dir.error().text())}});
    return std::move(*dir);
}

// The folder with all it holds; a link is removed itself, never followed.
std::expected<void, IntegrationError> remove_tree(const fs::path& dir) {
    std::error_code ec;
    fs::remove_all(dir, ec);
    if (ec && ec != std::errc::no_such_file_or_directory)
        return std::unexpected(sink::io_failure("remove " + dir.string(), io::os_error(ec.value())));
    return {};
}

}  // namespace

EmitResult emit(const sync::ApplyContext& context, const platform::Environment& env) {
    const auto& artifacts = context.manifest->artifacts;
    if (auto staged = workspace_sink::stage_bundle(artifacts, env); !staged) return std::unexpected(std::move(staged.error()));
    auto store = store_dir(env);
    if (!store) return std::unexpected(std::move(store.error()));
    // An empty optional means there is no session to write to; the bundle staged above stays in
    // place.
    if (!*store) return std::vector<host_sync::HostWarning>{};
    if (auto written = sink::write_store(**store, artifacts); !written) return std::unexpected(std::move(written.error()));
    return std::vector<host_sync::HostWarning>{};
}

std::expected<void, IntegrationError> clear(const platform::Environment& env) {
    // The bundle goes first, and a failure to remove it returns before the session is even
    // resolved, so the store is left as it was.
    if (const auto bundle = workspace_sink::workspace_dir(env))
        if (auto removed = remove_tree(*bundle); !removed) return removed;
    auto store = store_dir(env);
    if (!store) return std::unexpected(std::move(store.error()));
    if (*store)
        if (auto removed = remove_tree(**store); !removed) return removed;
    return {};
}

boost::asio::awaitable<EmitResult> CoworkArtifactsEmitter::emit(std::shared_ptr<const sync::ApplyContext> context) const {
    // The shared pointer is a by-value parameter, so the coroutine frame keeps the context alive
    // for the whole call.
    co_return cowork_artifacts::emit(*context, env_);
}

std::expected<void, IntegrationError> CoworkArtifactsEmitter::clear(const sync::ApplyContext&) const {
    return cowork_artifacts::clear(env_);
}

}  // namespace ostrel::integration::cowork_artifacts
