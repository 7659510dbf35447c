// The error alert shown while no window of the program exists.
//
// Where it appears is a `Dialog`: the GUI module supplies a native dialog when a display exists
// (the toolkit is loaded only in GUI mode); `StderrDialog` serves everywhere else. Whatever
// the dialog, the alert is logged first, so its text is never lost.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrel::user_alert {

class Dialog {
public:
    virtual ~Dialog() = default;
    // Shows the alert and returns once the user has closed it; the reason when it could not
    // be shown.
    virtual std::expected<void, std::string> show(std::string_view title, std::string_view message) = 0;
};

// Writes "{title}: {message}" and a line end to standard error.
class StderrDialog final : public Dialog {
public:
    std::expected<void, std::string> show(std::string_view title, std::string_view message) override;
};

// Logs WARN "alerting user" (target "nimbrel_ostrel::user_alert", fields `title` and
// `message`), then shows the alert on `dialog` and waits for it to close. A dialog that cannot
// be shown is reported as "native error dialog failed: {reason}" through stdio::warn_to_log.
void alert(std::string_view title, std::string_view message, Dialog& dialog);

}  // namespace ostrel::user_alert
