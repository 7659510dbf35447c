// RFC 3339 date-times: read with any offset and held in UTC, written in UTC with "Z" or "+00:00".
#pragma once

#include <chrono>
#include <expected>
#include <string>
#include <string_view>

#include "json/strict.hpp"

namespace ostrel::rfc3339 {

// Nanoseconds in 128 bits: a 64-bit count ends in 2262, and a manifest may carry any date up
// to 9999. The system clock's time points convert to it without loss.
using Duration = std::chrono::duration<__int128, std::nano>;
using Time = std::chrono::sys_time<Duration>;

// "YYYY-MM-DDTHH:MM:SS", an optional fraction of 1 to 9 digits, then "Z" or "±HH:MM" ("T" and
// "Z" in either case). A leap second (:60) is refused. The error says what is wrong, e.g.
// "invalid RFC 3339 date-time `x`".
std::expected<Time, std::string> parse(std::string_view text);

// "2026-03-01T07:30:00Z", with 3, 6 or 9 fractional digits when the time has a fraction.
std::string format(Time time);

// The same text with the offset written "+00:00" in place of "Z": "2026-03-01T07:30:00+00:00".
std::string format_numeric_offset(Time time);

// `text` from a JSON record read as a date-time; a failure is the record reader's
// "invalid value: string \"{text}\", expected an RFC 3339 date-time".
std::expected<Time, json::Error> read_json(std::string_view text);

}  // namespace ostrel::rfc3339
