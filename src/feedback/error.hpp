// FeedbackError: the feedback outbox's error. Each variant renders its own text.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

#include "gateway/errors.hpp"
#include "models/contract.hpp"
#include "sync/apply/evidence.hpp"

namespace ostrel::feedback {

struct FeedbackError {
    // "feedback gateway url is invalid: {source}"
    struct InvalidGateway {
        std::string source;  // the URL parser's reason
        friend bool operator==(const InvalidGateway&, const InvalidGateway&) = default;
    };
    // "feedback belongs to a different gateway or device"
    struct Scope {
        friend bool operator==(const Scope&, const Scope&) = default;
    };
    // "device enrolment failed: {source}"
    struct Gateway {
        gateway::GatewayError source;
        friend bool operator==(const Gateway&, const Gateway&) = default;
    };
    // "feedback storage failed: {source}"
    struct Storage {
        std::string source;  // what failed, with its path where there is one
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    // "device enrollment is required"
    struct EnrollmentRequired {
        friend bool operator==(const EnrollmentRequired&, const EnrollmentRequired&) = default;
    };

    // "installation readback failed: {source}"
    struct Readback {
        sync::apply::evidence::ReadbackError source;
        friend bool operator==(const Readback&, const Readback&) = default;
    };
    // "feedback contract violation: {source}"
    struct Contract {
        models::ContractError source;
        friend bool operator==(const Contract&, const Contract&) = default;
    };

    std::variant<InvalidGateway, Scope, Gateway, Storage, EnrollmentRequired, Readback, Contract> kind;

    std::string text() const;
    friend bool operator==(const FeedbackError&, const FeedbackError&) = default;
};

}  // namespace ostrel::feedback

template <>
struct fmt::formatter<ostrel::feedback::FeedbackError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::feedback::FeedbackError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
