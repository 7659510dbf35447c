// Editing JSON objects that belong to a host app's file, so that a rewrite moves as little as
// possible: a new key goes at the end, a changed key keeps its place (plain assignment on an
// ordered value does both), and a removed key's place is taken by the object's last key.
#pragma once

#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::json {

// The member `key` of `object`; null when it is absent or `object` is not an object.
const Value* member(const Value& object, std::string_view key);

// Removes `key` from `object`, moving the object's last key into its place; false when the
// key was not there or `object` is not an object.
bool remove_key(Value& object, std::string_view key);

// Equal in content: the same values, objects compared without regard to key order.
bool same_content(const Value& a, const Value& b);

// The text a host file is written with: two-space indent and one line end. Throws
// nlohmann's type_error when a string is not valid UTF-8.
std::string host_file_text(const Value& value);

// The text of a host file that held `original` after its content became `value`, changing no
// more than differs: a member or element equal in content keeps its exact text (spacing, the
// spelling of numbers), kept keys stay in their original order with new ones after them,
// printed in the indentation of their neighbours, and what surrounds the root (a byte-order
// mark, the final line end) stays. Blank original text, or text that is no JSON value, gives
// `fresh`. Throws nlohmann's type_error when a new string is not valid UTF-8.
std::string host_file_edit(std::string_view original, const Value& value, std::string_view fresh);

}  // namespace ostrel::json
