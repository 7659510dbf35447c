/*
 * Logs an alert and then shows it through the given dialog, whose failure is logged in turn and
 * not passed to the caller.
 */
#include "user_alert.hpp"

#include <unistd.h>

#include <fmt/format.h>

#include "io/error.hpp"
#include "obs/event.hpp"
#include "obs/fd_write.hpp"
#include "stdio.hpp"

namespace ostrel::user_alert {

std::expected<void, std::string> StderrDialog::show(std::string_view title, std::string_view message) {
    if (!obs::write_all(STDERR_FILENO, fmt::format("{}: {}\n", title, message)))
        return std::unexpected(io::last_os_error().text());
    return {};
}

void alert(std::string_view title, std::string_view message, Dialog& dialog) {
    // Logging has to come first because show may block until the user closes the dialog.
    LOG_WARN("nimbrel_ostrel::user_alert", "alerting user", {"title", title}, {"message", message});
    if (auto shown = dialog.show(title, message); !shown)
        stdio::warn_to_log(fmt::format("native error dialog failed: {}", shown.error()));
}

}  // namespace ostrel::user_alert
