/*
 * Builds the proxy handle of a process that does not serve, and loads or swaps the gateway setting
 * for handles of either kind. load_runtime_config is the common step: at start-up runtime_cell
 * answers its failure with a fault and a fallback, whereas swap_runtime_config returns the error
 * and leaves the old setting in force. Holders share one cell, so a swap reaches them at their
 * next load. The rest puts errors, roles and the loopback address into words.
 */
#include "proxy/handle.hpp"

#include <fmt/ranges.h>

#include "config/profile.hpp"
#include "obs/event.hpp"
#include "proxy/handle/runtime.hpp"
#include "proxy/peer.hpp"
#include "proxy/secret.hpp"

namespace ostrel::proxy::handle {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy";

// Takes the pointer by value so that the coroutine owns a share of the cache until the reset ends,
// even if the handle goes away first.
tasks::Job reset_token_cache(std::shared_ptr<TokenCache> cache) {
    co_await cache->reset();
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::string ProxyServeError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // The last branch takes whatever is left, now only Server; a new alternative with an
            // `error` member would compile and be worded as a server start failure.
            if constexpr (std::is_same_v<T, Config>)
                return fmt::format("config unreadable; refusing to serve against defaults: {}", e.error);
            else if constexpr (std::is_same_v<T, LoopbackSecret>) return fmt::format("loopback secret: {}", e.error);
            else if constexpr (std::is_same_v<T, Bind>)
                return fmt::format("no candidate port could be bound (tried [{}]): {}", fmt::join(e.tried, ", "),
                                   e.last_error);
            else return fmt::format("proxy server start: {}", e.error);
        },
        value);
}

std::string LoopbackEndpoint::base_url() const { return fmt::format("http://127.0.0.1:{}", port); }

std::expected<std::string, io::Error> LoopbackEndpoint::load_secret(const platform::Environment& env) const {
    if (secret) return *secret;
    return secret::load_existing(env);
}

std::string_view role_name(const ProxyRole& role) {
    static constexpr std::string_view names[] = {"Failed", "Serving", "Attached", "AlreadyRunning"};
    // Indexed by the variant's position, so the names must stay in the order of ProxyRole's
    // alternatives: index 2 is Attached.
    return names[role.index()];
}

const server::ServedProxy* ProxyHandle::served() const {
    const auto* serving = std::get_if<Serving>(&role);
    // The pointer leads into this handle's own role and is good only while the handle stays in
    // place.
    return serving ? &serving->proxy : nullptr;
}

std::expected<RuntimeConfig, config::ConfigFileError> load_runtime_config(const platform::Environment& env) {
    auto loaded = config::profile::load_with_default_gateway(env);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    auto gateway = config::profile::shared_gateway(loaded->gateway_url);
    if (!gateway) return std::unexpected(std::move(gateway).error());
    return RuntimeConfig{std::move(*gateway)};
}

RuntimeConfig fallback_runtime_config() {
    auto gateway = config::profile::shared_gateway(std::nullopt);
    // If even the default fails, an empty string is held instead of a null pointer.
    return RuntimeConfig{gateway ? std::move(*gateway) : std::make_shared<const std::string>()};
}

std::shared_ptr<RuntimeConfigCell> runtime_cell(const platform::Environment& env, Faults& faults,
                                                std::optional<config::ConfigFileError>* failure) {
    auto loaded = load_runtime_config(env);
    if (loaded) return std::make_shared<RuntimeConfigCell>(std::move(*loaded));
    // The text is taken before the error is moved into `failure` below.
    faults.push_back({context::kFaultConfig, loaded.error().text()});
    if (failure) *failure = std::move(loaded).error();
    return std::make_shared<RuntimeConfigCell>(fallback_runtime_config());
}

ProxyHandle attach_recorded(ProxyInputs inputs, Faults& faults) {
    LoopbackEndpoint loopback;
    auto record = bind::read_port_record(inputs.install_id, inputs.ports, inputs.env);
    if (!record) {
        faults.push_back({context::kFaultProxyPortFile, record.error().text()});
    } else if (*record) {
        const auto port = (*record)->port;
        const auto probe = peer::probe_whoami(port, inputs.install_id);
        using K = peer::PeerProbe::Kind;
        // Only Ours changes the endpoint. In the other cases, as with a missing or unreadable
        // record, the port stays at the default 48217 and unconfirmed, so the secret may not be
        // sent to it. An unidentified listener is also reported as a fault; the last two cases are
        // only logged.
        switch (probe.kind) {
            case K::Ours:
                loopback.port = port;
                loopback.confirmed = true;
                break;
            case K::Unidentified:
                faults.push_back({context::kFaultProxyPortFile,
                                  fmt::format("recorded proxy port {} belongs to an unidentified listener", port)});
                break;
            case K::NothingListening:
                LOG_WARN(kTarget, "our recorded proxy port is unreachable; abandoning the record", {"port", port});
                break;
            case K::OtherInstall:
                LOG_WARN(kTarget, "our recorded proxy port is now held by another install", {"port", port},
                         {"other", probe.whoami->config_dir});
                break;
        }
    }
    // Must run before `inputs` is moved into the handle, since it reads the environment from it. A
    // config failure adds a fault but does not stop the attach.
    auto runtime = runtime_cell(inputs.env, faults, nullptr);
    return ProxyHandle{Attached{}, std::move(loopback), std::move(inputs), std::move(runtime), nullptr, std::nullopt};
}

std::expected<void, config::ConfigFileError> swap_runtime_config(const ProxyHandle& handle) {
    auto loaded = load_runtime_config(handle.inputs.env);
    if (!loaded) return std::unexpected(std::move(loaded).error());
    // Stored before the cache reset is spawned, so whatever refills the cache afterwards finds the
    // new gateway in the cell. The reset is not waited for: this function may return while the old
    // token is still cached.
    handle.runtime->store(std::move(*loaded));
    if (const auto* served = handle.served(); served && handle.token_cache) {
        served->tasks().spawn(reset_token_cache(handle.token_cache));
    }
    LOG_INFO("nimbrel_ostrel::config", "runtime config swapped");
    return {};
}

}  // namespace ostrel::proxy::handle
