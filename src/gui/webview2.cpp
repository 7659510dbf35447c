#include "gui/webview2.hpp"

#include <fmt/format.h>

#include "shared_library.hpp"

namespace ostrel::gui::webview2 {

std::optional<std::string> runtime_version() { return runtime_version(std::string(kRuntimeLibrary)); }

std::optional<std::string> runtime_version(const std::string& library) {
    using VersionPart = unsigned int (*)();
    auto runtime = shared_library::Library::open(library);
    if (!runtime) return std::nullopt;
    const auto major = runtime->function<VersionPart>("webkit_get_major_version");
    const auto minor = runtime->function<VersionPart>("webkit_get_minor_version");
    const auto micro = runtime->function<VersionPart>("webkit_get_micro_version");
    if (!major || !minor || !micro) return std::nullopt;
    auto version = fmt::format("{}.{}.{}", (*major)(), (*minor)(), (*micro)());
    // Loading the runtime started its toolkit libraries, which keep threads and type registrations
    // for the process's life; unloading it under them can crash the process when it exits.
    std::move(*runtime).keep();
    return version;
}

}  // namespace ostrel::gui::webview2
