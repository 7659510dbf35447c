// The web view runtime the window renders with: WebKitGTK 4.1. Its version is asked of the
// library itself, loaded only for the question and released again, because linking it into
// the program would slow every start (only the GUI module links it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace ostrel::gui::webview2 {

inline constexpr std::string_view kRuntimeLibrary = "libwebkit2gtk-4.1.so.0";

// "major.minor.micro" of the installed runtime, or none when it is not installed.
std::optional<std::string> runtime_version();

// The same asked of the library `library` (a name the loader resolves, or a path): none when
// it cannot be loaded or lacks the version functions.
std::optional<std::string> runtime_version(const std::string& library);

}  // namespace ostrel::gui::webview2
