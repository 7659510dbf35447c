// The progress of a sync attempt, as the attempt posts it to whoever listens (the GUI).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace ostrel::sync {

struct SyncProgress {
    std::string_view phase;  // "manifest", "hosts" or "plugins"
    std::string item;
    std::uint64_t current = 0;
    std::uint64_t total = 0;

    friend bool operator==(const SyncProgress&, const SyncProgress&) = default;
};

}  // namespace ostrel::sync
