// Guarded policy writes and deletes on top of a PolicyStore.
//
// A per-user write never lands beside a machine policy: Claude reads only the machine hive
// while its key exists there, so when the machine key exists the write is either already
// satisfied by it or refused as a conflict naming the values that differ.
#pragma once

#include <cstddef>
#include <expected>
#include <span>
#include <string>

#include "config/store/store.hpp"

namespace ostrel::config::store::windows_registry_write {

// SatisfiedByMachine or HiveConflict for a user write beside a machine key; AlreadyVerified
// when the hive holds exactly these values (nothing written); else Written, every value read
// back (the first that differs is VerifyMismatch). A user write re-checks the machine key after.
std::expected<WriteOutcome, StoreError> write_policy_values(PolicyStore& store, PolicyHive hive, PolicyKey key,
                                                            std::span<const PolicyEntry> entries);

// Deletes the values and makes sure every name is gone; the number deleted.
std::expected<std::size_t, StoreError> delete_policy_values(PolicyStore& store, PolicyHive hive, PolicyKey key,
                                                            std::span<const std::string> names);

}  // namespace ostrel::config::store::windows_registry_write
