// Hexadecimal text and SHA-256 digests of bytes.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include <sodium/crypto_hash_sha256.h>

namespace ostrel {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string hex_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::string_view bytes);

// The SHA-256 digest as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);
std::string sha256_hex(std::string_view bytes);

// SHA-256 over bytes fed piece by piece, for contents too large to hold: the digest of all
// pieces in order, equal to sha256_hex of their concatenation.
class Sha256Stream {
public:
    Sha256Stream();
    void update(std::span<const std::uint8_t> bytes);
    void update(std::string_view bytes);
    // The digest as 64 lower-case hexadecimal digits; the stream is spent after.
    std::string finish_hex();

private:
    crypto_hash_sha256_state state_;
};

}  // namespace ostrel
