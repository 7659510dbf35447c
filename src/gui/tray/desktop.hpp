// The program's tray: the toolkit's status icon. Both icons are PNG files in a folder made
// fresh (0700) inside the private runtime folder and removed with the tray; the tooltip is the
// icon's title; a middle click on the icon clicks "Show settings window".
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>

#include "gui/app.hpp"
#include "gui/error.hpp"
#include "gui/state.hpp"
#include "gui/toolkit/toolkit.hpp"
#include "gui/tray/icon.hpp"

namespace ostrel::gui::tray {

// A backend over `toolkit` keeping its icon files in a new folder under `runtime_dir`; `wake`
// is called after each menu click is queued, so the loop drains it.
std::expected<std::unique_ptr<icon::TrayBackend>, GuiError> toolkit_backend(toolkit::Toolkit& toolkit,
                                                                            const std::filesystem::path& runtime_dir,
                                                                            std::function<void()> wake);

// The `build_tray` handler: the brand's icons, the context's start-at-login cache.
std::expected<std::unique_ptr<Tray>, GuiError> build_desktop_tray(GuiApp& app, const state::AppState& state);

}  // namespace ostrel::gui::tray
