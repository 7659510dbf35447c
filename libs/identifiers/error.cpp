/*
 * Reads an IdError by the alternative its variant holds.
 */
#include "identifiers/error.hpp"

namespace ostrel::identifiers {

std::string_view IdError::id_type() const {
    return std::visit([](const auto& e) { return e.id_type; }, kind);
}

std::string IdError::text() const {
    if (const auto* e = std::get_if<Empty>(&kind)) return fmt::format("{} cannot be empty", e->id_type);
    if (const auto* e = std::get_if<Invalid>(&kind)) return fmt::format("{}: {}", e->id_type, e->message);
    // Only Uuid and Json reach this line, and source() has a value for exactly those two, so it
    // can be dereferenced; a new alternative would need its own case.
    return fmt::format("{}: {}", id_type(), *source());
}

std::optional<std::string> IdError::source() const {
    if (const auto* e = std::get_if<Uuid>(&kind)) return e->source.text();
    if (const auto* e = std::get_if<Json>(&kind)) return e->source.text();
    return std::nullopt;
}

}  // namespace ostrel::identifiers
