#include "cli/main.hpp"

#include <utility>
#include <variant>

#include <fmt/format.h>

#include "basedirs.hpp"
#include "cli/answer.hpp"
#include "cli/comms_drain.hpp"
#include "cli/credential_helper.hpp"
#include "cli/dispatch.hpp"
#include "cli/exit_code.hpp"
#include "cli/install_policy.hpp"
#include "cli/mode.hpp"
#include "fsutil/remove.hpp"
#include "install/elevated_job.hpp"
#include "install/policy_writer/child.hpp"
#include "platform/console.hpp"
#include "proxy/bind.hpp"
#include "proxy/handle.hpp"
#include "stdio.hpp"

namespace ostrel::cli {

namespace {

// The proxy ends with the process that served it, however the process ends (the window
// refused, a failed start): its port record would send every later command to a dead port.
void forget_served_port(const context::OstrelContext& app) {
    const auto& proxy = app.proxy();
    if (!proxy.serving()) return;
    const auto& inputs = proxy.inputs;
    if (const auto removed = ostrel::proxy::bind::remove_own_port_record(inputs.install_id, inputs.ports, inputs.env);
        !removed)
        stdio::warn_to_log(fmt::format("remove proxy port record: {}", removed.error().text()));
}

}  // namespace

std::uint8_t main(std::vector<std::string> args, bool no_console) {
    return main(std::move(args), no_console, [](context::ProxyMode mode) { return context::build(mode); });
}

std::uint8_t main(std::vector<std::string> args, bool no_console, const BuildContext& build) {
    // pkexec's elevated run: a bare environment where no context can be built, and the run's
    // own usage line for missing words.
    if (args.size() >= 2 && args[1] == install::elevated_job::kCommand)
        return install_policy::run(Args(args).subspan(2));
    // The policy writer's service: systemd gives it no HOME or XDG variables to build one from.
    if (args.size() >= 2 && args[1] == install::policy_writer::spool::kWriterCommand)
        return static_cast<std::uint8_t>(install::policy_writer::child::run(Args(args).subspan(2)));
    auto read = read_command_line(std::move(args));
    if (const auto* answer = std::get_if<Answer>(&read)) {
        deliver(*answer);
        return answer->exit_code;
    }
    const auto& line = std::get<CommandLine>(read);
    // A host app's prompt hook: it needs no context and must never fail the prompt.
    if (line.command == "comms-drain") {
        comms_drain::run();
        return exit_code::success;
    }
    // Host apps run the credential helper before every request: only Claude Desktop's answer
    // needs the runtime, so the others are given theirs before any of it is built.
    if (line.command == "credential-helper")
        if (const auto answered = credential_helper::run_without_context(line.args)) return *answered;
    // What is run now may write the program's files: first clear what writes of a killed
    // process left beside them.
    for (const auto& folder : basedirs::own_folders()) fsutil::remove::remove_stale_temporaries(folder);
    const auto mode = choose_mode(line.args, no_console, platform::display_present());
    auto app = build(mode.attach_only ? context::ProxyMode::Attach : context::ProxyMode::Serve);
    if (!app) {
        stdio::warn_to_log(fmt::format("runtime init failed: {}", app.error().text));
        return exit_code::runtime;
    }
    const auto code = mode.mode == Mode::Gui ? enter_gui(*app) : dispatch(line.command, line.args, *app);
    forget_served_port(**app);
    return code;
}

}  // namespace ostrel::cli
