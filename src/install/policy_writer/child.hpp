// The policy store operations the elevated side runs: thin wrappers that turn a guarded write
// into its receipt.
#pragma once

#include <expected>
#include <span>
#include <string>
#include <utility>

#include "config/store/store.hpp"
#include "install/policy_receipt.hpp"

namespace ostrel::install::policy_writer::child {

// Writes the values under the Claude key of the machine hive (`machine`) or the user's, and
// removes the managed values the new policy no longer holds. The receipt's location reads
// "HKLM\SOFTWARE\Policies\Claude".
std::expected<PolicyReceipt, config::store::StoreError> apply_registry_policy(
    config::store::PolicyStore& store, bool machine, std::span<const std::pair<std::string, std::string>> values);

// Deletes the named values from the same key and checks they are gone.
std::expected<void, config::store::StoreError> clear_registry_policy(config::store::PolicyStore& store, bool machine,
                                                                     std::span<const std::string> names);

// As apply_registry_policy, for entries already in store form and an explicit hive.
std::expected<PolicyReceipt, config::store::StoreError> apply_policy_list(
    config::store::PolicyStore& store, config::store::PolicyHive hive,
    std::span<const config::store::PolicyEntry> entries);

}  // namespace ostrel::install::policy_writer::child
