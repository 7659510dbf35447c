#include "lib.hpp"

#include <thread>
#include <variant>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "cli/exit_code.hpp"
#include "cli/main.hpp"
#include "config/profile.hpp"
#include "fsutil/files.hpp"
#include "io/error.hpp"
#include "obs/log_init.hpp"
#include "platform/console.hpp"
#include "platform/processes.hpp"
#include "single_instance/claim.hpp"
#include "stdio.hpp"
#include "update/install/windows.hpp"
#include "update/restart.hpp"
#include "winproc.hpp"

namespace ostrel::lib {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

obs::log_init::Settings log_settings() {
    const platform::Environment env;
    return {
        .app_slug = std::string(brand::current().app_slug),
        .log_format = env.get(brand::env_var("LOG_FORMAT")),
        .filter = env.get(obs::log_init::kFilterVariable),
        .log_dir = basedirs::log_dir(env),
        .write_crash_report = [](const fs::path& path, std::string_view body) -> std::expected<void, std::string> {
            if (auto written = fsutil::write_private_file(path, body); !written)
                return std::unexpected(written.error().text());
            return {};
        },
    };
}

// A marker whose modification time lies in the future was not left by a relaunch that just
// happened.
bool is_fresh(fs::file_time_type modified) {
    const auto now = fs::file_time_type::clock::now();
    return modified <= now && now - modified <= 60s;
}

void wait_for_singleton(const HandoffPolling& polling, const platform::Environment& env) {
    const auto start = std::chrono::steady_clock::now();
    while (std::chrono::steady_clock::now() - start < polling.limit) {
        // Owning it means the predecessor is gone; the claim is dropped at once so the real
        // claim later finds it free.
        if (std::holds_alternative<single_instance::SingletonClaim::Owned>(single_instance::claim_singleton(env).outcome))
            return;
        std::this_thread::sleep_for(polling.interval);
    }
    stdio::warn_to_log("restart: the previous instance still holds the singleton lock; starting anyway");
}

}  // namespace

void restart_handoff(const fs::path& marker, const HandoffPolling& polling, const platform::Environment& env) {
    std::error_code ec;
    const auto modified = fs::last_write_time(marker, ec);
    if (ec) return;
    const bool fresh = is_fresh(modified);
    if (!fs::remove(marker, ec) && ec)
        stdio::warn_to_log(
            fmt::format("clear restart handoff {}: {}", marker.string(), io::os_error(ec.value()).text()));
    if (fresh) wait_for_singleton(polling, env);
}

std::uint8_t run(const brand::Brand& brand) {
    platform::settle_standard_streams();
    brand::install(brand);
    // TLS: every TLS client (libcurl, the proxy's pooled client) is over OpenSSL 3, which
    // initialises its own default provider on first use; there is no process-wide provider to
    // install here.
    const bool no_console = winproc::attach_parent_console();
    obs::log_init::install_panic_hook();
    if (auto fatal = obs::log_init::startup_error(log_settings())) {
        stdio::err_line(fmt::format("ostrel startup failed: {}", fatal->text()));
        return 1;
    }
    brand::check_version();
    // The default gateway is built in: one that fails its check is a fault of this build.
    if (!config::profile::default_gateway_url(brand)) return cli::exit_code::runtime;
    if (auto marker = update::restart_handoff_path()) restart_handoff(*marker);
    update::install::windows::finish_pending_swap();
    return run_with_args(no_console);
}

std::uint8_t run_with_args(bool no_console) { return cli::main(platform::current_arguments(), no_console); }

}  // namespace ostrel::lib
