// Strict decoding of standard Base64 (alphabet A-Z a-z 0-9 + /, "=" padding required).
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

}  // namespace ostrel::base64
