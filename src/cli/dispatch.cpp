/*
 * Maps a command word to the function that runs it and returns that function's exit code. Thin
 * adapters give the commands one signature, so that a constant table can hold them as plain
 * function pointers, and dispatch scans that table for an exact match. The default command and the
 * GUI entry are defined here too, because they are also called from outside the table.
 */
#include "cli/dispatch.hpp"

#include <array>
#include <utility>

#include <fmt/format.h>

#include "cli/answer.hpp"
#include "cli/comms_drain.hpp"
#include "cli/credential_failure.hpp"
#include "cli/credential_helper.hpp"
#include "cli/diagnostics.hpp"
#include "cli/drive.hpp"
#include "cli/doctor/run.hpp"
#include "cli/exit_code.hpp"
#include "cli/feedback.hpp"
#include "cli/install.hpp"
#include "cli/install_policy.hpp"
#include "cli/login/login.hpp"
#include "cli/oauth_client.hpp"
#include "cli/proxy.hpp"
#include "cli/status.hpp"
#include "cli/sync.hpp"
#include "cli/update.hpp"
#include "cli/validate.hpp"
#include "cli/whoami.hpp"
#include "gui/run.hpp"
#include "gui/toolkit/alert.hpp"
#include "gui/webview2.hpp"
#include "identifiers/uuid.hpp"
#include "install/policy_writer/child.hpp"
#include "single_instance/gui_entry.hpp"
#include "stdio.hpp"

namespace ostrel::cli {

namespace {

using Context = std::shared_ptr<context::OstrelContext>;
using Body = std::uint8_t (*)(std::string_view word, Args args, Context app);

std::uint8_t gui(std::string_view, Args, Context app) { return enter_gui(std::move(app)); }

// comms_drain::run returns nothing, so this command reports success however the drain went.
std::uint8_t drain_comms(std::string_view, Args, Context) {
    comms_drain::run();
    return exit_code::success;
}

std::uint8_t serve_proxy(std::string_view, Args, Context app) { return proxy::run(std::move(app)); }

std::uint8_t update_command(std::string_view, Args args, Context app) { return update::run(std::move(app), args); }

// This call picks the run overload of this namespace that takes the context, the same function
// other callers reach directly.
std::uint8_t default_command(std::string_view, Args, Context app) { return run(*app); }

std::uint8_t helper(std::string_view, Args args, Context app) { return credential_helper::run(*app, args); }

std::uint8_t identity(std::string_view, Args, Context app) { return whoami::run(*app); }

std::uint8_t enrol_device(std::string_view, Args args, Context app) { return device_enroll(*app, args); }

std::uint8_t show_feedback_status(std::string_view, Args, Context app) { return feedback_status(*app); }

std::uint8_t drive_command(std::string_view, Args args, Context app) {
    return drive::run(*app, args, brand::current());
}

std::uint8_t self_check(std::string_view, Args, Context app) { return validate::run(*app); }

std::uint8_t diagnose(std::string_view, Args, Context app) { return doctor::command(*app); }

std::uint8_t report(std::string_view, Args, Context app) { return diagnostics::run(*app); }

// The child receives only what follows the first two entries of args, so args must hold at least
// two when this route runs. policy_writer below relies on the same layout.
std::uint8_t elevated_child(std::string_view, Args args, Context) { return install_policy::run(args.subspan(2)); }

std::uint8_t policy_writer(std::string_view, Args args, Context) {
    return static_cast<std::uint8_t>(install::policy_writer::child::run(args.subspan(2)));
}

std::uint8_t sign_in(std::string_view, Args args, Context app) { return login::run(*app, args); }

std::uint8_t plugin_client(std::string_view, Args args, Context app) { return oauth_client::run(*app, args); }

std::uint8_t sync_command(std::string_view, Args args, Context app) { return sync::run(*app, args); }

std::uint8_t sign_out(std::string_view, Args, Context app) { return logout(*app); }

std::uint8_t reset(std::string_view, Args, Context app) { return clean(*app); }

std::uint8_t show_status(std::string_view, Args, Context app) { return status(*app); }

std::uint8_t install_command(std::string_view, Args args, Context app) { return install(*app, args); }

std::uint8_t uninstall_command(std::string_view, Args args, Context app) { return uninstall(*app, args); }

// One table entry: the exact word typed and the adapter it starts. The adapters capture nothing,
// which is what lets them convert to the plain pointer type Body and the table be constexpr.
struct Route {
    std::string_view word;
    Body body;
};

// Each word should appear once, since the scan stops at the first match and a later duplicate
// would never run. The "run" entry has to stay, because dispatch substitutes that word when no
// command is given.
constexpr std::array routes{
    Route{"run", default_command},
    Route{"proxy", serve_proxy},
    Route{"device-enroll", enrol_device},
    Route{"feedback-status", show_feedback_status},
    Route{"login", sign_in},
    Route{"logout", sign_out},
    Route{"clean", reset},
    Route{"status", show_status},
    Route{"whoami", identity},
    Route{"install", install_command},
    Route{"__install-claude-policy", elevated_child},
    Route{"__apply-policy-task", policy_writer},
    Route{"sync", sync_command},
    Route{"drive", drive_command},
    Route{"update", update_command},
    Route{"oauth-client", plugin_client},
    Route{"validate", self_check},
    Route{"uninstall", uninstall_command},
    Route{"credential-helper", helper},
    Route{"comms-drain", drain_comms},
    Route{"diagnostics", report},
    Route{"doctor", diagnose},
    Route{"gui", gui},
};

}  // namespace

std::uint8_t dispatch(std::optional<std::string_view> command, Args args, Context app) {
    const std::string_view word = command.value_or("run");
    for (const auto& route : routes)
        if (route.word == word) return route.body(word, args, std::move(app));
    const auto answer = unknown_command(word);
    deliver(answer);
    return answer.exit_code;
}

std::uint8_t run(context::OstrelContext& app) {
    const auto config = load_config_or_warn();
    if (!config) return exit_code::failure;
    // A new session id is made for each call, whereas credential_helper::run takes the id that
    // auth::session_id gives for the configuration.
    const auto token = chain_token(app, *config, identifiers::new_session_id());
    if (!token) {
        stdio::warn_to_log(token.error().message);
        return token.error().exit_code;
    }
    const auto envelope = envelope_json(*token);
    // The && tests the envelope before it is dereferenced. A serialisation error and a failed
    // write therefore share one exit code, and the error text is dropped.
    return envelope && stdio::try_out_line(*envelope) ? exit_code::success : exit_code::output_failed;
}

// The callbacks in parts capture the local dialog and app by reference, so they may be called only
// while this function is running. The dialog is declared before parts for the same reason, and
// app, held by value, keeps the context alive until gui_entry returns.
std::uint8_t enter_gui(Context app) {
    gui::toolkit::GtkAlertDialog dialog(app->environment());
    const single_instance::GuiParts parts{
        .web_runtime_present = [&dialog] { return gui::webview2::ensure_runtime(dialog); },
        .run_gui = [&app] { return gui::run(app); },
        .dialog = dialog,
    };
    return static_cast<std::uint8_t>(single_instance::gui_entry(parts, app->environment()));
}

// The reason goes to the log through warn_to_log, and the caller gets an exit code it can return
// directly as the command's result.
std::uint8_t not_available(std::string_view command) {
    stdio::warn_to_log(fmt::format("{}: not available in this build", command));
    return exit_code::runtime;
}

}  // namespace ostrel::cli
