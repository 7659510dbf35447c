// The command line's entry: the process arguments in, the exit code out.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "context.hpp"

namespace ostrel::cli {

// `args` holds the program at index 0 and the command word at index 1; `no_console` is true
// when the process has no console. In order: a version or help request is answered (exit 0);
// a command line its grammar refuses is a usage error (exit 64); `comms-drain` runs at once,
// without a context, and exits with 0 whatever happens; `credential-helper` for any host but
// claude-desktop answers without a context (credential_helper::run_without_context); stale
// temporary files are removed from the program's own folders (basedirs::own_folders); the
// mode is chosen; the context is built, serving the proxy in GUI mode and for `gui` and
// `proxy` (a failure: WARN "runtime init failed: {error}", exit 70); then the GUI entry (GUI
// mode) or the dispatcher runs and its exit code is returned.
std::uint8_t main(std::vector<std::string> args, bool no_console);

// Builds the application context in the given proxy mode.
using BuildContext = std::function<std::expected<std::shared_ptr<context::OstrelContext>, context::RuntimeError>(
    context::ProxyMode mode)>;

// The same with `build` in place of context::build.
std::uint8_t main(std::vector<std::string> args, bool no_console, const BuildContext& build);

}  // namespace ostrel::cli
