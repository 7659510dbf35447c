// Closed enumerations written as texts: the value at index i is the i-th text.
#pragma once

#include <array>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::models::detail {

template <class E, std::size_t N>
std::string_view enum_text(E value, const std::array<std::string_view, N>& texts) {
    return texts[static_cast<std::size_t>(value)];
}

// The value whose text equals `text` exactly.
template <class E, std::size_t N>
std::optional<E> enum_from_text(std::string_view text, const std::array<std::string_view, N>& texts) {
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return static_cast<E>(i);
    return std::nullopt;
}

// Reads an enumeration value (a string, or an object with the one key and null:
// json::variant_name) as one of `texts`; any other value fails with the reader's type or
// unknown-variant error.
template <class E, std::size_t N>
std::expected<E, json::Error> read_enum_text(const json::Value& v, const std::array<std::string_view, N>& texts) {
    const auto s = TRY(json::variant_name(v));
    if (auto value = enum_from_text<E>(s, texts)) return *value;
    return std::unexpected(json::unknown_variant(s, texts));
}

}  // namespace ostrel::models::detail
