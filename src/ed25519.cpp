#include "ed25519.hpp"

#include <sodium.h>

namespace ostrel::ed25519 {

std::expected<void, std::string> check_point(std::string_view bytes) {
    if (bytes.size() != crypto_core_ed25519_BYTES) return std::unexpected("the key is not 32 bytes long");
    // libsodium has no bare point-decoding check; subtraction decodes both operands and refuses
    // exactly the encodings that are no point of the curve (is_valid_point would also refuse
    // small-order and mixed-order points, which do decode).
    const auto* point = reinterpret_cast<const unsigned char*>(bytes.data());
    unsigned char difference[crypto_core_ed25519_BYTES];
    if (crypto_core_ed25519_sub(difference, point, point) != 0)
        return std::unexpected("the bytes do not decode to a point of the curve");
    return {};
}

}  // namespace ostrel::ed25519
