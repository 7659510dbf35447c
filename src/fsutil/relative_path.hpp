// The confined-relative-path check for paths from outside (manifest and plugin file paths):
// 1 to 4096 bytes; no "\", ":" or NUL; no empty, "." or ".." segment between "/".
// Fails with ContractError::InvalidPath ("Invalid relative path").
#pragma once

#include "models/contract.hpp"

namespace ostrel::fsutil {

// Shared with the gateway path builders of the models library, which cannot reach src/.
using models::contract::check_relative_path;

}  // namespace ostrel::fsutil
