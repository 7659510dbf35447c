/*
 * Brings up the loopback proxy and returns a ProxyHandle that tells how it went: serving, already
 * running elsewhere, or failed. serve works in order of dependence: configuration and loopback
 * secret come first, and a failure in either returns before a port is probed. It then walks the
 * candidate ports until one binds, and starts the server on that listener. The token cache is
 * created inside the forward factory, because it may need the server's own clients. The refresh,
 * heartbeat and comms tasks share that one cache, the last two also the runtime cell, and both go
 * into the handle.
 */
#include <future>

#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "feedback/outbox.hpp"
#include "identifiers/uuid.hpp"
#include "obs/event.hpp"
#include "proxy/comms.hpp"
#include "proxy/forward.hpp"
#include "proxy/handle.hpp"
#include "proxy/handle/runtime.hpp"
#include "proxy/heartbeat.hpp"
#include "proxy/peer.hpp"
#include "proxy/refresh.hpp"
#include "proxy/secret.hpp"
#include "stdio.hpp"

namespace ostrel::proxy::handle {

namespace {

constexpr std::uint16_t kFirstPort = 48217;

// Inputs and runtime cell go back to the caller even on failure; the endpoint stays default, and
// there is no token cache or session id.
ProxyHandle failed(ProxyServeError error, ProxyInputs inputs, std::shared_ptr<RuntimeConfigCell> runtime) {
    return ProxyHandle{Failed{std::move(error)}, LoopbackEndpoint{}, std::move(inputs), std::move(runtime), nullptr,
                       std::nullopt};
}

// The bind, run to its end on the runtime (the caller is not a runtime thread).
std::expected<server::Listener, io::Error> bind_on_runtime(const boost::asio::any_io_executor& executor,
                                                          std::uint16_t port) {
    // Blocks the calling thread until the posted bind has run, so another thread must be running
    // the executor; called from its sole thread, get() would wait forever. The lambda may hold
    // `bound` by reference because this function waits for the value.
    std::promise<std::expected<server::Listener, io::Error>> bound;
    auto result = bound.get_future();
    boost::asio::post(executor, [&bound, executor, port] { bound.set_value(server::bind_listener(executor, port)); });
    return result.get();
}

// Publishes the port record and says where the proxy listens.
void publish(std::uint16_t port, const ProxyInputs& inputs, Faults& faults) {
    // Starts out as an error, so a port outside inputs.ports takes the same path as a failed
    // write: logged, recorded as a fault, and no listening line. The proxy goes on serving in both
    // cases.
    std::expected<void, io::Error> written =
        std::unexpected(io::other("cannot publish an unstable proxy port"));
    if (inputs.ports.contains(port)) written = bind::write_port_record(port, inputs.install_id, inputs.env);
    if (!written) {
        LOG_ERROR("nimbrel_ostrel::proxy", "proxy port could not be published", {"port", port},
                  {"error", written.error().text()});
        faults.push_back({context::kFaultProxyPortFile, written.error().text()});
        return;
    }
    const auto first = inputs.ports.first;
    if (port == first) {
        stdio::warn_to_log(fmt::format("proxy: listening on localhost:{}", port));
        return;
    }
    // With ports.first 5000 and port 5002, the text names 5000 as taken and 5002 as the port in
    // use. The arguments are named because `first` appears twice.
    stdio::warn_to_log(fmt::format(
        "proxy: port {first} was taken by another listener; listening on {port} instead.\n"
        "       Client configs written for port {first} will be rejected with 403 — run `{slug} install --apply` "
        "to repoint them, then restart the client.",
        fmt::arg("first", first), fmt::arg("port", port), fmt::arg("slug", brand::current().app_slug)));
}

// A hook's native session goes into the outbox of the enrolment it was read with.
forward::HookSessionRecorder outbox_recorder(platform::Environment env) {
    // The recorder owns its environment, so it can outlive the call that made it. The folder is
    // looked up on each call, and errors are flattened to their text.
    return [env = std::move(env)](const feedback::enrol::Enrollment& enrollment,
                                  const NativeSession& session) -> std::expected<void, std::string> {
        const auto folder = feedback::feedback_dir(env);
        if (!folder) return std::unexpected(folder.error().text());
        const auto scope = feedback::outbox::OutboxScope::from_enrollment(enrollment);
        auto recorded = feedback::outbox::record_session(feedback::outbox::outbox_path(*folder, scope), scope,
                                                         session.host, session.id);
        if (!recorded) return std::unexpected(recorded.error().text());
        return {};
    };
}

}  // namespace

ProxyHandle serve(ProxyInputs inputs, Faults& faults) {
    std::optional<config::ConfigFileError> config_failure;
    auto runtime = runtime_cell(inputs.env, faults, &config_failure);
    // runtime_cell has already recorded the fault, so none is added here, unlike for the secret
    // below. The handle still carries a cell, holding the fallback configuration.
    if (config_failure)
        return failed(ProxyServeError{ProxyServeError::Config{config_failure->text()}}, std::move(inputs),
                      std::move(runtime));

    // Stays as it is when each candidate was held by another listener and no bind was attempted;
    // otherwise the last bind error replaces it.
    std::string bind_error = "no candidate port could be bound";
    std::vector<std::uint16_t> tried;

    auto secret = secret::load_or_mint(inputs.env);
    if (!secret) {
        faults.push_back({context::kFaultLoopbackSecret, secret.error().text()});
        return failed(ProxyServeError{ProxyServeError::LoopbackSecret{secret.error().text()}}, std::move(inputs),
                      std::move(runtime));
    }

    auto candidates = bind::candidate_ports(inputs.install_id, inputs.ports, inputs.env);
    // Not fatal: the fault is recorded and the search goes on over the fixed candidates.
    if (!candidates) {
        faults.push_back({context::kFaultProxyPortFile, candidates.error().text()});
        candidates = bind::fixed_candidates(inputs.ports);
    }

    std::optional<server::Listener> listener;
    for (const auto port : *candidates) {
        // Probing comes before binding so that a running proxy of this install is found and
        // reused. If 5000 answers as another install, 5001 fails to bind and 5002 binds, `tried`
        // is 5000, 5001 and the listener is on 5002.
        const auto probe = peer::probe_whoami(port, inputs.install_id);
        using K = peer::PeerProbe::Kind;
        // Ends the search at once. The endpoint takes the port the peer reports and carries no
        // secret, though one was loaded above.
        if (probe.kind == K::Ours) {
            const auto& peer = *probe.whoami;
            LoopbackEndpoint loopback{peer.port, std::nullopt, true};
            return ProxyHandle{AlreadyRunning{peer.port, peer.pid, peer.config_dir}, std::move(loopback),
                               std::move(inputs), std::move(runtime), nullptr, std::nullopt};
        }
        if (probe.kind == K::OtherInstall) {
            const auto text = fmt::format(
                "127.0.0.1:{} is served by another {} install ({}); another account on this computer is running the "
                "ostrel, and every profile written for that port authenticates against it, not this one. Quit that "
                "ostrel, then repair each agent",
                port, brand::current().display_name, probe.whoami->config_dir);
            stdio::warn_to_log(fmt::format("proxy: {}; trying the next port", text));
            faults.push_back({context::kFaultProxyPort, text});
            tried.push_back(port);
            continue;
        }
        // Logged but not recorded as a fault, unlike a port held by another install.
        if (probe.kind == K::Unidentified) {
            stdio::warn_to_log(
                fmt::format("proxy: port {} is held by an unidentified listener; trying the next port", port));
            tried.push_back(port);
            continue;
        }
        // A bind can still fail after a probe that found nobody, as another process may take the
        // port in between; it then counts as one more tried port.
        auto bound = bind_on_runtime(inputs.executor, port);
        if (bound) {
            listener.emplace(std::move(*bound));
            break;
        }
        bind_error = bound.error().text();
        tried.push_back(port);
    }
    if (!listener)
        return failed(ProxyServeError{ProxyServeError::Bind{std::move(tried), std::move(bind_error)}},
                      std::move(inputs), std::move(runtime));

    auto session_id = identifiers::new_session_id();
    // Filled by the factory below while the server starts. Both lambdas capture locals of serve by
    // reference, so they must not be called after it returns.
    std::shared_ptr<TokenCache> cache;
    // The token cache renews through the shared gateway client, else the server's own.
    const auto make_cache = [&](const server::ServerClients& clients) {
        TokenCacheOptions cache_options;
        cache_options.env = inputs.env;
        cache = std::make_shared<TokenCache>(
            inputs.executor, inputs.blocking,
            session_token_source(session_id, inputs.http.value_or(clients.upstream), inputs.env),
            std::move(cache_options));
    };
    // Called for the runtime's clients first: the token cache renews through those.
    server::ForwardFactory make_forward = [&](const server::ServerClients& clients) {
        // Comes before the caller's own factory is considered, because the background tasks need a
        // cache even then. The test keeps a single cache if the factory is called again.
        if (!cache) make_cache(clients);
        if (inputs.make_forward) return inputs.make_forward(clients);
        // Defaults are stored back into inputs, so a later call of the factory reuses them and the
        // returned handle holds them too.
        if (!inputs.mcp_registry) inputs.mcp_registry = std::make_shared<mcp_registry::McpRegistry>();
        if (!inputs.plugin_oauth)
            inputs.plugin_oauth = std::make_shared<auth::plugin_oauth::token::PluginOAuthState>(inputs.blocking,
                                                                                              inputs.env);
        return forward::make_forward(std::make_shared<const forward::ForwardDeps>(forward::ForwardDeps{
            .upstream = clients.upstream,
            .runtime = runtime,
            .tokens = cache,
            .registry = inputs.mcp_registry,
            .plugin_oauth = inputs.plugin_oauth,
            .drive = inputs.drive_signals,
            .record_hook_session = outbox_recorder(inputs.env),
            .blocking = inputs.blocking,
            .env = inputs.env,
            .collect_native_sessions = static_cast<bool>(inputs.neighbours.flush_sessions),
        }));
    };
    // The secret is copied here, not moved, since the endpoint returned at the end still needs it.
    auto started = server::start_server(inputs.executor, std::move(*listener),
                                        server::StartInputs{*secret, inputs.install_id, inputs.activity,
                                                            inputs.client_base, make_forward, inputs.drain,
                                                            inputs.env});
    if (!started)
        return failed(ProxyServeError{ProxyServeError::Server{std::move(started).error()}}, std::move(inputs),
                      std::move(runtime));

    // The port is published after the server has started, so a failed start leaves no new port
    // record behind.
    const auto port = started->port();
    publish(port, inputs, faults);
    // The tasks get copies of the cache, runtime cell and session id, because the originals are
    // moved into the handle below. They must be spawned before `started` itself is moved.
    started->tasks().spawn(refresh::run(cache));
    started->tasks().spawn(heartbeat::run(heartbeat::Deps{
        .runtime = runtime,
        .tokens = cache,
        .session_id = session_id,
        .state = started->state(),
        .upstream = started->clients().upstream,
        .blocking = inputs.blocking,
        .neighbours = inputs.neighbours,
        .period = inputs.timings.heartbeat_period,
        .hostname = {},
    }));
    started->tasks().spawn(comms::run(comms::Deps{
        .runtime = runtime,
        .tokens = cache,
        .stream = started->clients().stream,
        .drive = inputs.drive_signals,
        .env = inputs.env,
        .timings = inputs.timings,
    }));
    LoopbackEndpoint loopback{port, std::move(*secret), true};
    return ProxyHandle{Serving{std::move(*started)}, std::move(loopback), std::move(inputs), std::move(runtime),
                       std::move(cache), std::move(session_id)};
}

}  // namespace ostrel::proxy::handle
