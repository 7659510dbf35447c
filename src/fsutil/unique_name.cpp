/*
 * Builds a name suffix from libsodium's random generator.
 */
#include "fsutil/unique_name.hpp"

#include <sodium.h>

namespace ostrel::fsutil {

std::string random_name_suffix() {
    static constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    static const bool ready = sodium_init() >= 0;
    (void)ready;
    std::string out(6, '\0');
    // The bound is 62, giving indexes 0 to 61 without the bias of a modulo.
    for (auto& c : out) c = kAlphabet[randombytes_uniform(static_cast<std::uint32_t>(kAlphabet.size()))];
    return out;
}

}  // namespace ostrel::fsutil
