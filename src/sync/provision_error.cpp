/*
 * Turns a provisioning error into one line of text by visiting its variant. The visitor has no
 * catch-all, so a new alternative will not compile until it is given wording of its own.
 */
#include "sync/provision_error.hpp"

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::sync::provision {

std::string ProvisionError::text() const {
    return std::visit(Overloaded{
                          [](const Task& e) {
                              return fmt::format("provisioning task for {} did not complete: {}", e.path, e.source);
                          },
                          [](const Elevated& e) { return fmt::format("org-plugins provisioning for {}: {}", e.path, e.source); },
                          [](const Stage& e) { return fmt::format("stage {}: {}", e.path, e.source); },
                      },
                      value);
}

}  // namespace ostrel::sync::provision
