#include "feedback/error.hpp"

namespace ostrel::feedback {

std::string FeedbackError::text() const {
    if (const auto* invalid = std::get_if<InvalidGateway>(&kind)) return "feedback gateway url is invalid: " + invalid->source;
    return "feedback belongs to a different gateway or device";
}

}  // namespace ostrel::feedback
