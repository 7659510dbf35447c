/*
 * Checks how usage figures are read from JSON, written back, and refused when a value is missing
 * or malformed. A shared window text fills the three periods, so each case spells out only the
 * part it is about. The round trip compares the complete output string, which makes key order,
 * defaults and omissions part of the expectation.
 */
#include "gateway/identity/usage.hpp"

#include <gtest/gtest.h>

namespace ostrel::gateway::identity {
namespace {

constexpr std::string_view window = R"({"requests":1,"tokens":2,"cost_microdollars":3})";

// Doubled braces are literal braces to fmt, and {0} repeats the window three times. `rest` lands
// just before the closing brace, so it has to begin with a comma, as in `,"top_models":[...]`.
std::string with_windows(std::string_view rest) {
    return fmt::format(R"({{"d1":{0},"d7":{0},"d30":{0}{1}}})", window, rest);
}

// Several inputs change form on the way through. The positional row ["m",1,2,3,1] is written as an
// object with named members, and its share 1 becomes 1.0. The time 09:30 at +02:00 becomes 07:30Z,
// the missing `by_model` becomes an empty array, and the unknown member is dropped.
TEST(OstrelProfileUsage, WritesBackWhatItReadLeavingAbsentValuesOut) {
    const auto usage = json::read_text<OstrelProfileUsage>(with_windows(R"(,
        "top_models":[["m",1,2,3,1]],
        "conversations":{"total_conversations":4,"total_ai_requests":5,"by_agent":[{"name":"a","conversations":1,"ai_requests":2}],
          "recent":[{"context_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","last_activity":"2026-03-01T09:30:00+02:00",
                     "ai_requests":6,"agent_name":"coder"}]},
        "unknown":true)"));
    ASSERT_TRUE(usage) << usage.error().text();
    EXPECT_EQ(usage->top_models.at(0).token_share, 1.0);
    json::Value out;
    to_json(out, *usage);
    EXPECT_EQ(out.dump(),
              R"({"d1":{"requests":1,"tokens":2,"cost_microdollars":3},"d7":{"requests":1,"tokens":2,"cost_microdollars":3},)"
              R"("d30":{"requests":1,"tokens":2,"cost_microdollars":3},)"
              R"("top_models":[{"model":"m","requests":1,"tokens":2,"cost_microdollars":3,"token_share":1.0}],)"
              R"("conversations":{"total_conversations":4,"total_ai_requests":5,"by_model":[],)"
              R"("by_agent":[{"name":"a","conversations":1,"ai_requests":2}],)"
              R"("recent":[{"context_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","last_activity":"2026-03-01T07:30:00Z",)"
              R"("ai_requests":6,"agent_name":"coder"}]}})");

    // The earlier cost is optional, as the windows above were read and written without it, and it
    // may be negative.
    const auto previous = json::read_text<UsageWindow>(R"({"requests":1,"tokens":2,"cost_microdollars":3,"previous_cost_microdollars":-4})");
    ASSERT_TRUE(previous);
    EXPECT_EQ(previous->previous_cost_microdollars, -4);
}

TEST(OstrelProfileUsage, RefusesBadValues) {
    // The text is an owned string because with_windows returns a temporary, which a view would
    // outlive. 1.5 is refused as a request count, and 9223372036854775808 is one past the largest
    // signed 64-bit value. The bad id is reported by its type name, the bad time by its own text.
    const std::pair<std::string, std::string_view> cases[] = {
        {R"({"d1":{"requests":1,"tokens":2,"cost_microdollars":3}})", "missing field `d7`"},
        {with_windows(R"(,"top_models":[{"model":"m","requests":1.5,"tokens":2,"cost_microdollars":3,"token_share":1}])"),
         "1.5"},
        {with_windows(R"(,"top_models":[{"model":"m","requests":9223372036854775808,"tokens":2,"cost_microdollars":3,"token_share":1}])"),
         "9223372036854775808"},
        {with_windows(R"(,"conversations":{"total_conversations":0,"total_ai_requests":0,"recent":[{"context_id":"nope","last_activity":"2026-03-01T07:30:00Z","ai_requests":1}]})"),
         "ContextId"},
        {with_windows(R"(,"conversations":{"total_conversations":0,"total_ai_requests":0,"recent":[{"context_id":"67e55044-10b1-426f-9247-bb680e5fe0c8","last_activity":"yesterday","ai_requests":1}]})"),
         "yesterday"},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        const auto usage = json::read_text<OstrelProfileUsage>(text);
        ASSERT_FALSE(usage);
        EXPECT_NE(usage.error().text().find(fragment), std::string::npos) << usage.error().text();
    }
}

}  // namespace
}  // namespace ostrel::gateway::identity
