/*
 * Turns date-time text into a UTC nanosecond count and back. Parsing checks the fixed-width date
 * and time first, then walks the optional fraction and the offset, and refuses text left over
 * after them. Both writers share one formatter and differ only in the suffix they pass. The JSON
 * reader reuses the parser but replaces its message with the record reader's own.
 */
#include "rfc3339.hpp"

#include <date/date.h>
#include <fmt/format.h>

#include <cstdint>
#include <optional>

namespace ostrel::rfc3339 {

namespace {

// `count` decimal digits at `at`, as a number.
std::optional<int> digits(std::string_view text, std::size_t at, std::size_t count) {
    // The check covers the whole field, so short text yields none instead of a read past the end.
    if (at + count > text.size()) return std::nullopt;
    int value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9') return std::nullopt;
        value = value * 10 + (text[i] - '0');
    }
    return value;
}

bool is(std::string_view text, std::size_t at, char lower) {
    return at < text.size() && (text[at] == lower || text[at] == lower - ('a' - 'A'));
}

}  // namespace

std::expected<Time, std::string> parse(std::string_view text) {
    const auto invalid = [&] { return std::unexpected(fmt::format("invalid RFC 3339 date-time `{}`", text)); };
    const auto year = digits(text, 0, 4), month = digits(text, 5, 2), day = digits(text, 8, 2);
    const auto hour = digits(text, 11, 2), minute = digits(text, 14, 2), second = digits(text, 17, 2);
    if (!year || !month || !day || !hour || !minute || !second) return invalid();
    // The seconds digits were found at 17 and 18, so the text has at least 19 characters and these
    // indexes exist; this test must stay after the one above.
    if (text[4] != '-' || text[7] != '-' || !is(text, 10, 't') || text[13] != ':' || text[16] != ':') return invalid();
    const date::year_month_day ymd{date::year{*year}, date::month{static_cast<unsigned>(*month)},
                                   date::day{static_cast<unsigned>(*day)}};
    if (!ymd.ok() || *hour > 23 || *minute > 59 || *second > 59) return invalid();

    std::size_t at = 19;
    std::int64_t nanos = 0;
    if (at < text.size() && text[at] == '.') {
        std::size_t count = 0;
        for (++at; at < text.size() && text[at] >= '0' && text[at] <= '9'; ++at, ++count) {
            if (count < 9) nanos = nanos * 10 + (text[at] - '0');
        }
        if (count == 0 || count > 9) return invalid();
        // Scales the fraction to nanoseconds: ".25" is read as 25 with a count of 2, and seven
        // more tens make 250000000.
        for (; count < 9; ++count) nanos *= 10;
    }

    std::chrono::minutes offset{0};
    const bool utc = is(text, at, 'z') && at + 1 == text.size();
    if (!utc) {
        const bool signed_offset = at < text.size() && (text[at] == '+' || text[at] == '-');
        // The exact length is tested before text[at + 3] is read, and it also refuses anything
        // after the offset.
        if (!signed_offset || at + 6 != text.size() || text[at + 3] != ':') return invalid();
        const auto oh = digits(text, at + 1, 2), om = digits(text, at + 4, 2);
        if (!oh || !om || *oh > 23 || *om > 59) return invalid();
        offset = std::chrono::hours(*oh) + std::chrono::minutes(*om);
        if (text[at] == '-') offset = -offset;
    }

    // The written clock is local to its offset, so the offset is subtracted: 09:30 at +02:00
    // becomes 07:30 UTC.
    return Time(date::sys_days(ymd)) + std::chrono::hours(*hour) + std::chrono::minutes(*minute) +
           std::chrono::seconds(*second) + Duration(nanos) - offset;
}

namespace {

// The date-time in UTC, a fraction of 3, 6 or 9 digits only when there is one, then `offset`.
std::string format_with(Time time, std::string_view offset) {
    // Rounding down, not toward zero, keeps the time of day non-negative before 1970: one
    // nanosecond before the epoch is 23:59:59.999999999 on 1969-12-31.
    const auto days = date::floor<date::days>(time);
    const date::year_month_day ymd(days);
    const date::hh_mm_ss<Duration> clock(time - days);
    auto text = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", static_cast<int>(ymd.year()),
                            static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                            clock.hours().count(), clock.minutes().count(), clock.seconds().count());
    const auto nanos = static_cast<std::int64_t>(clock.subseconds().count());
    // Picks the shortest of the three widths that loses nothing: 500000000 gives ".500", 1500000
    // gives ".001500" and 1500 gives ".000001500".
    if (nanos % 1'000'000 == 0 && nanos != 0) text += fmt::format(".{:03}", nanos / 1'000'000);
    else if (nanos % 1'000 == 0 && nanos != 0) text += fmt::format(".{:06}", nanos / 1'000);
    else if (nanos != 0) text += fmt::format(".{:09}", nanos);
    return text.append(offset);
}

}  // namespace

std::string format(Time time) { return format_with(time, "Z"); }

std::string format_numeric_offset(Time time) { return format_with(time, "+00:00"); }

std::expected<Time, json::Error> read_json(std::string_view text) {
    auto time = parse(text);
    if (!time) return std::unexpected(json::invalid_value(fmt::format("string \"{}\"", text), "an RFC 3339 date-time"));
    return *time;
}

}  // namespace ostrel::rfc3339
