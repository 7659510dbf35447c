// FeedbackError: the feedback outbox's error. Each variant renders its own text.
#pragma once

#include <string>
#include <variant>

#include <fmt/format.h>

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

    std::variant<InvalidGateway, Scope> kind;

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
