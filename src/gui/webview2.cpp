/*
 * Finds out whether the WebKitGTK runtime can be loaded by opening the shared library and calling
 * its three version functions. The startup check builds on that probe: a version means the window
 * can be drawn, and its absence turns into a dialog with install instructions. Only presence is
 * judged, since the version number is logged but never compared.
 */
#include "gui/webview2.hpp"

#include <fmt/format.h>

#include "obs/event.hpp"
#include "shared_library.hpp"

namespace ostrel::gui::webview2 {

std::optional<std::string> runtime_version() { return runtime_version(std::string(kRuntimeLibrary)); }

std::optional<std::string> runtime_version(const std::string& library) {
    using VersionPart = unsigned int (*)();
    auto runtime = shared_library::Library::open(library);
    if (!runtime) return std::nullopt;
    // The version functions are looked up by name at run time; one missing name makes the whole
    // result none. Parts 1, 2 and 3 give "1.2.3".
    const auto major = runtime->function<VersionPart>("webkit_get_major_version");
    const auto minor = runtime->function<VersionPart>("webkit_get_minor_version");
    const auto micro = runtime->function<VersionPart>("webkit_get_micro_version");
    if (!major || !minor || !micro) return std::nullopt;
    // The functions live inside the library, so they must be called while `runtime` still holds
    // it, before keep() consumes the handle.
    auto version = fmt::format("{}.{}.{}", (*major)(), (*minor)(), (*micro)());
    // Loading the runtime started its toolkit libraries, which keep threads and type registrations
    // for the process's life; unloading it under them can crash the process when it exits.
    std::move(*runtime).keep();
    return version;
}

bool ensure_runtime(user_alert::Dialog& dialog, const brand::Brand& brand, const std::string& library) {
    if (const auto version = runtime_version(library)) {
        LOG_INFO("nimbrel_ostrel::gui::webview2", "webkitgtk runtime present", {"version", *version});
        return true;
    }
    user_alert::alert(fmt::format("{} needs the WebKitGTK runtime", brand.display_name),
                      "The WebKitGTK 4.1 runtime is not installed on this machine, so the app cannot render its "
                      "window. Install the package libwebkit2gtk-4.1-0 with your package manager, then start the app "
                      "again.",
                      dialog);
    return false;
}

}  // namespace ostrel::gui::webview2
