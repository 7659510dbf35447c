// The platform a command-line word names, for the MDM text and the schedule template.
#pragma once

#include <optional>
#include <string_view>

#include "install/outcome.hpp"

namespace ostrel::install {

// ASCII case ignored and nothing trimmed: "macos", "darwin", "mac", "windows", "win", "linux";
// none for any other word.
std::optional<Platform> parse_platform(std::string_view word);

}  // namespace ostrel::install
