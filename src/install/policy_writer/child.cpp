#include "install/policy_writer/child.hpp"

#include <fmt/format.h>

#include "config/store/policy_apply.hpp"
#include "config/store/windows_registry_write.hpp"

namespace ostrel::install::policy_writer::child {

namespace store = config::store;

namespace {

store::PolicyHive hive_for(bool machine) { return machine ? store::PolicyHive::Machine : store::PolicyHive::User; }

}  // namespace

std::expected<PolicyReceipt, store::StoreError> apply_policy_list(store::PolicyStore& policies,
                                                                  store::PolicyHive hive,
                                                                  std::span<const store::PolicyEntry> entries) {
    auto outcome = store::policy_apply::apply_policy(policies, hive, entries);
    if (!outcome) return std::unexpected(std::move(outcome.error()));
    std::vector<std::string> names;
    for (const auto& entry : entries) names.push_back(entry.name);
    return PolicyReceipt{*outcome, std::move(names),
                         fmt::format("{}\\{}", store::hive_label(hive), policies.key_path(store::PolicyKey::Claude))};
}

std::expected<PolicyReceipt, store::StoreError> apply_registry_policy(
    store::PolicyStore& policies, bool machine, std::span<const std::pair<std::string, std::string>> values) {
    std::vector<store::PolicyEntry> entries;
    for (const auto& [name, value] : values) entries.push_back(store::PolicyEntry{name, value});
    return apply_policy_list(policies, hive_for(machine), entries);
}

std::expected<void, store::StoreError> clear_registry_policy(store::PolicyStore& policies, bool machine,
                                                             std::span<const std::string> names) {
    auto deleted = store::windows_registry_write::delete_policy_values(policies, hive_for(machine),
                                                                       store::PolicyKey::Claude, names);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

}  // namespace ostrel::install::policy_writer::child
