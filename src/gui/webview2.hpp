// The web view runtime the window renders with: WebKitGTK 4.1. Its version is asked of the
// library itself, loaded only for the question and released again, because linking it into
// the program would slow every start (only the GUI module links it).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "brand.hpp"
#include "user_alert.hpp"

namespace ostrel::gui::webview2 {

inline constexpr std::string_view kRuntimeLibrary = "libwebkit2gtk-4.1.so.0";

// "major.minor.micro" of the installed runtime, or none when it is not installed.
std::optional<std::string> runtime_version();

// The same asked of the library `library` (a name the loader resolves, or a path): none when
// it cannot be loaded or lacks the version functions.
std::optional<std::string> runtime_version(const std::string& library);

// Whether the window can be drawn: the runtime `library` (and with it GTK, which it links)
// loads, as the GUI module needs. Present: INFO "webkitgtk runtime present" {version} and true.
// Otherwise the alert "{display name} needs the WebKitGTK runtime" on `dialog`, which says how
// to install it, and false.
bool ensure_runtime(user_alert::Dialog& dialog, const brand::Brand& brand = brand::current(),
                    const std::string& library = std::string(kRuntimeLibrary));

}  // namespace ostrel::gui::webview2
