// The rights of this process, in the terms of a Windows token's elevation type: root runs
// with a full administrator token; a user of an administrators' group (the groups whose
// members may approve a pkexec prompt) runs a limited token with elevation at hand; anyone
// else has no split at all.
#pragma once

#include <sys/types.h>

#include <expected>
#include <span>
#include <string>

#include "io/error.hpp"

namespace ostrel::platform {

enum class ElevationType { Default, Full, Limited };

// The groups whose members administer the machine: "sudo", "wheel", "admin".
ElevationType elevation_type_of(uid_t effective_uid, std::span<const std::string> group_names);

// This process's: its effective uid and the names of its groups (effective and supplementary).
std::expected<ElevationType, io::Error> elevation_type();

}  // namespace ostrel::platform
