// IdError: the one error of every identifier type. `id_type` is the type's name as written
// in code ("PluginId"); it always refers to a string with static storage.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "identifiers/uuid.hpp"
#include "json/strict.hpp"

namespace ostrel::identifiers {

struct IdError {
    // "{id_type} cannot be empty"
    struct Empty {
        std::string_view id_type;
        friend bool operator==(const Empty&, const Empty&) = default;
    };
    // "{id_type}: {message}"
    struct Invalid {
        std::string_view id_type;
        std::string message;
        friend bool operator==(const Invalid&, const Invalid&) = default;
    };
    // "{id_type}: {source.text()}"
    struct Uuid {
        std::string_view id_type;
        UuidError source;
        friend bool operator==(const Uuid&, const Uuid&) = default;
    };
    // "{id_type}: {source.text()}"
    struct Json {
        std::string_view id_type;
        json::Error source;
        friend bool operator==(const Json&, const Json&) = default;
    };

    std::variant<Empty, Invalid, Uuid, Json> kind;

    std::string_view id_type() const;
    std::string text() const;
    // The parser's message behind a Uuid or Json error; nothing for Empty and Invalid.
    std::optional<std::string> source() const;

    friend bool operator==(const IdError&, const IdError&) = default;
};

}  // namespace ostrel::identifiers

template <>
struct fmt::formatter<ostrel::identifiers::IdError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::identifiers::IdError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
