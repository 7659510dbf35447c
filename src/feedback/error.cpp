#include "feedback/error.hpp"

#include "overloaded.hpp"

namespace ostrel::feedback {

std::string FeedbackError::text() const {
    return std::visit(
        Overloaded{
            [](const InvalidGateway& e) { return "feedback gateway url is invalid: " + e.source; },
            [](const Scope&) { return std::string("feedback belongs to a different gateway or device"); },
            [](const Gateway& e) { return "device enrolment failed: " + e.source.text(); },
            [](const Storage& e) { return "feedback storage failed: " + e.source; },
            [](const EnrollmentRequired&) { return std::string("device enrollment is required"); },
            [](const Readback& e) { return "installation readback failed: " + e.source.text(); },
            [](const Contract& e) { return "feedback contract violation: " + std::string(models::text(e.source)); },
        },
        kind);
}

}  // namespace ostrel::feedback
