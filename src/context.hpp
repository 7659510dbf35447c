// The application context: the one object through which every long-lived service of a
// process is reached. Built once per process on the main thread (`build`), shared by
// reference count with the GUI and every command, never changed after the build except
// through its members' own locks.
//
// Building never stops the process for a service that cannot start: such a failure becomes
// a start-up fault {label, detail} that the GUI shows and the command line prints, and the
// process goes on without that service. Only a runtime that cannot be built fails the build;
// the caller reports "runtime init failed: {}" and exits with 70.
//
// Dropping the last reference stops the runtime without waiting for supervised tasks: the
// workers are joined first, then the members are dropped, then the work left in the runtime.
#pragma once

#include <atomic>
#include <cstddef>
#include <exception>
#include <expected>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <source_location>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "brand.hpp"
#include "config/store/store.hpp"
#include "context/runtime.hpp"
#include "context/scheduled_task_cache.hpp"
#include "context/startup_fault.hpp"
#include "context/sync_gate.hpp"
#include "context/sync_progress.hpp"
#include "feedback/activity_log.hpp"
#include "identifiers/ids.hpp"
#include "mcp_registry.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "proxy/handle.hpp"
#include "tasks.hpp"

namespace ostrel::auth::plugin_oauth::token {
class PluginOAuthState;
}

namespace ostrel::update::automatic {
class Guard;
}

namespace ostrel::integration {
struct AppLookup;
}

namespace ostrel::drive::status {
class DriveHandle;
}

namespace ostrel::context {

// Serve: this process serves the local proxy (GUI mode, the "gui" and "proxy" commands).
// Attach: it attaches to the proxy another process serves (every other command).
enum class ProxyMode { Serve, Attach };

// "Serve" / "Attach".
std::string_view mode_name(ProxyMode mode);

// What the build reads from its surroundings; the defaults are the process's own.
struct BuildOptions {
    // The ports the proxy may serve on.
    proxy::bind::PortRange proxy_ports;
    // Decides the worker count; none when the system does not say.
    std::optional<std::size_t> processors = available_processors();
    // Folders and proxies come from here.
    platform::Environment environment;
    const brand::Brand* brand = &brand::current();
};

// An exception escaped the operation block_on ran: "operation panicked: {payload}".
struct Panicked {
    std::optional<std::string> payload;
    std::string text() const;
};

// Threads of the blocking pool.
inline constexpr std::size_t kBlockingThreads = 16;

class OstrelContext {
public:
    // Builds the context in `mode` with `policy_store`; fails only when the runtime cannot
    // be built.
    static std::expected<std::shared_ptr<OstrelContext>, RuntimeError> create(
        ProxyMode mode, std::shared_ptr<config::store::PolicyStore> policy_store, BuildOptions options = {});

    ~OstrelContext();
    OstrelContext(const OstrelContext&) = delete;
    OstrelContext& operator=(const OstrelContext&) = delete;

    // Runs `operation` on the runtime to its end, blocking the calling thread, and returns
    // its result. For the main thread only, never a runtime thread. An exception escaping
    // the operation is a panic: it is reported through the panic hook (with the place of
    // this call) and returned as the error.
    template <class T>
    std::expected<T, Panicked> block_on(boost::asio::awaitable<T> operation,
                                        std::source_location where = std::source_location::current()) {
        if constexpr (std::is_void_v<T>) {
            if (auto failure = run_to_end(std::move(operation))) return std::unexpected(panicked(failure, where));
            return {};
        } else {
            std::optional<T> result;
            if (auto failure = run_to_end(keep_result(std::move(operation), &result)))
                return std::unexpected(panicked(failure, where));
            return std::move(*result);
        }
    }

    ProxyMode mode() const { return mode_; }
    boost::asio::any_io_executor executor() const { return runtime_->executor(); }
    boost::asio::any_io_executor blocking_executor() const { return runtime_->blocking_executor(); }

