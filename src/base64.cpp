#include "base64.hpp"

#include <sodium.h>

#include <fmt/format.h>

namespace ostrel::base64 {

namespace {

bool in_alphabet(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
}

}  // namespace

std::expected<std::string, std::string> decode_standard(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (in_alphabet(c) || c == '=') continue;
        if (c > 0x20 && c < 0x7f) return std::unexpected(fmt::format("invalid character `{}` at offset {}", c, i));
        return std::unexpected(
            fmt::format("invalid byte 0x{:02x} at offset {}", static_cast<unsigned char>(c), i));
    }
    if (text.size() % 4 != 0)
        return std::unexpected(fmt::format(
            "invalid length {}, expected a multiple of 4 characters with \"=\" padding", text.size()));
    const auto padding = text.find('=');
    if (padding != std::string_view::npos &&
        (padding + 2 < text.size() || text.find_first_not_of('=', padding) != std::string_view::npos))
        return std::unexpected("invalid padding");

    // What is left for libsodium to refuse is a last symbol with bits set beyond the data.
    std::string bytes(text.size() / 4 * 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(bytes.data()), bytes.size(), text.data(), text.size(),
                          nullptr, &length, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0) {
        const auto last = text.find_last_not_of('=');
        return std::unexpected(
            fmt::format("invalid last symbol `{}` at offset {}: its unused bits must be zero", text[last], last));
    }
    bytes.resize(length);
    return bytes;
}

}  // namespace ostrel::base64
