// Whole unsigned decimal numbers from text, failing with the standard number parser's texts
// so the messages that quote them read the same whichever command prints them.
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <string>
#include <string_view>

namespace ostrel {

// Digits only, at most `max`: "cannot parse integer from empty string", "invalid digit found
// in string" or "number too large to fit in target type" otherwise.
std::expected<std::uint64_t, std::string> parse_unsigned(std::string_view text,
                                                         std::uint64_t max = std::numeric_limits<std::uint64_t>::max());

}  // namespace ostrel
