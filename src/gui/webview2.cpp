#include "gui/webview2.hpp"

#include <dlfcn.h>

#include <memory>

#include <fmt/format.h>

namespace ostrel::gui::webview2 {

namespace {

using VersionPart = unsigned int (*)();

struct Unload {
    void operator()(void* handle) const { ::dlclose(handle); }
};

}  // namespace

std::optional<std::string> runtime_version() { return runtime_version(std::string(kRuntimeLibrary)); }

std::optional<std::string> runtime_version(const std::string& library) {
    const std::unique_ptr<void, Unload> handle(::dlopen(library.c_str(), RTLD_LAZY | RTLD_LOCAL));
    if (!handle) return std::nullopt;
    const auto part = [&](const char* symbol) {
        return reinterpret_cast<VersionPart>(::dlsym(handle.get(), symbol));
    };
    const auto major = part("webkit_get_major_version");
    const auto minor = part("webkit_get_minor_version");
    const auto micro = part("webkit_get_micro_version");
    if (!major || !minor || !micro) return std::nullopt;
    return fmt::format("{}.{}.{}", major(), minor(), micro());
}

}  // namespace ostrel::gui::webview2
