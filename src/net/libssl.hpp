// OpenSSL for the pooled client's TLS (through Boost.Asio's SSL layer) is loaded the first time
// a connection needs it, not linked: libssl and libcrypto would cost every start of the
// executable (thousands of relocations) while only the serving proxy makes TLS connections of
// its own.
//
// libssl.cpp defines every OpenSSL function the program calls, with the signatures of the
// library's own headers, each forwarding to the library's function; libssl is loaded and all of
// them resolved together, once (libcrypto's through libssl, which needs it). Without the
// library every function fails as OpenSSL does when out of memory; callers ask load() first.
#pragma once

#include <expected>
#include <string_view>

#include "shared_library.hpp"

namespace ostrel::net::libssl {

inline constexpr std::string_view kLibrary = "libssl.so.3";

// Loads the library and resolves every function on the first call; the first answer after.
const std::expected<void, shared_library::LoadError>& load();

}  // namespace ostrel::net::libssl
