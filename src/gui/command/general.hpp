// The general commands of the page that the event loop needs first.
#pragma once

#include <expected>
#include <filesystem>

#include "update.hpp"

namespace ostrel::gui::command::general {

// The running executable's path (update::install::locate_current_exe), or why it is unknown.
std::expected<std::filesystem::path, update::UpdateError> running_binary();

}  // namespace ostrel::gui::command::general
