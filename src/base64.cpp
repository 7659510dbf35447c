/*
 * Converts between bytes and Base64 text, leaving the conversion itself to libsodium and adding
 * error texts that say what is wrong and where. Both decoders check characters, then length, then
 * (padded form only) padding, and stop at the first failure. `sodium_decode` relies on those
 * checks to explain a refusal by libsodium.
 */
#include "base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace ostrel::base64 {

namespace {

bool alphanumeric(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

bool in_alphabet(char c) { return alphanumeric(c) || c == '+' || c == '/'; }

bool in_url_safe_alphabet(char c) { return alphanumeric(c) || c == '-' || c == '_'; }

std::string character_error(char c, std::size_t offset) {
    if (c > 0x20 && c < 0x7f) return fmt::format("invalid character `{}` at offset {}", c, offset);
    // The cast keeps a byte above 0x7f from being formatted as a negative number where char is
    // signed. A space also ends up here, as 0x20.
    return fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), offset);
}

// libsodium's decoding of text already checked for its alphabet and length; what is left for
// it to refuse is a last symbol with bits set beyond the data.
std::expected<std::string, std::string> sodium_decode(std::string_view text, int variant) {
    // Large enough for both variants: 43 unpadded characters give 43 / 4 * 3 + 2 = 32, exactly the
    // bytes they hold.
    std::string bytes(text.size() / 4 * 3 + 2, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, variant) != 0) {
        // This search finds a symbol, since empty text decodes without error and `decode_standard`
        // has already refused text made of padding alone.
        const auto last = text.find_last_not_of('=');
        return std::unexpected(
            fmt::format("invalid last symbol `{}` at offset {}: its unused bits must be zero", text[last], last));
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace

std::expected<std::string, std::string> decode_standard(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (!in_alphabet(c) && c != '=') return std::unexpected(character_error(c, i));
    }
    if (text.size() % 4 != 0)
        return std::unexpected(fmt::format(
            "invalid length {}, expected a multiple of 4 characters with \"=\" padding", text.size()));
    const auto padding = text.find('=');
    // At most two `=` may end the text: `QQ==` passes because 2 + 2 < 4 is false, `Q===` fails
    // because 1 + 2 < 4. The second search refuses `QQ=Q`, where data follows padding.
    if (padding != std::string_view::npos &&
        (padding + 2 < text.size() || text.find_first_not_of('=', padding) != std::string_view::npos))
        return std::unexpected("invalid padding");
    return sodium_decode(text, sodium_base64_VARIANT_ORIGINAL);
}

std::expected<std::string, std::string> decode_url_safe_unpadded(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (!in_url_safe_alphabet(text[i])) return std::unexpected(character_error(text[i], i));
    }
    // One leftover character carries 6 bits, too few for a byte.
    if (text.size() % 4 == 1)
        return std::unexpected(
            fmt::format("invalid length {}: no unpadded Base64 text has this length", text.size()));
    return sodium_decode(text, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

namespace {

std::string sodium_encode(std::string_view bytes, int variant) {
    // sodium_bin2base64 writes a terminating NUL after the text.
    std::string out(sodium_base64_encoded_len(bytes.size(), variant), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      variant);
    // The computed length counts the NUL, so it is at least 1 even for empty input.
    out.resize(out.size() - 1);
    return out;
}

}  // namespace

std::string encode_standard(std::string_view bytes) { return sodium_encode(bytes, sodium_base64_VARIANT_ORIGINAL); }

std::string encode_url_safe_unpadded(std::string_view bytes) {
    return sodium_encode(bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

}  // namespace ostrel::base64
