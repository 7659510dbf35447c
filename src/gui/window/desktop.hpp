// The desktop operations the GUI uses everywhere. None reports failure to its caller: each logs
// (target "nimbrel_ostrel::gui::window") and returns.
#pragma once

#include <filesystem>
#include <string>

#include "gui/toolkit/toolkit.hpp"

namespace ostrel::gui::window {

// INFO "notifying user" {title, message}; failure WARN "toast notification failed" {error}.
void notify(toolkit::Toolkit& toolkit, const std::string& title, const std::string& body);
// The file manager showing `path`; failure ERROR "failed to reveal application" {path, error}.
void reveal_application(toolkit::Toolkit& toolkit, const std::filesystem::path& path);
// The default handler for the file or folder; failure ERROR "failed to open path" {path, error}.
void open_path(toolkit::Toolkit& toolkit, const std::filesystem::path& path);

}  // namespace ostrel::gui::window
