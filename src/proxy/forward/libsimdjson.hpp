// The JSON reader's library is loaded the first time the proxy reads a request body, not
// linked: it brings the shared C++ runtime with it, and mapping and binding both would cost
// every start of the executable, which host apps run again and again as their credential helper.
//
// libsimdjson.cpp defines the library's functions the program reaches (its own code calls
// `minify`; the header's inline reader code calls `get_active_implementation` and, unoptimised,
// `internal::from_chars`), with the signatures of the library's header, each forwarding to the
// library's function. Without the library no reader can be made, so every body reads as no
// JSON and passes through unread, and `minify` fails; the proxy warns of it when it starts
// serving.
#pragma once

#include <expected>
#include <string_view>

#include "shared_library.hpp"

namespace ostrel::proxy::forward::libsimdjson {

// The SONAME the build's simdjson is found by.
inline constexpr std::string_view kLibrary = "libsimdjson.so.14";

// Loads the library and resolves its functions on the first call; the first answer after.
const std::expected<void, shared_library::LoadError>& load();

}  // namespace ostrel::proxy::forward::libsimdjson
