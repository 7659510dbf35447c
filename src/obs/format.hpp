// The two line formats of the log and the time stamps used across the program.
//
// Text:  2026-12-15T06:25:00.123Z [quenlo-ostrel] INFO message name=value name=value
// JSON:  {"timestamp":"2026-12-15T06:25:00.123456Z","level":"INFO","message":"message",
//         "name":"value",...,"target":"nimbrel_ostrel::x"[,"span":{...},"spans":[...]]}
//
// A text line drops one outer pair of double quotes from a message of two or more
// characters; JSON lines keep the message as it is and write numbers and booleans as such.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "obs/event.hpp"

namespace ostrel::obs {

enum class LineFormat { Text, Json };

// JSON when `value` is "json" in any ASCII case; text for anything else, unset included.
LineFormat line_format(std::optional<std::string_view> value);

// One line for `event` at time `now`, with its line end.
std::string format_line(LineFormat format, const Event& event, std::string_view app_slug,
                        std::chrono::system_clock::time_point now);

// `time` (UTC, whole seconds) formatted with a strftime pattern, e.g. "%Y%m%dT%H%M%SZ".
std::string format_timestamp(std::chrono::system_clock::time_point time, std::string_view pattern);

// The fixed-width stamps below write into `out` without allocating or locking, so the crash
// path may use them inside a signal handler.

// RFC 3339 in UTC with 3 or 6 fractional digits and "Z": 24 or 27 characters.
inline constexpr std::size_t rfc3339_length(int digits) { return digits == 6 ? 27 : 24; }
void put_rfc3339(char* out, std::chrono::system_clock::time_point time, int digits);

// "%Y%m%dT%H%M%SZ": 16 characters.
inline constexpr std::size_t kStampLength = 16;
void put_stamp(char* out, std::chrono::system_clock::time_point time);

}  // namespace ostrel::obs
