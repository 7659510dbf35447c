/*
 * Wraps the dynamic loader so that an open handle has one owner and failures carry the loader's
 * message. Symbols are resolved through the open object, which closes its handle when destroyed.
 */
#include "shared_library.hpp"

#include <dlfcn.h>

#include <utility>

#include <fmt/format.h>

namespace ostrel::shared_library {

namespace {

std::string loader_error() {
    const char* text = ::dlerror();
    return text ? text : "unknown loader failure";
}

}  // namespace

std::string LoadError::text() const {
    if (!symbol.empty()) return fmt::format("{} lacks {}", library, symbol);
    return fmt::format("cannot load {}: {}", library, cause);
}

std::expected<Library, LoadError> Library::open(const std::string& name) {
    void* handle = ::dlopen(name.c_str(), RTLD_LAZY | RTLD_LOCAL);
    if (!handle) return std::unexpected(LoadError{name, {}, loader_error()});
    return Library(name, handle);
}

// The source is left with a null handle, so its destructor closes nothing.
Library::Library(Library&& other) noexcept
    : name_(std::move(other.name_)), handle_(std::exchange(other.handle_, nullptr)) {}

Library::~Library() {
    if (handle_) ::dlclose(handle_);
}

bool is_loaded(std::string_view name) {
    // RTLD_NOLOAD loads nothing, but a hit still takes a reference, which the dlclose below gives
    // back.
    void* handle = ::dlopen(std::string(name).c_str(), RTLD_LAZY | RTLD_NOLOAD);
    if (!handle) return false;
    ::dlclose(handle);
    return true;
}

std::expected<void*, LoadError> Library::lookup(const char* symbol) const {
    ::dlerror();
    // The dlerror call above clears any older message, so the text read on failure belongs to this
    // dlsym.
    void* address = ::dlsym(handle_, symbol);
    if (!address) return std::unexpected(LoadError{name_, symbol, loader_error()});
    return address;
}

}  // namespace ostrel::shared_library
