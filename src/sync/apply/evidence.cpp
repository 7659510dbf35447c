#include "sync/apply/evidence.hpp"

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::sync::apply::evidence {

std::string ReadbackError::text() const {
    return std::visit(
        Overloaded{
            [](const UnsafeSkillId&) { return std::string("skill id is not a safe path segment"); },
            [](const MissingSkillFile&) { return std::string("installed skill has no SKILL.md"); },
            [](const MalformedPlan&) { return std::string("installation plan is malformed"); },
            [](const PlanMismatch&) { return std::string("installation plan does not match the manifest publication"); },
            [](const OversizedSidecar&) { return std::string("runtime sidecar is oversized"); },
            [](const Link& e) { return fmt::format("path {} is a link or reparse point", e.path); },
            [](const Differs& e) { return fmt::format("{} differs from the plan", e.path); },
            [](const WrongMode& e) { return fmt::format("{} has the wrong file mode", e.path); },
            [](const NotReadBack& e) { return fmt::format("canonical file {} was not read back", e.path); },
            [](const NoInstalledRoot&) { return std::string("no installed root to read back"); },
            [](const AcknowledgedMismatch&) {
                return std::string("receipt differs from evidence the gateway already acknowledged");
            },
        },
        value);
}

}  // namespace ostrel::sync::apply::evidence