    const tasks::TaskOwner& task_owner() const { return *task_owner_; }
    const feedback::ActivityLog& activity() const { return activity_; }
    // Built on first use, so a command that never makes a request never loads libcurl.
    const net::HttpClient& http_client() const;
    config::store::PolicyStore& policy_store() const { return *policy_store_; }
    const std::shared_ptr<config::store::PolicyStore>& shared_policy_store() const { return policy_store_; }
    SyncProgressSlot& sync_progress() const { return *sync_progress_; }
    const SyncGate& sync_gate() const { return *sync_gate_; }
    // The plugin-OAuth state: the OAuth client's secret store and the hook-token cache, its
    // store work run on the blocking pool.
    auth::plugin_oauth::token::PluginOAuthState& plugin_oauth() const { return *plugin_oauth_; }
    // The install identity's text; none while no identity is loaded.
    const std::optional<std::string>& install_id() const { return install_id_; }
    // False unless the install identity was read from, or stored to, its file.
    bool identity_durable() const { return identity_durable_; }
    const std::vector<StartupFault>& startup_faults() const { return startup_faults_; }
    // The proxy as this process has it: served here, attached, or why it is not served.
    const proxy::handle::ProxyHandle& proxy() const { return *proxy_; }
    // The folder drive sync runs on; none when this process does not run it.
    const std::optional<std::filesystem::path>& drive_folder() const { return drive_folder_; }
    // The drive's status, wake notifier and pending local edits; made with every context, and
    // driven by a loop only where drive sync runs (drive_folder() is set).
    const std::shared_ptr<drive::status::DriveHandle>& drive() const { return drive_; }
    // The sending end of the drive-signal queue, made once with the context.
    const proxy::drive_signal::Sender& drive_signals() const { return *drive_signals_; }
    // The receiving end, for the drive loop: handed out once, none afterwards.
    std::optional<proxy::drive_signal::Receiver> take_drive_receiver() { return std::exchange(drive_receiver_, std::nullopt); }
    // The registry table current now, taken without a lock.
    std::shared_ptr<const mcp_registry::McpRegistryTable> mcp_registry() const { return mcp_registry_->snapshot(); }
    // The cell itself, for the proxy and the writers that swap tables in.
    const std::shared_ptr<mcp_registry::McpRegistry>& mcp_registry_cell() const { return mcp_registry_; }
    // What is known of the scheduled sync and start-at-login jobs, for this process's life.
    ScheduledTaskCache& scheduled_tasks() const { return *scheduled_tasks_; }
    // The automatic-update guard the GUI timer and the heartbeat share.
    const std::shared_ptr<update::automatic::Guard>& update_guard() const { return update_guard_; }
    // True for the first caller only: the administrator approval for the org-plugins folder is
    // asked at most once per process, whatever became of that request.
    bool claim_org_plugins_elevation() const { return !org_plugins_elevation_claimed_.exchange(true); }
    // The variables this context was built with (folders, proxies, overrides).
    const platform::Environment& environment() const { return environment_; }
    // The host-app lookup state every probe of the process shares.
    const std::shared_ptr<integration::AppLookup>& host_lookup() const { return host_lookup_; }

private:
    struct Key {};

public:
    OstrelContext(Key, ProxyMode mode, std::unique_ptr<Runtime> runtime,
                  std::shared_ptr<config::store::PolicyStore> policy_store);

private:
    template <class T>
    static boost::asio::awaitable<void> keep_result(boost::asio::awaitable<T> operation, std::optional<T>* result) {
        result->emplace(co_await std::move(operation));
    }
    // Runs `job` on the runtime and waits for it; what escaped it, or null.
    std::exception_ptr run_to_end(boost::asio::awaitable<void> job) const;
    static Panicked panicked(std::exception_ptr failure, const std::source_location& where);
    // Spawns the drive loop on drive_folder_, or clears it when the loop cannot run.
    void start_drive(const platform::Environment& env, const brand::Brand& brand);

    ProxyMode mode_;
    // First in, last out: every member below runs on it and goes before it.
    std::unique_ptr<Runtime> runtime_;
    feedback::ActivityLog activity_;
    platform::Environment environment_;
    mutable std::once_flag http_client_once_;
    mutable std::optional<net::HttpClient> http_client_;
    std::optional<tasks::TaskOwner> task_owner_;
    std::shared_ptr<config::store::PolicyStore> policy_store_;
    std::unique_ptr<SyncProgressSlot> sync_progress_ = std::make_unique<SyncProgressSlot>();
    std::optional<SyncGate> sync_gate_;
    std::shared_ptr<auth::plugin_oauth::token::PluginOAuthState> plugin_oauth_;
    std::optional<proxy::drive_signal::Sender> drive_signals_;
    std::optional<proxy::drive_signal::Receiver> drive_receiver_;
    std::optional<std::string> install_id_;
    bool identity_durable_ = false;
    std::vector<StartupFault> startup_faults_;
    std::optional<proxy::handle::ProxyHandle> proxy_;
    std::optional<std::filesystem::path> drive_folder_;
    std::shared_ptr<drive::status::DriveHandle> drive_;
    std::shared_ptr<mcp_registry::McpRegistry> mcp_registry_ = std::make_shared<mcp_registry::McpRegistry>();
    std::unique_ptr<ScheduledTaskCache> scheduled_tasks_ = std::make_unique<ScheduledTaskCache>();
    std::shared_ptr<update::automatic::Guard> update_guard_;
    mutable std::atomic<bool> org_plugins_elevation_claimed_{false};
    std::shared_ptr<integration::AppLookup> host_lookup_;
};

// The drive decision of a process that serves the proxy, as far as the folder and the
// configuration go: the drive folder, or none after logging why drive sync is off (INFO
// "drive sync off: this brand has no workspace folder" or "drive sync off: disabled in the
// ostrel config"). A configuration that cannot be read logs WARN "drive sync reads no config;
// it runs with the defaults" and leaves drive sync on.
std::optional<std::filesystem::path> drive_folder_if_enabled(const platform::Environment& env,
                                                             const brand::Brand& brand);

// The install identity as the drive's device id; none, after WARN "drive sync off: the install
// id is not a device id" {error}, when it is not one.
std::optional<identifiers::DriveDeviceId> drive_device_id(const std::optional<std::string>& install_id);

// The context of this process: the registry policy store of config::store::default_store,
// then OstrelContext::create.
std::expected<std::shared_ptr<OstrelContext>, RuntimeError> build(ProxyMode mode, BuildOptions options = {});

}  // namespace ostrel::context
