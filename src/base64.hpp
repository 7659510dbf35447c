// Base64 encoding and strict decoding: standard (alphabet A-Z a-z 0-9 + /, "=" padding required)
// and URL-safe without padding (A-Z a-z 0-9 - _, RFC 4648 section 5, as JWT parts are written).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrel::base64 {

// The bytes of canonical standard Base64 text, or why it is not:
//   "invalid character `-` at offset 3" (a byte outside the alphabet; "invalid byte 0x0a at
//   offset 3" when it is not printable), "invalid length 43, expected a multiple of 4
//   characters with \"=\" padding", "invalid padding", "invalid last symbol `B` at offset 1:
//   its unused bits must be zero".
std::expected<std::string, std::string> decode_standard(std::string_view text);

// The bytes of canonical URL-safe Base64 text without padding, or why it is not: the same
// character and last-symbol texts as above ("=" is refused as a character), and
// "invalid length 5: no unpadded Base64 text has this length".
std::expected<std::string, std::string> decode_url_safe_unpadded(std::string_view text);

// Standard Base64 text of the bytes, with padding.
std::string encode_standard(std::string_view bytes);

// URL-safe Base64 text of the bytes, without padding (32 bytes give 43 characters).
std::string encode_url_safe_unpadded(std::string_view bytes);

}  // namespace ostrel::base64
