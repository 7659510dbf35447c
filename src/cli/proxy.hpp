// The `proxy` command: serves this install's local proxy headless until Ctrl-C or SIGTERM.
//
// The context was built to serve; by the role its proxy handle took:
//   Failed         WARN "proxy: failed to start: {error}", 1
//   Attached       WARN "proxy: internal error — the proxy command was started in attach mode", 70
//   AlreadyRunning "{app_slug} proxy is already running on 127.0.0.1:{port} (pid {pid}, config
//                  {config_dir}) — nothing to do." on standard output, 0
//   Serving        the banner on standard output, then, on SIGINT or SIGTERM, this process's port
//                  record removed and "\n{app_slug} proxy stopped.\n", 0.
// The banner shows the Claude Code host token, never the loopback secret: a headless proxy's
// output ends up in logs, and the secret is the root every token is derived from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "context.hpp"

namespace ostrel::cli::proxy {

std::uint8_t run(std::shared_ptr<context::OstrelContext> app);

// The listening banner for `url` and `token`, ending with its newline.
std::string banner(std::string_view app_slug, std::string_view url, std::string_view token);

}  // namespace ostrel::cli::proxy
