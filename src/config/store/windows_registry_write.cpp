/*
 * Writes and deletes policy values so that success means the store was read back and agreed. A
 * user write looks at the machine key first, compares before writing, writes only on a difference,
 * reads again, and looks at the machine key once more. A delete reads the same names back
 * afterwards. Everything goes through the PolicyStore passed in, and no state is kept between
 * calls.
 */
#include "config/store/windows_registry_write.hpp"

#include <optional>
#include <vector>

#include "json/try.hpp"

namespace ostrel::config::store::windows_registry_write {

namespace {

std::vector<std::string> names_of(std::span<const PolicyEntry> entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    return names;
}

// The entries whose value `held` lacks or holds differently, in entry order.
std::vector<std::string> differing(std::span<const PolicyEntry> entries, const ValueMap& held) {
    std::vector<std::string> out;
    for (const auto& e : entries) {
        // An entry whose value is not text counts as differing whatever the hive holds, because
        // the held values are compared as text.
        const auto* text = std::get_if<std::string>(&e.value);
        const auto it = held.find(e.name);
        if (!text || it == held.end() || it->second != *text) out.push_back(e.name);
    }
    return out;
}

// The differing names against the machine hive's key, or none when that key does not exist.
std::expected<std::optional<std::vector<std::string>>, StoreError> against_machine(const PolicyStore& store,
                                                                                   PolicyKey key,
                                                                                   std::span<const PolicyEntry> entries,
                                                                                   std::span<const std::string> names) {
    // None and an empty list mean different things to the caller: no machine key at all, or a
    // machine key that already holds every entry.
    if (!TRY(store.open_host_key(PolicyHive::Machine, key))) return std::nullopt;
    return differing(entries, TRY(store.read_values(PolicyHive::Machine, key, names)));
}

StoreError conflict(const PolicyStore& store, PolicyKey key, std::vector<std::string> names) {
    return StoreError{StoreError::HiveConflict{store.key_path(key), std::move(names)}};
}

}  // namespace

std::expected<WriteOutcome, StoreError> write_policy_values(PolicyStore& store, PolicyHive hive, PolicyKey key,
                                                            std::span<const PolicyEntry> entries) {
    const auto names = names_of(entries);
    const bool user = hive == PolicyHive::User;
    if (user) {
        if (auto machine = TRY(against_machine(store, key, entries, names))) {
            // The machine key exists and agrees, so the user hive is left untouched.
            if (machine->empty()) return SatisfiedByMachine{};
            return std::unexpected(conflict(store, key, std::move(*machine)));
        }
    }

    WriteOutcome outcome = AlreadyVerified{hive};
    // Comparing first avoids a needless write and lets the caller tell AlreadyVerified from
    // Written.
    if (!differing(entries, TRY(store.read_values(hive, key, names))).empty()) {
        TRY(store.write_values(hive, key, entries));
        // The hive is read again because a write that reported success is not taken as proof of
        // what is stored.
        const auto after = differing(entries, TRY(store.read_values(hive, key, names)));
        if (!after.empty())
            return std::unexpected(StoreError{StoreError::VerifyMismatch{hive, store.key_path(key), after.front()}});
        outcome = Written{hive};
    }

    if (user) {
        // A machine key may have appeared during the write. One with the same values is accepted
        // and the outcome stands; otherwise the conflict is reported although the user values are
        // already written.
        if (auto machine = TRY(against_machine(store, key, entries, names)); machine && !machine->empty())
            return std::unexpected(conflict(store, key, std::move(*machine)));
    }
    return outcome;
}

std::expected<std::size_t, StoreError> delete_policy_values(PolicyStore& store, PolicyHive hive, PolicyKey key,
                                                            std::span<const std::string> names) {
    const auto removed = TRY(store.delete_values(hive, key, names));
    // Success rests on this second read, not on the count: one name still present fails the call.
    const auto left = TRY(store.read_values(hive, key, names));
    if (!left.empty())
        return std::unexpected(StoreError{StoreError::VerifyMismatch{hive, store.key_path(key), left.begin()->first}});
    return removed;
}

}  // namespace ostrel::config::store::windows_registry_write
