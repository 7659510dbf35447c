// The errors of installation evidence: what reading an installed skill back against its
// installation plan can find, the contract violations of the evidence records, and the
// refusal to overwrite a value the program does not own.
#pragma once

#include <string>
#include <variant>

#include "models/contract.hpp"
#include "sync/apply_error.hpp"

namespace ostrel::sync::apply::evidence {

struct ReadbackError {
    // "skill id is not a safe path segment"
    struct UnsafeSkillId {
        friend bool operator==(const UnsafeSkillId&, const UnsafeSkillId&) = default;
    };
    // "installed skill has no SKILL.md"
    struct MissingSkillFile {
        friend bool operator==(const MissingSkillFile&, const MissingSkillFile&) = default;
    };
    // "installation plan is malformed"
    struct MalformedPlan {
        friend bool operator==(const MalformedPlan&, const MalformedPlan&) = default;
    };
    // "installation plan does not match the manifest publication"
    struct PlanMismatch {
        friend bool operator==(const PlanMismatch&, const PlanMismatch&) = default;
    };
    // "runtime sidecar is oversized"
    struct OversizedSidecar {
        friend bool operator==(const OversizedSidecar&, const OversizedSidecar&) = default;
    };
    // "path {} is a link or reparse point"
    struct Link {
        std::string path;
        friend bool operator==(const Link&, const Link&) = default;
    };
    // "{} differs from the plan"
    struct Differs {
        std::string path;
        friend bool operator==(const Differs&, const Differs&) = default;
    };
    // "{} has the wrong file mode"
    struct WrongMode {
        std::string path;
        friend bool operator==(const WrongMode&, const WrongMode&) = default;
    };
    // "canonical file {} was not read back"
    struct NotReadBack {
        std::string path;
        friend bool operator==(const NotReadBack&, const NotReadBack&) = default;
    };
    // "no installed root to read back"
    struct NoInstalledRoot {
        friend bool operator==(const NoInstalledRoot&, const NoInstalledRoot&) = default;
    };
    // "receipt differs from evidence the gateway already acknowledged"
    struct AcknowledgedMismatch {
        friend bool operator==(const AcknowledgedMismatch&, const AcknowledgedMismatch&) = default;
    };

    std::variant<UnsafeSkillId, MissingSkillFile, MalformedPlan, PlanMismatch, OversizedSidecar, Link, Differs,
                 WrongMode, NotReadBack, NoInstalledRoot, AcknowledgedMismatch>
        value;

    std::string text() const;
    friend bool operator==(const ReadbackError&, const ReadbackError&) = default;
};

using models::ContractError;

// "{file}: `{key}` is {actual}, expected {expected}; not rewriting a foreign value"
using ForeignValue = ApplyError::ForeignShape;

}  // namespace ostrel::sync::apply::evidence
