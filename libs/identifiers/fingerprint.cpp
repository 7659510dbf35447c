/*
 * Hashes lists of named fields into 64 bits and prints the result as a key. A conversation is
 * first laid out as fields, then folded byte by byte into one running hash, so field order
 * matters.
 */
#include "identifiers/fingerprint.hpp"

#include <array>
#include <limits>

#include <fmt/format.h>

namespace ostrel::identifiers {

namespace {

constexpr std::uint64_t offset_basis = 0xcbf29ce484222325ULL;
constexpr std::uint64_t prime = 0x100000001b3ULL;

void mix(std::uint64_t& hash, unsigned char byte) {
    // FNV-1a needs the xor before the multiplication; swapping them changes every fingerprint. The
    // product wraps modulo 2^64.
    hash ^= byte;
    hash *= prime;
}

void mix(std::uint64_t& hash, std::string_view bytes) {
    for (char c : bytes) mix(hash, static_cast<unsigned char>(c));
}

}  // namespace

std::uint64_t fnv1a_fields(std::span<const Field> fields) {
    std::uint64_t hash = offset_basis;
    for (const auto& [name, value] : fields) {
        mix(hash, name);
        mix(hash, 0x00);
        const std::uint32_t length = value.size() > std::numeric_limits<std::uint32_t>::max()
                                         ? std::numeric_limits<std::uint32_t>::max()
                                         : static_cast<std::uint32_t>(value.size());
        // Shifting out the low byte first fixes the order on any host: length 258 is mixed as 02
        // 01 00 00.
        for (int shift = 0; shift < 32; shift += 8) mix(hash, static_cast<unsigned char>(length >> shift));
        mix(hash, value);
        mix(hash, 0xFF);
    }
    return hash;
}

std::uint64_t conversation_fingerprint(std::optional<std::string_view> system, std::string_view role,
                                       std::string_view content) {
    std::array<Field, 3> fields;
    std::size_t count = 0;
    // A missing and an empty system text both add no field, so they give the same fingerprint.
    if (system && !system->empty()) fields[count++] = {"system", *system};
    fields[count++] = {"role", role};
    fields[count++] = {"content", content};
    return fnv1a_fields(std::span(fields).first(count));
}

std::string format_context_key(std::uint64_t fingerprint) { return fmt::format("ctx_{:016x}", fingerprint); }

}  // namespace ostrel::identifiers
