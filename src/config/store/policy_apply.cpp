/*
 * Writes the staged policy first and only then removes managed values it no longer carries. A
 * failed write returns early and leaves the old values in place, while a failed removal is
 * returned as the error although the write has succeeded.
 */
#include "config/store/policy_apply.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "config/store/windows_registry_write.hpp"
#include "json/try.hpp"
#include "obs/event.hpp"

namespace ostrel::config::store::policy_apply {

namespace {
// The values a previous policy may have written that a newer one can withhold.
constexpr std::array<std::string_view, 1> kWithholdable{"managedMcpServers"};
}  // namespace

std::expected<WriteOutcome, StoreError> apply_policy(PolicyStore& store, PolicyHive hive,
                                                     std::span<const PolicyEntry> staged) {
    const auto outcome = TRY(windows_registry_write::write_policy_values(store, hive, PolicyKey::Claude, staged));
    std::vector<std::string> stale;
    for (auto name : kWithholdable)
        if (std::none_of(staged.begin(), staged.end(), [&](const PolicyEntry& e) { return e.name == name; }))
            stale.emplace_back(name);
    // Staging only "inferenceProvider" makes "managedMcpServers" stale; the log line appears only
    // if something was really deleted. The returned outcome describes the write alone, so it can
    // be AlreadyVerified even when a value was removed here.
    if (!stale.empty() && TRY(windows_registry_write::delete_policy_values(store, hive, PolicyKey::Claude, stale)) > 0)
        LOG_INFO("nimbrel_ostrel::config::store::policy_apply",
                 "stale policy values the current policy withholds were removed", {"hive", hive_label(hive)},
                 {"keys", fmt::format("{}", fmt::join(stale, ", "))});
    return outcome;
}

}  // namespace ostrel::config::store::policy_apply
