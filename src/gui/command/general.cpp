#include "gui/command/general.hpp"

#include "update/install.hpp"

namespace ostrel::gui::command::general {

std::expected<std::filesystem::path, update::UpdateError> running_binary() { return update::install::locate_current_exe(); }

}  // namespace ostrel::gui::command::general
