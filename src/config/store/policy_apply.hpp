// Applying a staged Claude policy: the guarded write under the Claude key, then removal of the
// values the program manages there that the staged policy no longer carries.
#pragma once

#include <expected>
#include <span>

#include "config/store/store.hpp"

namespace ostrel::config::store::policy_apply {

// The write's outcome; a stale "managedMcpServers" is deleted (and logged) when the staged
// entries do not carry it.
std::expected<WriteOutcome, StoreError> apply_policy(PolicyStore& store, PolicyHive hive,
                                                     std::span<const PolicyEntry> staged);

}  // namespace ostrel::config::store::policy_apply
