#include "digest.hpp"

#include <array>

#include <sodium.h>

namespace ostrel {

namespace {

std::span<const std::uint8_t> as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::string hex_lower(std::span<const std::uint8_t> bytes) {
    // sodium_bin2hex writes a terminating NUL after the digits.
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    return out;
}

std::string hex_lower(std::string_view bytes) { return hex_lower(as_bytes(bytes)); }

std::string sha256_hex(std::span<const std::uint8_t> bytes) {
    // Once per process; function-local statics are initialised thread-safely. The hash itself
    // does not depend on what sodium_init sets up, so its result is not needed here.
    [[maybe_unused]] static const int sodium = sodium_init();
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256(digest.data(), bytes.data(), bytes.size());
    return hex_lower(digest);
}

std::string sha256_hex(std::string_view bytes) { return sha256_hex(as_bytes(bytes)); }

Sha256Stream::Sha256Stream() { crypto_hash_sha256_init(&state_); }

void Sha256Stream::update(std::span<const std::uint8_t> bytes) {
    crypto_hash_sha256_update(&state_, bytes.data(), bytes.size());
}

void Sha256Stream::update(std::string_view bytes) { update(as_bytes(bytes)); }

std::string Sha256Stream::finish_hex() {
    std::array<std::uint8_t, crypto_hash_sha256_BYTES> digest{};
    crypto_hash_sha256_final(&state_, digest.data());
    return hex_lower(digest);
}

}  // namespace ostrel
