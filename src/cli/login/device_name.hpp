// The name this device goes by when nobody gave one: the machine's host name.
#pragma once

#include <optional>
#include <string>

namespace ostrel::cli::login {

// The host name (invalid UTF-8 replaced, white space trimmed); none when it cannot be read
// or is empty.
std::optional<std::string> default_device_name();

}  // namespace ostrel::cli::login
