/*
 * Passes desktop requests to the toolkit and turns a failed result into a log line, so callers
 * cannot tell success from failure. Paths are handed over as plain strings.
 */
#include "gui/window/desktop.hpp"

#include "obs/event.hpp"

namespace ostrel::gui::window {

namespace {
constexpr std::string_view kDesktopTarget = "nimbrel_ostrel::gui::window";
}

void notify(toolkit::Toolkit& toolkit, const std::string& title, const std::string& body) {
    // Logged before the toast is attempted, so the title and message are on record even when the
    // toast fails.
    LOG_INFO(kDesktopTarget, "notifying user", {"title", title}, {"message", body});
    if (auto shown = toolkit.notify(title, body); !shown)
        LOG_WARN(kDesktopTarget, "toast notification failed", {"error", shown.error()});
}

void reveal_application(toolkit::Toolkit& toolkit, const std::filesystem::path& path) {
    if (auto revealed = toolkit.reveal(path.string()); !revealed)
        LOG_ERROR(kDesktopTarget, "failed to reveal application", {"path", path}, {"error", revealed.error()});
}

void open_path(toolkit::Toolkit& toolkit, const std::filesystem::path& path) {
    if (auto opened = toolkit.open_path(path.string()); !opened)
        LOG_ERROR(kDesktopTarget, "failed to open path", {"path", path}, {"error", opened.error()});
}

}  // namespace ostrel::gui::window
