// Small helpers for the records' to_json writers.
#pragma once

#include <optional>

#include "json/strict.hpp"

namespace ostrel::json {

// Writes `key` only when `value` holds one: absent optional values are left out.
template <class T>
void put_optional(Value& out, const char* key, const std::optional<T>& value) {
    if (value) out[key] = *value;
}

}  // namespace ostrel::json
