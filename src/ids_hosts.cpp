/*
 * Looks up a host kind's id in a record's host list.
 */
#include "ids_hosts.hpp"

#include <algorithm>

namespace ostrel::ids {

bool targets_host(std::span<const std::string> hosts, models::HostKind kind) {
    return hosts.empty() || std::ranges::find(hosts, models::host_kind::id(kind)) != hosts.end();
}

}  // namespace ostrel::ids
