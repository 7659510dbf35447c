// libsecret (with GLib under it) is loaded the first time the credential store is used, not
// linked: GLib's start-up would cost every start of the executable, and most commands never
// touch the store.
//
// libsecret.cpp defines every libsecret and GLib function the credential store calls, with the
// signatures of the libraries' own headers, each forwarding to the library's function (the
// variadic ones through their `v` forms). The library is loaded and all of them resolved
// together, once. The store checks `load()` before its first call; without the library the
// functions do nothing and return null or FALSE.
#pragma once

#include <expected>
#include <string_view>

#include "shared_library.hpp"

namespace ostrel::platform::libsecret {

// The SONAME of libsecret; GLib's functions are resolved through it (its dependencies).
inline constexpr std::string_view kLibrary = "libsecret-1.so.0";

// Loads the library and resolves every function on the first call; the first answer after.
const std::expected<void, shared_library::LoadError>& load();

}  // namespace ostrel::platform::libsecret
