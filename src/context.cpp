/*
 * Builds, runs and tears down the object through which a process reaches its runtime, proxy, HTTP
 * client and drive sync. The build starts the runtime first and then fills the members in
 * dependency order: the environment before the HTTP client, the install id before the proxy
 * inputs, and the proxy before the drive loop that borrows its runtime and token cache. Steps that
 * report a failure along the way add to one shared fault list, which is also passed to the proxy
 * start. Blocking callers hand a coroutine to the runtime and wait for it, and an exception that
 * escapes it comes back as a value.
 */
#include "context.hpp"

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>

#include "auth/plugin_oauth/token.hpp"
#include "basedirs.hpp"
#include "buildinfo.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "cli/login/device_name.hpp"
#include "context/http_client.hpp"
#include "drive/run_loop.hpp"
#include "drive/status.hpp"
#include "feedback/sync.hpp"
#include "gateway/client.hpp"
#include "integration/app_launch/lookup.hpp"
#include "obs/event.hpp"
#include "obs/log_init.hpp"
#include "obs/panic.hpp"
#include "proxy/identity.hpp"
#include "update/automatic.hpp"

namespace ostrel::context {

namespace {
constexpr std::string_view kTarget = "nimbrel_ostrel::context";
}

namespace {

// The gateway in force, whose MCP registry cache the context loads; the error's text when the
// configuration cannot be read or names no usable gateway.
std::expected<std::string, std::string> registry_gateway(const platform::Environment& env, const brand::Brand& brand) {
    auto loaded = config::Config::load(env);
    if (!loaded) return std::unexpected(loaded.error().text());
    auto gateway = config::profile::resolve_gateway(loaded->gateway_url, brand);
    if (!gateway) return std::unexpected(gateway.error().text());
    return std::move(*gateway);
}

// The heartbeat's outbox steps over the feedback folder of `env`.
proxy::background::FlushSessions flush_sessions_of(platform::Environment env) {
    // The closure owns its copy of the environment, so it can be called long after the function
    // that made it has returned.
    return [env = std::move(env)](proxy::PendingSessions& queue,
                                  const std::string& gateway) -> std::expected<void, std::string> {
        if (auto flushed = feedback::sync::flush_native_sessions(queue, gateway, env); !flushed)
            return std::unexpected(flushed.error().text());
        return {};
    };
}

// The parameters are taken by value because an awaitable starts running only when it is awaited;
// references to the caller's locals could be gone by then.
boost::asio::awaitable<std::expected<void, std::string>> deliver_feedback(std::string gateway,
                                                                          platform::Environment env,
                                                                          boost::asio::any_io_executor blocking) {
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto pass = feedback::sync::run_receipts(std::move(gateway), std::move(env), std::move(blocking));
    auto delivered = co_await std::move(pass);
    if (!delivered) co_return std::unexpected(delivered.error().text());
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::optional<std::filesystem::path> drive_folder_if_enabled(const platform::Environment& env,
                                                             const brand::Brand& brand) {
    auto loaded = config::Config::load(env);
    // There is no return here: `loaded` keeps its error, and the later check tests it again before
    // reading the drive settings.
    if (!loaded)
        LOG_WARN(kTarget, "drive sync reads no config; it runs with the defaults", {"error", loaded.error().text()});
    auto folder = basedirs::drive_dir(env, brand);
    if (!folder) {
        LOG_INFO(kTarget, "drive sync off: this brand has no workspace folder");
        return std::nullopt;
    }
    // Only a readable configuration whose drive section has `enabled` equal to false turns sync
    // off; a missing section leaves it on.
    if (loaded && loaded->drive && loaded->drive->enabled == false) {
        LOG_INFO(kTarget, "drive sync off: disabled in the ostrel config");
        return std::nullopt;
    }
    return folder;
}

std::string_view mode_name(ProxyMode mode) { return mode == ProxyMode::Serve ? "Serve" : "Attach"; }

// A payload of "disk full" gives "operation panicked: disk full"; without a payload the
// placeholder stands in its place.
std::string Panicked::text() const {
    return fmt::format("operation panicked: {}", payload.value_or("<non-string panic payload>"));
}

// Public so that make_shared can reach it, with the private Key type marking it as meant for
// create. The object is not usable yet: the task owner, sync gate, drive sender and proxy are
// still empty optionals, and their accessors dereference them unchecked.
OstrelContext::OstrelContext(Key, ProxyMode mode, std::unique_ptr<Runtime> runtime,
                             std::shared_ptr<config::store::PolicyStore> policy_store)
    : mode_(mode),
      runtime_(std::move(runtime)),
      policy_store_(std::move(policy_store)),
      update_guard_(std::make_shared<update::automatic::Guard>()) {}

std::expected<std::shared_ptr<OstrelContext>, RuntimeError> OstrelContext::create(
    ProxyMode mode, std::shared_ptr<config::store::PolicyStore> policy_store, BuildOptions options) {
    // The only step whose failure ends the build, since the executors used by every later step
    // come from it.
    auto runtime = Runtime::start(context::worker_count(options.processors), kBlockingThreads);
    if (!runtime) return std::unexpected(std::move(runtime).error());
    const auto& brand = *options.brand;
    const auto& env = options.environment;

    LOG_INFO(kTarget, "ostrel starting", {"version", brand.version}, {"commit", buildinfo::git_sha_short()},
             {"mode", mode_name(mode)});
    auto ctx = std::make_shared<OstrelContext>(Key{}, mode, std::move(*runtime), std::move(policy_store));
    auto& faults = ctx->startup_faults_;

    if (auto log_error = obs::log_init::setup_error()) faults.push_back({kFaultLogFile, log_error->text()});

    if (auto installed = feedback::install_activity_writer(ctx->activity_, basedirs::log_dir(env, brand)); !installed)
        faults.push_back({kFaultActivityLog, installed.error().text()});

    // `gateway` stays in scope in the else branch, so the cache is loaded only for a resolved
    // gateway. Either failure is recorded under the same label, and at most one fault is added.
    if (auto gateway = registry_gateway(env, brand); !gateway)
        faults.push_back({kFaultMcpRegistryCache, std::move(gateway).error()});
    else if (auto loaded = mcp_registry::load_cache(*ctx->mcp_registry_, *gateway, env); !loaded)
        faults.push_back({kFaultMcpRegistryCache, loaded.error().text()});

    // Must come before the first http_client() call: the client is built once from environment_,
    // so a later assignment would not reach it.
    ctx->environment_ = env;
    ctx->host_lookup_ = std::make_shared<integration::AppLookup>(env);

    // Both branches leave install_id_ set, which the proxy inputs rely on when they dereference
    // it. An id minted in the fallback is not stored here, so identity_durable_ stays false.
    if (auto id = proxy::identity::load_or_mint_install_id(env)) {
        ctx->install_id_ = std::move(*id);
        ctx->identity_durable_ = true;
    } else {
        faults.push_back({kFaultInstallIdentity, id.error().text()});
        ctx->install_id_ = proxy::identity::mint_install_id();
    }

    ctx->task_owner_.emplace(ctx->executor(), ctx->activity_);
    ctx->sync_gate_.emplace(ctx->executor());
    ctx->plugin_oauth_ = std::make_shared<auth::plugin_oauth::token::PluginOAuthState>(ctx->blocking_executor(), env);
    auto drive = proxy::drive_signal::channel(ctx->executor());
    ctx->drive_signals_.emplace(std::move(drive.sender));
    ctx->drive_receiver_.emplace(std::move(drive.receiver));

    proxy::handle::ProxyInputs inputs{
        .install_id = *ctx->install_id_,
        .activity = ctx->activity_,
        .executor = ctx->executor(),
        .blocking = ctx->blocking_executor(),
        .http = std::nullopt,
        .client_base = http_client_options(ctx->blocking_executor(), env),
        .env = env,
        .make_forward = {},
        .mcp_registry = ctx->mcp_registry_,
        .plugin_oauth = ctx->plugin_oauth_,
        .drive_signals = ctx->drive_signals_,
        .ports = options.proxy_ports,
        .drain = {},
        .neighbours = {},
        .timings = {},
    };
    // The heartbeat hands a required release to the self-update, which logs its own outcome.
    inputs.neighbours.stage_required_release = [guard = ctx->update_guard_](proxy::background::RequiredRelease release) {
        // The closure shares ownership of the guard and not of the context, so holding the
        // callback does not keep the context alive.
        return update::automatic::stage_required(
            guard, gateway::GatewayClient{std::move(release.gateway), std::move(release.http)}, std::move(release.token));
    };
    inputs.neighbours.flush_sessions = flush_sessions_of(env);
    inputs.neighbours.retry_feedback = [env, blocking = ctx->blocking_executor()](std::string gateway) {
        return deliver_feedback(std::move(gateway), env, blocking);
    };
    // Serving builds the HTTP client at this point; attaching leaves `http` empty, so the client
    // stays unbuilt until something asks for it.
    if (mode == ProxyMode::Serve) {
        inputs.http = ctx->http_client();
        ctx->proxy_.emplace(proxy::handle::serve(std::move(inputs), faults));
    } else {
        ctx->proxy_.emplace(proxy::handle::attach_recorded(std::move(inputs), faults));
    }

    // Only the process that serves the proxy runs drive sync.
    ctx->drive_ = std::make_shared<drive::status::DriveHandle>(ctx->executor());
    // Decided by what the proxy start achieved, not by `mode`: a process in Serve mode whose proxy
    // is not serving gets no drive folder and no loop.
    if (ctx->proxy_->serving()) ctx->drive_folder_ = drive_folder_if_enabled(env, brand);
    if (ctx->drive_folder_) ctx->start_drive(env, brand);
    return ctx;
}

std::optional<identifiers::DriveDeviceId> drive_device_id(const std::optional<std::string>& install_id) {
    auto id = identifiers::DriveDeviceId::parse(install_id.value_or(""));
    if (id) return std::move(*id);
    LOG_WARN(kTarget, "drive sync off: the install id is not a device id", {"error", id.error().text()});
    return std::nullopt;
}

// Needs drive_folder_, proxy_, drive_ and task_owner_ to be set, so create calls it last.
void OstrelContext::start_drive(const platform::Environment& env, const brand::Brand& brand) {
    auto device_id = drive_device_id(install_id_);
    auto metadata = basedirs::metadata_dir(env, brand);
    // Logged only when the device id is good, because drive_device_id has already warned
    // otherwise; one cause is reported, not two.
    if (device_id && !metadata) LOG_WARN(kTarget, "drive sync off: there is no metadata folder for its lock");
    if (!device_id || !metadata) {
        // Clearing the folder makes drive_folder() tell callers that sync does not run here.
        drive_folder_.reset();
        return;
    }
    // This takes the drive receiver, which is handed out once; a second loop would find none.
    drive::run::LoopInputs inputs{
        .handle = drive_,
        .folder = *drive_folder_,
        .device_id = std::move(*device_id),
        .device_name = cli::login::default_device_name().value_or("this device"),
        .http = http_client(),
        .gateway = proxy_->runtime,
        .blocking = blocking_executor(),
        .tokens = proxy_->token_cache,
        .signals = take_drive_receiver(),
        .lock_file = *metadata / std::string(drive::run::kLockFileName),
        .lock = std::make_shared<tasks::Mutex>(executor()),
        .options = {},
    };
    task_owner_->spawn(drive::run::run_loop(std::move(inputs)));
}

// The once flag lets several threads make the first call through this const method and still get
// one client. If building throws, the flag stays unset and the next call tries again.
const net::HttpClient& OstrelContext::http_client() const {
    std::call_once(http_client_once_,
                   [this] { http_client_.emplace(build_http_client(executor(), blocking_executor(), environment_)); });
    return *http_client_;
}

OstrelContext::~OstrelContext() {
    // Nothing may run while the members go: stop the workers first, and drop the members
    // (the HTTP client and the sync gate among them) before the runtime destroys what was
    // left in it.
    runtime_->stop();
}

// The handler may hold `done` by reference because get() keeps this frame alive until the value is
// set. Called from a runtime thread, the wait would occupy a worker the job may need and could
// block for good. A null result means the job ended normally.
std::exception_ptr OstrelContext::run_to_end(boost::asio::awaitable<void> job) const {
    std::promise<std::exception_ptr> done;
    auto ended = done.get_future();
    boost::asio::co_spawn(executor(), std::move(job), [&done](std::exception_ptr failure) { done.set_value(failure); });
    return ended.get();
}

// `where` is the place that called block_on, not the place that threw. The panic is reported
// before the value is returned, so it is recorded even if the caller drops the error.
Panicked OstrelContext::panicked(std::exception_ptr failure, const std::source_location& where) {
    Panicked panic{obs::panic_payload(failure)};
    obs::report_panic({obs::panic_location(where), panic.payload});
    return panic;
}

std::expected<std::shared_ptr<OstrelContext>, RuntimeError> build(ProxyMode mode, BuildOptions options) {
    // The store is made first because it reads options.environment, which the next statement moves
    // away.
    auto store = config::store::default_store(config::store::default_layout(options.environment));
    return OstrelContext::create(mode, std::move(store), std::move(options));
}

}  // namespace ostrel::context
