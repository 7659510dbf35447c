// The signed desktop policy read back from the manifest envelope the last sync kept, verified
// again under the gateway's pinned key. Apart from desktop_policy.hpp because its errors
// (InstallError) already build on that header.
#pragma once

#include <expected>
#include <optional>

#include "config/store/store.hpp"
#include "install/error.hpp"
#include "install/mdm/desktop_policy.hpp"
#include "platform/environment.hpp"

namespace ostrel::install::mdm::desktop_policy {

// The kept manifest's `desktop_policy` section. None without a kept envelope, when the
// envelope names another gateway than the configured one (both normalised), or when the
// manifest has no section. Failures: reading the envelope, Io "read signed Desktop policy"
// with the metadata folder; Config; Trust; without a pin, InvalidConfig "desktop_policy"
// "signed manifest has no gateway-bound signing key"; Manifest when the signature does not
// verify under the pin or the payload does not decode (validation included).
std::expected<std::optional<Raw>, InstallError> read_signed_policy();
// The same over the given environment and policy hives.
std::expected<std::optional<Raw>, InstallError> read_signed_policy(const platform::Environment& env,
                                                                   const ostrel::config::store::StoreLayout& layout);

}  // namespace ostrel::install::mdm::desktop_policy
