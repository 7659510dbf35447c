// Ed25519 public keys as the program receives them (pins, the gateway's signing key).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace ostrel::ed25519 {

// Whether 32 bytes decode to a point of the curve. Small-order and mixed-order points do
// decode and pass here; verification refuses them later. Failure text:
// "the bytes do not decode to a point of the curve".
std::expected<void, std::string> check_point(std::string_view bytes);

}  // namespace ostrel::ed25519
