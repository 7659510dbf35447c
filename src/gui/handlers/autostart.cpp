/*
 * Flips the login start according to what autostart_registered reports when the request arrives.
 * The handler asks first and then runs one helper, or neither when the answer is undetermined. The
 * helpers return nothing and turn their own errors into log lines, so control comes back to the
 * handler and the tray and published state are refreshed on every path.
 */
#include "gui/handlers/autostart.hpp"

#include <type_traits>
#include <variant>

#include "gui/app.hpp"
#include "gui/command/general.hpp"
#include "install/apply/schedule.hpp"
#include "io/error.hpp"

namespace ostrel::gui::handlers::autostart {

namespace {

void autostart_turn_off(GuiApp& app) {
    auto& context = *app.context();
    auto removed = install::apply::remove_autostart_task(context.scheduled_tasks(), context.environment());
    if (!removed) {
        const GuiError error{GuiError::Io{io::other(removed.error().text())}};
        return app.log_warn("start at login: " + error.text());
    }
    // Finding no entry to remove is not an error: it arrives as another alternative of the outcome
    // and is logged as information too.
    std::visit(
        [&](const auto& outcome) {
            using R = std::decay_t<decltype(outcome)>;
            if constexpr (std::is_same_v<R, install::apply::schedule_removal::Removed>)
                app.log_info("start at login disabled: " + outcome.name);
            else
                app.log_info("start at login was not registered: " + outcome.name);
        },
        *removed);
}

void autostart_turn_on(GuiApp& app) {
    // Resolved before the scheduler is touched, because the entry is registered for this path;
    // without one nothing is changed.
    auto binary = command::general::running_binary();
    if (!binary) {
        const GuiError error{GuiError::Update{std::move(binary.error())}};
        return app.log_warn("start at login: " + error.text());
    }
    auto& context = *app.context();
    if (auto registered = install::apply::register_autostart_task(context.scheduled_tasks(), *binary, context.environment());
        !registered)
        return app.log_warn("start at login: install: " + registered.error().text());
    app.log_info("logon task: " + install::apply::autostart_name(install::Platform::Linux));
}

}  // namespace

void on_autostart_toggle_requested(GuiApp& app) {
    const auto& shared = *app.context();
    switch (install::apply::autostart_registered(shared.scheduled_tasks(), shared.environment())) {
        // Neither helper runs on an unknown state, since either could be the wrong direction.
        case context::TaskPresence::Undetermined:
            app.log_warn("start at login: could not ask the scheduler whether it is registered");
            break;
        case context::TaskPresence::Present: autostart_turn_off(app); break;
        case context::TaskPresence::Absent: autostart_turn_on(app); break;
    }
    app.refresh_tray();
    app.publish_state();
}

}  // namespace ostrel::gui::handlers::autostart
