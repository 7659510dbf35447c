#include "proxy/forward/libsimdjson.hpp"

#include <limits>

#include <simdjson.h>

#include "json/try.hpp"

namespace ostrel::proxy::forward::libsimdjson {

namespace {

struct Functions {
    decltype(&simdjson::get_active_implementation) get_active_implementation = nullptr;
    // The overload of plain characters (the others are the header's, inline).
    simdjson::error_code (*minify)(const char*, std::size_t, char*, std::size_t&) noexcept = nullptr;
    // The reader's slow path for numbers, which unoptimised builds call rather than inline.
    double (*from_chars)(const char*) noexcept = nullptr;
    double (*from_chars_until)(const char*, const char*) noexcept = nullptr;
};

// C++ functions are found by their mangled names.
std::expected<void, shared_library::LoadError> fill(const shared_library::Library& library, Functions& functions) {
    functions.get_active_implementation = TRY(library.function<decltype(functions.get_active_implementation)>(
        "_ZN8simdjson25get_active_implementationEv"));
    functions.minify = TRY(library.function<decltype(functions.minify)>("_ZN8simdjson6minifyEPKcmPcRm"));
    functions.from_chars =
        TRY(library.function<decltype(functions.from_chars)>("_ZN8simdjson8internal10from_charsEPKc"));
    functions.from_chars_until =
        TRY(library.function<decltype(functions.from_chars_until)>("_ZN8simdjson8internal10from_charsEPKcS2_"));
    return {};
}

const shared_library::Resident<Functions>& resident() {
    static const shared_library::Resident<Functions> library(kLibrary, fill);
    return library;
}

const Functions* loaded() { return resident().table(); }

// Stands in for the library's implementations when it is missing: it makes no reader.
class Unavailable final : public simdjson::implementation {
public:
    Unavailable() : implementation("unavailable", "the simdjson library could not be loaded", 0) {}

    simdjson::error_code create_dom_parser_implementation(
        std::size_t, std::size_t, std::unique_ptr<simdjson::internal::dom_parser_implementation>&) const noexcept override {
        return simdjson::UNSUPPORTED_ARCHITECTURE;
    }
    simdjson::error_code minify(const std::uint8_t*, std::size_t, std::uint8_t*, std::size_t&) const noexcept override {
        return simdjson::UNSUPPORTED_ARCHITECTURE;
    }
    bool validate_utf8(const char*, std::size_t) const noexcept override { return false; }
};

}  // namespace

const std::expected<void, shared_library::LoadError>& load() { return resident().status(); }

}  // namespace ostrel::proxy::forward::libsimdjson

namespace simdjson {

// Inside this namespace only: the other loaders name their own `loaded`.
using ostrel::proxy::forward::libsimdjson::loaded;

internal::atomic_ptr<const implementation>& get_active_implementation() {
    if (const auto* library = loaded()) return library->get_active_implementation();
    static const ostrel::proxy::forward::libsimdjson::Unavailable unavailable;
    static internal::atomic_ptr<const implementation> active(&unavailable);
    return active;
}

error_code minify(const char* buf, std::size_t len, char* dst, std::size_t& dst_len) noexcept {
    const auto* library = loaded();
    return library ? library->minify(buf, len, dst, dst_len) : UNSUPPORTED_ARCHITECTURE;
}

// Reached only through a reader, and there is none without the library.
double internal::from_chars(const char* first) noexcept {
    const auto* library = loaded();
    return library ? library->from_chars(first) : std::numeric_limits<double>::quiet_NaN();
}

double internal::from_chars(const char* first, const char* end) noexcept {
    const auto* library = loaded();
    return library ? library->from_chars_until(first, end) : std::numeric_limits<double>::quiet_NaN();
}

}  // namespace simdjson
