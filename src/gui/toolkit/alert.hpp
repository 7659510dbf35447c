// The alert of GUI mode: GTK's modal error message dialog (title, text, one button). GTK is
// reached through libgtk-3 loaded on first use, not through the GUI module, so an alert shows
// before the module loads and when a later GUI library is what is missing. Without a display,
// or without GTK, the alert goes to standard error as StderrDialog writes it.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "platform/environment.hpp"
#include "user_alert.hpp"

namespace ostrel::gui::toolkit {

class GtkAlertDialog final : public user_alert::Dialog {
public:
    // `env` tells whether a display exists (DISPLAY or WAYLAND_DISPLAY).
    explicit GtkAlertDialog(platform::Environment env = {}) : env_(std::move(env)) {}
    // Returns once the dialog is closed. Call it from the thread that runs GTK, if any does.
    std::expected<void, std::string> show(std::string_view title, std::string_view message) override;

private:
    platform::Environment env_;
};

}  // namespace ostrel::gui::toolkit
