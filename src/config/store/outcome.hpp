// The two policy hives and what a guarded policy write did.
#pragma once

#include <string>
#include <string_view>
#include <variant>

namespace ostrel::config::store {

// The machine hive (HKEY_LOCAL_MACHINE) and the current user's (HKEY_CURRENT_USER).
enum class PolicyHive { Machine, User };

// "machine" / "user", as log fields show a hive.
std::string_view hive_label(PolicyHive hive);
// "the machine policy folder" / "the user policy folder": a hive as the store's error texts
// name it, since on this platform a hive is a folder of policy files, not a registry hive.
std::string_view hive_folder(PolicyHive hive);
// "Machine" / "User".
std::string_view hive_debug(PolicyHive hive);

// Values were written and read back in the hive.
struct Written {
    PolicyHive hive;
    friend bool operator==(const Written&, const Written&) = default;
};
// The hive held exactly these values already; nothing was written.
struct AlreadyVerified {
    PolicyHive hive;
    friend bool operator==(const AlreadyVerified&, const AlreadyVerified&) = default;
};
// A per-user write found the same values in the machine hive; nothing was written.
struct SatisfiedByMachine {
    friend bool operator==(const SatisfiedByMachine&, const SatisfiedByMachine&) = default;
};

using WriteOutcome = std::variant<Written, AlreadyVerified, SatisfiedByMachine>;

// "Written(Machine)", "AlreadyVerified(User)", "SatisfiedByMachine".
std::string outcome_debug(const WriteOutcome& outcome);

}  // namespace ostrel::config::store
