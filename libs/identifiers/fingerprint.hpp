// Content fingerprints and the per-conversation keys made from them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

namespace ostrel::identifiers {

using Field = std::pair<std::string_view, std::string_view>;  // (name, value)

// 64-bit FNV-1a over the fields in order, each framed as
//     name, 0x00, value length (u32 little-endian, 0xFFFFFFFF when it does not fit), value, 0xFF
// so that moving bytes between a name and its value, or between fields, changes the hash.
// The empty list gives the offset basis 0xcbf29ce484222325.
std::uint64_t fnv1a_fields(std::span<const Field> fields);

// fnv1a_fields over ("system", system) when a non-empty system text is given, then
// ("role", role) and ("content", content).
std::uint64_t conversation_fingerprint(std::optional<std::string_view> system, std::string_view role,
                                       std::string_view content);

// "ctx_" and the fingerprint as 16 lower-case hex digits.
std::string format_context_key(std::uint64_t fingerprint);

}  // namespace ostrel::identifiers
