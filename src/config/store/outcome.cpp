/*
 * Maps policy hives and write outcomes to fixed words for logs, error texts and receipts.
 */
#include "config/store/outcome.hpp"

#include <fmt/format.h>

namespace ostrel::config::store {

std::string_view hive_label(PolicyHive hive) { return hive == PolicyHive::Machine ? "machine" : "user"; }

std::string_view hive_folder(PolicyHive hive) {
    return hive == PolicyHive::Machine ? "the machine policy folder" : "the user policy folder";
}

std::string_view hive_debug(PolicyHive hive) { return hive == PolicyHive::Machine ? "Machine" : "User"; }

// The last return has no test of its own: whatever is neither Written nor AlreadyVerified prints
// as SatisfiedByMachine, so a new alternative needs its own branch above it.
std::string outcome_debug(const WriteOutcome& outcome) {
    if (const auto* w = std::get_if<Written>(&outcome)) return fmt::format("Written({})", hive_debug(w->hive));
    if (const auto* a = std::get_if<AlreadyVerified>(&outcome))
        return fmt::format("AlreadyVerified({})", hive_debug(a->hive));
    return "SatisfiedByMachine";
}

}  // namespace ostrel::config::store
