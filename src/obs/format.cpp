#include "obs/format.hpp"

#include <cmath>
#include <ctime>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "identifiers/text.hpp"

namespace ostrel::obs {

namespace {

using Buffer = fmt::memory_buffer;

void append(Buffer& out, std::string_view s) { out.append(s.data(), s.data() + s.size()); }

void put_digits(char* out, long long value, int width) {
    for (int i = width - 1; i >= 0; --i) {
        out[i] = static_cast<char>('0' + value % 10);
        value /= 10;
    }
}

struct Civil {
    long long year, month, day, hour, minute, second, micros;
};

Civil civil(std::chrono::system_clock::time_point time) {
    using namespace std::chrono;
    auto us = floor<microseconds>(time);
    auto day = floor<days>(us);
    year_month_day ymd{day};
    hh_mm_ss hms{us - day};
    return {static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
            hms.hours().count(), hms.minutes().count(), hms.seconds().count(), hms.subseconds().count()};
}

void append_rfc3339(Buffer& out, std::chrono::system_clock::time_point time, int digits) {
    char text[27];
    put_rfc3339(text, time, digits);
    out.append(text, text + rfc3339_length(digits));
}

void append_json_string(Buffer& out, std::string_view s) {
    out.push_back('"');
    for (char c : s) {
        switch (c) {
            case '"': append(out, "\\\""); break;
            case '\\': append(out, "\\\\"); break;
            case '\n': append(out, "\\n"); break;
            case '\r': append(out, "\\r"); break;
            case '\t': append(out, "\\t"); break;
            case '\b': append(out, "\\b"); break;
            case '\f': append(out, "\\f"); break;
            default:
                if (static_cast<unsigned char>(c) < 0x20)
                    fmt::format_to(std::back_inserter(out), "\\u{:04x}", static_cast<unsigned>(c));
                else out.push_back(c);
        }
    }
    out.push_back('"');
}

// A field's display form: texts and numbers as they are.
void append_display(Buffer& out, const FieldValue& v) {
    std::visit(
        [&](const auto& x) {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, std::string>) append(out, x);
            else if constexpr (std::is_same_v<T, bool>) append(out, x ? "true" : "false");
            else if constexpr (std::is_integral_v<T>) {
                fmt::format_int digits(x);
                out.append(digits.data(), digits.data() + digits.size());
            } else fmt::format_to(std::back_inserter(out), "{}", x);
        },
        v.value);
}

void append_json_value(Buffer& out, const FieldValue& v) {
    if (const auto* text = std::get_if<std::string>(&v.value)) return append_json_string(out, *text);
    if (const auto* d = std::get_if<double>(&v.value); d && !std::isfinite(*d)) return append(out, "null");
    append_display(out, v);
}

std::string_view text_message(std::string_view m) {
    if (m.size() >= 2 && m.front() == '"' && m.back() == '"') return m.substr(1, m.size() - 2);
    return m;
}

void format_text(Buffer& out, const Event& e, std::string_view slug, std::chrono::system_clock::time_point now) {
    append_rfc3339(out, now, 3);
    append(out, " [");
    append(out, slug);
    append(out, "] ");
    append(out, level_name(e.level));
    out.push_back(' ');
    append(out, text_message(e.message));
    for (const auto& f : e.fields) {
        out.push_back(' ');
        append(out, f.name);
        out.push_back('=');
        append_display(out, f.value);
    }
}

void format_json(Buffer& out, const Event& e, std::chrono::system_clock::time_point now) {
    append(out, "{\"timestamp\":\"");
    append_rfc3339(out, now, 6);
    append(out, "\",\"level\":\"");
    append(out, level_name(e.level));
    append(out, "\",\"message\":");
    append_json_string(out, e.message);
    for (const auto& f : e.fields) {
        out.push_back(',');
        append_json_string(out, f.name);
        out.push_back(':');
        append_json_value(out, f.value);
    }
    append(out, ",\"target\":");
    append_json_string(out, e.target);
    if (!e.span.empty()) {
        Buffer span;
        append(span, "{\"name\":");
        append_json_string(span, e.span);
        span.push_back('}');
        std::string_view s(span.data(), span.size());
        fmt::format_to(std::back_inserter(out), ",\"span\":{},\"spans\":[{}]", s, s);
    }
    out.push_back('}');
}

}  // namespace

LineFormat line_format(std::optional<std::string_view> value) {
    return value && identifiers::ascii_iequals(*value, "json") ? LineFormat::Json : LineFormat::Text;
}

std::string format_line(LineFormat format, const Event& event, std::string_view app_slug,
                        std::chrono::system_clock::time_point now) {
    Buffer out;
    if (format == LineFormat::Json) format_json(out, event, now);
    else format_text(out, event, app_slug, now);
    out.push_back('\n');
    return std::string(out.data(), out.size());
}

std::string format_timestamp(std::chrono::system_clock::time_point time, std::string_view pattern) {
    std::time_t t = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(time));
    std::tm tm{};
    gmtime_r(&t, &tm);
    std::string fmt_text(pattern);
    std::vector<char> buf(64 + pattern.size() * 4);
    for (;;) {
        if (auto n = std::strftime(buf.data(), buf.size(), fmt_text.c_str(), &tm); n > 0 || pattern.empty())
            return std::string(buf.data(), n);
        if (buf.size() > 4096) return {};
        buf.resize(buf.size() * 2);
    }
}

void put_rfc3339(char* out, std::chrono::system_clock::time_point time, int digits) {
    auto t = civil(time);
    put_digits(out, t.year, 4);
    out[4] = '-';
    put_digits(out + 5, t.month, 2);
    out[7] = '-';
    put_digits(out + 8, t.day, 2);
    out[10] = 'T';
    put_digits(out + 11, t.hour, 2);
    out[13] = ':';
    put_digits(out + 14, t.minute, 2);
    out[16] = ':';
    put_digits(out + 17, t.second, 2);
    out[19] = '.';
    if (digits == 6) put_digits(out + 20, t.micros, 6);
    else put_digits(out + 20, t.micros / 1000, 3);
    out[rfc3339_length(digits) - 1] = 'Z';
}

void put_stamp(char* out, std::chrono::system_clock::time_point time) {
    auto t = civil(time);
    put_digits(out, t.year, 4);
    put_digits(out + 4, t.month, 2);
    put_digits(out + 6, t.day, 2);
    out[8] = 'T';
    put_digits(out + 9, t.hour, 2);
    put_digits(out + 11, t.minute, 2);
    put_digits(out + 13, t.second, 2);
    out[15] = 'Z';
}

}  // namespace ostrel::obs
