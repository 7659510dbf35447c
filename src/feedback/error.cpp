#include "feedback/error.hpp"

namespace ostrel::feedback {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

}  // namespace

std::string FeedbackError::text() const {
    return std::visit(
        Overloaded{
            [](const InvalidGateway& e) { return "feedback gateway url is invalid: " + e.source; },
            [](const Scope&) { return std::string("feedback belongs to a different gateway or device"); },
            [](const Gateway& e) { return "device enrolment failed: " + e.source.text(); },
            [](const Storage& e) { return "feedback storage failed: " + e.source; },
            [](const EnrollmentRequired&) { return std::string("device enrollment is required"); },
        },
        kind);
}

}  // namespace ostrel::feedback
