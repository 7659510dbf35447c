// The general commands of the page that the event loop and the window need first.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "update.hpp"

namespace ostrel::gui::command::general {

// The running executable's path (update::install::locate_current_exe), or why it is unknown.
std::expected<std::filesystem::path, update::UpdateError> running_binary();

// Why a URL is not handed to the system's browser.
struct ExternalUrlRefusal {
    enum class Kind { ControlCharacters, Unparseable, NotHttps };
    Kind kind;
    std::string url;
    // "refusing to open url with control characters", "refusing to open unparseable url: {url}",
    // "refusing to open non-https url: {url}".
    std::string text() const;
};

// Allowed: the text unchanged, when it is an absolute https URL with a host, or http to a
// loopback host ("localhost", 127.0.0.0/8, ::1). Control characters (U+0000-U+001F,
// U+007F-U+009F) are refused before anything else.
std::expected<std::string, ExternalUrlRefusal> check_external_url(std::string_view text);

}  // namespace ostrel::gui::command::general
