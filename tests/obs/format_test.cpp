/*
 * Checks the formatting functions against fixed expectations: an event, a slug and an instant go
 * in, and one line ending in a newline comes out as text or JSON. Text lines are compared whole,
 * while some JSON lines are parsed back so that key order and decoded values can be judged apart
 * from their spelling. The rest covers the choice of format from a setting and the names and
 * stamps derived from an instant. The time is passed in throughout, so no result depends on the
 * clock.
 */
#include "obs/format.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "obs/log_file.hpp"

namespace ostrel::obs {
namespace {

using namespace std::chrono;

// 2026-12-15T06:25:00.123456Z
const system_clock::time_point kTime =
    sys_days{year{2026} / 12 / 15} + hours{6} + minutes{25} + microseconds{123456};

TEST(LogFormat, TextLines) {
    struct Case {
        Level level;
        std::string_view message;
        std::initializer_list<Field> fields;
        std::string_view line;
    };
    // Text output cuts .123456 to .123 and leaves the target out. One surrounding pair of quotes
    // is taken off the message: a lone quote is no pair and stays, two quotes become an empty
    // message with the space after DEBUG kept, and inner quotes are untouched.
    const Case cases[] = {
        {Level::Info, "message", {{"k", "v"}}, "2026-12-15T06:25:00.123Z [quenlo-ostrel] INFO message k=v\n"},
        {Level::Info, "bare", {}, "2026-12-15T06:25:00.123Z [quenlo-ostrel] INFO bare\n"},
        {Level::Warn, "\"quoted\"", {}, "2026-12-15T06:25:00.123Z [quenlo-ostrel] WARN quoted\n"},
        {Level::Error, "\"", {}, "2026-12-15T06:25:00.123Z [quenlo-ostrel] ERROR \"\n"},
        {Level::Debug, "\"\"", {}, "2026-12-15T06:25:00.123Z [quenlo-ostrel] DEBUG \n"},
        {Level::Trace, "a \"b\" c", {}, "2026-12-15T06:25:00.123Z [quenlo-ostrel] TRACE a \"b\" c\n"},
        {Level::Info,
         "gateway rejected the request",
         {{"endpoint", "manifest"}, {"status", 401u}, {"ok", false}, {"ratio", 0.5}, {"delta", -3}},
         "2026-12-15T06:25:00.123Z [quenlo-ostrel] INFO gateway rejected the request endpoint=manifest status=401 "
         "ok=false ratio=0.5 delta=-3\n"},
    };
    for (const auto& c : cases) {
        Event e{c.level, "nimbrel_ostrel::x", c.message, c.fields};
        EXPECT_EQ(format_line(LineFormat::Text, e, "quenlo-ostrel", kTime), c.line);
    }
}

TEST(LogFormat, JsonLinesKeepKeyOrderAndKinds) {
    Event e{Level::Warn, "nimbrel_ostrel::gateway", "\"quoted\" \\ \n", {{"status", 401u}, {"ok", true}, {"path", "C:\\x"}}};
    // Unlike text, JSON keeps all six fraction digits and the message's outer quotes. Fields sit
    // between message and target, with numbers and booleans unquoted.
    EXPECT_EQ(format_line(LineFormat::Json, e, "quenlo-ostrel", kTime),
              R"({"timestamp":"2026-12-15T06:25:00.123456Z","level":"WARN","message":"\"quoted\" \\ \n",)"
              R"("status":401,"ok":true,"path":"C:\\x","target":"nimbrel_ostrel::gateway"})"
              "\n");

    Event closing{Level::Debug, "nimbrel_ostrel::gateway", "fetch_manifest", {{"latency_ms", 12}}, "fetch_manifest"};
    // ordered_json keeps the keys as written; the plain json type sorts them and would hide a
    // wrong order.
    auto parsed = nlohmann::ordered_json::parse(format_line(LineFormat::Json, closing, "s", kTime));
    std::vector<std::string> keys;
    for (const auto& [k, v] : parsed.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "level", "message", "latency_ms", "target", "span", "spans"}));
    EXPECT_EQ(parsed["span"]["name"], "fetch_manifest");
    EXPECT_EQ(parsed["spans"][0]["name"], "fetch_manifest");
}

TEST(LogFormat, JsonEscapesControlCharactersAndNonFiniteNumbers) {
    // The literal is split because a hex escape swallows following hex digits, so an unbroken
    // \x01b would be one character. JSON has no infinity, hence the null.
    Event e{Level::Info, "t", "a\x01" "b", {{"x", std::numeric_limits<double>::infinity()}}};
    auto line = format_line(LineFormat::Json, e, "s", kTime);
    auto parsed = nlohmann::json::parse(line);
    EXPECT_EQ(parsed["message"], "a\x01" "b");
    EXPECT_TRUE(parsed["x"].is_null());
}

TEST(LogFormat, JsonOnlyForJsonInAnyCase) {
    // Only letter case is forgiven: a leading space or an extra letter falls back to text, as does
    // an unset value.
    const std::pair<std::optional<std::string_view>, LineFormat> cases[] = {
        {"json", LineFormat::Json}, {"JSON", LineFormat::Json}, {"Json", LineFormat::Json},
        {"yaml", LineFormat::Text}, {"", LineFormat::Text},     {std::nullopt, LineFormat::Text},
        {" json", LineFormat::Text}, {"jsonl", LineFormat::Text},
    };
    for (const auto& [value, format] : cases) EXPECT_EQ(line_format(value), format) << value.value_or("<unset>");
}

TEST(LogFormat, TimestampsAndFileNames) {
    EXPECT_EQ(format_timestamp(kTime, "%Y%m%dT%H%M%SZ"), "20261215T062500Z");
    EXPECT_EQ(format_timestamp(kTime, "%Y-%m-%d"), "2026-12-15");
    EXPECT_EQ(format_timestamp(kTime, ""), "");
    EXPECT_EQ(daily_file_name(kTime), "ostrel.2026-12-15.log");
    // One nanosecond before 2027 still belongs to 31 December, so the date is rounded down.
    EXPECT_EQ(daily_file_name(sys_days{year{2027} / 1 / 1} - nanoseconds{1}), "ostrel.2026-12-31.log");
}

}  // namespace
}  // namespace ostrel::obs
