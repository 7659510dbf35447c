// Whether a record's host list applies to one host.
#pragma once

#include <span>
#include <string>

#include "models/host.hpp"

namespace ostrel::ids {

// True when `hosts` is empty or holds the kind's id exactly; no family matching
// ("opencode" does not target OpenCodeCli).
bool targets_host(std::span<const std::string> hosts, models::HostKind kind);

}  // namespace ostrel::ids
