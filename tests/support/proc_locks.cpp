/*
 * Looks in /proc/locks for an entry marked "->", a blocked waiter, on the given inode; a file that
 * cannot be opened counts as no waiter.
 */
#include "support/proc_locks.hpp"

#include <fstream>
#include <string>

namespace ostrel::testing {

bool flock_has_waiter(ino_t inode) {
    std::ifstream locks("/proc/locks");
    // The colon and the space bound the number: 12 gives ":12 ", which matches neither ":112 " nor
    // ":123 ".
    const auto suffix = ":" + std::to_string(inode) + " ";
    for (std::string line; std::getline(locks, line);) {
        if (line.find("->") != std::string::npos && line.find(suffix) != std::string::npos) return true;
    }
    return false;
}

}  // namespace ostrel::testing
