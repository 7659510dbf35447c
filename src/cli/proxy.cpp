/*
 * Runs the local proxy in the foreground and turns the role its handle took at start-up into
 * output and an exit code. Only a serving handle leads to waiting; the other roles print one line
 * and return. Serving loads the loopback secret, installs signal handling, prints the banner with
 * a derived host token, blocks until a stop signal, then removes the port record. That order
 * matters, because the banner tells a watcher that the process can now be stopped.
 */
#include "cli/proxy.hpp"

#include <unistd.h>

#include <csignal>
#include <variant>

#include <boost/asio/signal_set.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "cli/exit_code.hpp"
#include "models/host.hpp"
#include "proxy/bind.hpp"
#include "proxy/handle.hpp"
#include "proxy/scoped_token.hpp"
#include "stdio.hpp"

namespace ostrel::cli::proxy {

namespace {

namespace handle = ostrel::proxy::handle;

// Keeps only a reference to the set, so the caller must hold the set until the wait ends. Which
// signal arrived is dropped, and a failed wait leaves the coroutine as an exception.
boost::asio::awaitable<void> wait_for(boost::asio::signal_set& signals) {
    co_await signals.async_wait(boost::asio::use_awaitable);
}

// Serves until SIGINT or SIGTERM. The handler is in place before the banner is written, so a
// stop sent as soon as the banner is seen is never the default (record-leaving) death.
std::uint8_t serve(context::OstrelContext& app, const handle::ProxyHandle& proxy, std::string_view slug) {
    const auto& inputs = proxy.inputs;
    // Loaded first because the banner's token is derived from it; without it no client could be
    // told how to connect.
    const auto secret = proxy.loopback.load_secret(inputs.env);
    if (!secret) {
        stdio::warn_to_log(fmt::format("proxy: started but loopback secret unavailable: {}", secret.error().text()));
        return exit_code::failure;
    }
    boost::asio::signal_set signals(app.executor());
    boost::system::error_code failed;
    signals.add(SIGINT, failed);
    // Skipped after a failed first registration, so the error code still holds the first failure
    // when it is tested below.
    if (!failed) signals.add(SIGTERM, failed);

    stdio::out(banner(slug, proxy.loopback.base_url(),
                      ostrel::proxy::scoped_token::host_token(*secret, models::HostKind::ClaudeCode)));
    if (failed) {
        stdio::warn_to_log(
            fmt::format("proxy: Ctrl-C handler unavailable ({}); running until killed", failed.message()));
        // pause returns whenever a signal handler has run, so the loop is needed to keep the
        // process up. Nothing after it is reached.
        for (;;) ::pause();
    }
    auto waiting = wait_for(signals);
    if (const auto waited = app.block_on(std::move(waiting)); !waited) {
        stdio::warn_to_log(fmt::format("proxy shutdown channel failed: {}", waited.error().text()));
        return exit_code::failure;
    }
    // Done before the closing line, so "stopped" is printed only once the record is gone.
    if (const auto removed = ostrel::proxy::bind::remove_own_port_record(inputs.install_id, inputs.ports, inputs.env);
        !removed) {
        stdio::warn_to_log(fmt::format("remove proxy port record: {}", removed.error().text()));
        return exit_code::failure;
    }
    stdio::out(fmt::format("\n{} proxy stopped.\n", slug));
    return exit_code::success;
}

}  // namespace

// The shared pointer is held for the whole call, which keeps the proxy handle referenced below
// alive while it serves.
std::uint8_t run(std::shared_ptr<context::OstrelContext> app) {
    const auto slug = brand::current().app_slug;
    const auto& proxy = app->proxy();
    // The branches are chosen at compile time for each role type. The last one takes whatever the
    // three named roles leave, so a role added to the variant would be served unless it gets its
    // own branch.
    return std::visit(
        [&](const auto& role) -> std::uint8_t {
            using Role = std::decay_t<decltype(role)>;
            if constexpr (std::is_same_v<Role, handle::Failed>) {
                stdio::warn_to_log(fmt::format("proxy: failed to start: {}", role.error.text()));
                return exit_code::failure;
            } else if constexpr (std::is_same_v<Role, handle::Attached>) {
                stdio::warn_to_log("proxy: internal error — the proxy command was started in attach mode");
                return exit_code::runtime;
            } else if constexpr (std::is_same_v<Role, handle::AlreadyRunning>) {
                stdio::out_line(fmt::format("{} proxy is already running on 127.0.0.1:{} (pid {}, config {}) — nothing to do.",
                                            slug, role.port, role.pid, role.config_dir));
                // Counts as success, since a proxy is already there to use.
                return exit_code::success;
            } else {
                return serve(*app, proxy, slug);
            }
        },
        proxy.role);
}

std::string banner(std::string_view app_slug, std::string_view url, std::string_view token) {
    // Arguments are placed by index, since the name and URL appear several times. Doubled braces
    // print as single ones, so the JSON samples must keep them doubled.
    return fmt::format(R"({0} proxy listening on {1}

Point an Anthropic-API client (Claude Code, Claude Desktop) at it:

  export ANTHROPIC_BASE_URL={1}
  export ANTHROPIC_AUTH_TOKEN={2}

An OpenAI-compatible client reads the same wire at {1}/v1.
OpenCode has no environment override for a provider, so it is
configured by file. Let the ostrel write both halves:

  {0} install --host opencode-cli

or add this to ~/.config/opencode/opencode.json by hand and put the
same token in ~/.local/share/opencode/auth.json as
{{"nimbrel": {{"type": "api", "key": "<token above>"}}}}:

  {{"provider": {{"nimbrel": {{"npm": "@ai-sdk/openai-compatible",
  "options": {{"baseURL": "{1}/v1"}}}}}}}}

The proxy swaps that loopback token for a short-lived gateway JWT,
injects the canonical identity headers, and refreshes in the
background. Press Ctrl-C to stop.
)",
                       app_slug, url, token);
}

}  // namespace ostrel::cli::proxy
