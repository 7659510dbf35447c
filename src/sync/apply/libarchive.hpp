// libarchive is loaded the first time an archive is read or written, not linked: only a sync
// that stages plugins from archives and the diagnostics bundle need it; most commands never do.
//
// libarchive.cpp defines every libarchive function the program calls, with the signatures of
// the library's own header, each forwarding to the library's function. The library is loaded
// and all of them resolved together, once. Callers check `load()` first; without the library
// the functions return null or ARCHIVE_FATAL.
#pragma once

#include <expected>
#include <string_view>

#include "shared_library.hpp"

namespace ostrel::sync::apply::libarchive {

inline constexpr std::string_view kLibrary = "libarchive.so.13";

// Loads the library and resolves every function on the first call; the first answer after.
const std::expected<void, shared_library::LoadError>& load();

// Whether this process has loaded the library (by `load` or otherwise).
bool is_loaded();

}  // namespace ostrel::sync::apply::libarchive
