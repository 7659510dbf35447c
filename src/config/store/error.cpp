/*
 * Turns each store failure into its display text, with one overload per variant alternative chosen
 * by std::visit. Partial is the recursive case: it prints its receipts and then calls text() on
 * the failure it wraps, so its source pointer must not be null.
 */
#include "config/store/error.hpp"

#include <fmt/format.h>

namespace ostrel::config::store {

namespace {

// A write refused on the first entry has no receipts and reads "policy partially applied ([]);
// administrator rights required to write ..."; otherwise the receipts appear in write order,
// separated by commas.
std::string store_error_text(const StoreError::Partial& e) {
    std::vector<std::string> receipts;
    for (const auto& r : e.completed) receipts.push_back(install::receipt_debug(r));
    return fmt::format("policy partially applied ([{}]); {}", fmt::join(receipts, ", "), e.source->text());
}
std::string store_error_text(const StoreError::Unsupported& e) { return fmt::format("config store: {}", e.text); }
std::string store_error_text(const StoreError::NoUserPolicyPath&) {
    return "config store: no per-user policy path for the current user";
}
std::string store_error_text(const StoreError::InvalidValue& e) {
    return fmt::format("config store: {} is not {}", e.location, e.expected);
}
std::string store_error_text(const StoreError::Win32& e) {
    return fmt::format("config store: {}({}) failed with status {}", e.call, e.target, e.status);
}
// Prints only the context, so whoever builds an Io error must put the system's message into it, as
// write_error in the store does; source stays available to callers through as().
std::string store_error_text(const StoreError::Io& e) { return fmt::format("config store: {}", e.context); }
std::string store_error_text(const StoreError::Decode& e) { return fmt::format("config store: {}", e.context); }
std::string store_error_text(const StoreError::AccessDenied& e) {
    return fmt::format("administrator rights required to write {} under {}", e.subkey, hive_folder(e.hive));
}
std::string store_error_text(const StoreError::HiveConflict& e) {
    return fmt::format(
        "{} in the machine policy folder already holds different values for {} — Claude ignores the user policy "
        "folder while that machine policy exists; remove it or re-run `install --apply` as root (sudo or pkexec)",
        e.subkey, fmt::join(e.differing, ", "));
}
std::string store_error_text(const StoreError::VerifyMismatch& e) {
    return fmt::format("{} under {} in {} did not read back with the value just written", e.name, e.subkey,
                       hive_folder(e.hive));
}

}  // namespace

std::string StoreError::text() const {
    return std::visit([](const auto& e) { return store_error_text(e); }, value);
}

}  // namespace ostrel::config::store
