// libcurl is loaded the first time the program uses it, not linked: its dependency chain
// (TLS, HTTP/2, Kerberos, LDAP, SSH) would cost every start of the executable, and most
// commands (version, help, the credential helper) never make a request.
//
// libcurl.cpp defines every libcurl function the program calls, with the signatures of the
// library's own header, each forwarding to the library's function. The library is loaded and
// all of those functions resolved together, once. Without the library, curl_global_init fails
// and curl_easy_strerror gives the load error's text, so the HTTP client reports it as its
// build error; every other function fails as libcurl does when out of memory.
#pragma once

#include <expected>
#include <string_view>

#include "shared_library.hpp"

namespace ostrel::net::libcurl {

// The SONAME the build's libcurl (OpenSSL flavour) is found by.
inline constexpr std::string_view kLibrary = "libcurl.so.4";

// Loads the library and resolves every function on the first call; the first answer after.
const std::expected<void, shared_library::LoadError>& load();

}  // namespace ostrel::net::libcurl
