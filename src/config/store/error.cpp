#include "config/store/error.hpp"

#include <fmt/format.h>

namespace ostrel::config::store {

namespace {

using E = StoreError;

std::string show(const E::Partial& e) {
    std::vector<std::string> receipts;
    for (const auto& r : e.completed) receipts.push_back(install::receipt_debug(r));
    return fmt::format("policy partially applied ([{}]); {}", fmt::join(receipts, ", "), e.source->text());
}
std::string show(const E::Unsupported& e) { return fmt::format("config store: {}", e.text); }
std::string show(const E::NoUserPolicyPath&) { return "config store: no per-user policy path for the current user"; }
std::string show(const E::InvalidValue& e) { return fmt::format("config store: {} is not {}", e.location, e.expected); }
std::string show(const E::Win32& e) {
    return fmt::format("config store: {}({}) failed with status {}", e.call, e.target, e.status);
}
std::string show(const E::Io& e) { return fmt::format("config store: {}", e.context); }
std::string show(const E::Decode& e) { return fmt::format("config store: {}", e.context); }
std::string show(const E::AccessDenied& e) {
    return fmt::format("administrator rights required to write {} under {}", e.subkey, hive_folder(e.hive));
}
std::string show(const E::HiveConflict& e) {
    return fmt::format(
        "{} in the machine policy folder already holds different values for {} — Claude ignores the user policy "
        "folder while that machine policy exists; remove it or re-run `install --apply` as root (sudo or pkexec)",
        e.subkey, fmt::join(e.differing, ", "));
}
std::string show(const E::VerifyMismatch& e) {
    return fmt::format("{} under {} in {} did not read back with the value just written", e.name, e.subkey,
                       hive_folder(e.hive));
}

}  // namespace

std::string StoreError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

}  // namespace ostrel::config::store
