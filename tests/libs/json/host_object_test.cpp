/*
 * Checks edits to JSON objects in memory and the writing of such an edit back into the text it
 * came from. `remove_key`, `member` and `same_content` work on parsed values, and `host_file_text`
 * prints a whole value. `host_file_edit` compares a new value with the original text and rewrites
 * the parts that differ. When the original can't serve as a base, it returns its last argument
 * instead.
 */
#include "json/host_object.hpp"

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

TEST(HostObject, RemovedKeyTakesTheLastKeysPlace) {
    // Removal fills the gap with the last member rather than shifting the rest: taking `b` from a,
    // b, c, d leaves a, d, c. Removing the last key just shortens the object. A missing key, or a
    // value that is no object, gives false and changes nothing.
    const struct {
        const char* before;
        const char* key;
        const char* after;
        bool removed;
    } cases[] = {
        {R"({"a":1,"b":2,"c":3,"d":4})", "b", R"({"a":1,"d":4,"c":3})", true},
        {R"({"a":1,"b":2,"c":3})", "c", R"({"a":1,"b":2})", true},
        {R"({"a":1})", "a", R"({})", true},
        {R"({"a":1})", "z", R"({"a":1})", false},
        {R"([1])", "a", R"([1])", false},
    };
    for (const auto& c : cases) {
        auto v = parse(c.before).value();
        EXPECT_EQ(remove_key(v, c.key), c.removed) << c.before;
        EXPECT_EQ(v.dump(), c.after) << c.before;
    }
}

TEST(HostObject, ChangedKeyKeepsItsPlaceAndTextIsPretty) {
    auto v = parse(R"({"a":1,"b":2})").value();
    v["a"] = 5;
    v["c"] = 3;
    EXPECT_EQ(host_file_text(v), "{\n  \"a\": 5,\n  \"b\": 2,\n  \"c\": 3\n}\n");
    EXPECT_TRUE(same_content(parse(R"({"a":{"x":1,"y":2},"b":[1]})").value(),
                             parse(R"({"b":[1],"a":{"y":2,"x":1}})").value()));
    // Key order is ignored, in nested objects too, but the order of array elements counts.
    EXPECT_FALSE(same_content(parse(R"({"b":[1,2]})").value(), parse(R"({"b":[2,1]})").value()));
}

TEST(HostObject, MemberIsFoundOnlyInAnObject) {
    const auto v = parse(R"({"a":{"b":null}})").value();
    ASSERT_NE(member(v, "a"), nullptr);
    // The result points at the element inside `v`, not at a copy, so it must not outlive `v`.
    EXPECT_EQ(member(v, "a"), &v["a"]);
    // A key holding null is found, which sets it apart from a missing key, where the pointer
    // itself is null.
    EXPECT_TRUE(member(*member(v, "a"), "b")->is_null());
    EXPECT_EQ(member(v, "b"), nullptr);
    EXPECT_EQ(member(parse(R"(["a"])").value(), "a"), nullptr);
}

// Each case edits the parsed original through `edit` and expects exactly `expected`.
TEST(HostFileEdit, ChangesOnlyWhatDiffersAndKeepsEveryOtherByte) {
    const struct {
        const char* name;
        std::string original;
        void (*edit)(Value&);
        std::string expected;
    } cases[] = {
        {"nested key added: numbers, four-space indent and final newline kept",
         "{\n    \"big\": 12345678901234567890123,\n    \"env\": {\n        \"K\": \"v\"\n    },\n    \"z\": 1.50\n}\n",
         [](Value& v) { v["env"]["NEW"] = "x"; },
         "{\n    \"big\": 12345678901234567890123,\n    \"env\": {\n        \"K\": \"v\",\n        \"NEW\": \"x\"\n"
         "    },\n    \"z\": 1.50\n}\n"},
        {"nothing changed", "{ \"a\" : 1e2 ,\"b\":[1,2]\t}", [](Value&) {}, "{ \"a\" : 1e2 ,\"b\":[1,2]\t}"},
        {"last key removed", "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3\n}", [](Value& v) { v.erase("c"); },
         "{\n  \"a\": 1,\n  \"b\": 2\n}"},
        {"removal by moving the last key keeps the file's order",
         "{\n  \"a\": 1,\n  \"b\": 2,\n  \"c\": 3,\n  \"d\": 4\n}\n", [](Value& v) { remove_key(v, "b"); },
         "{\n  \"a\": 1,\n  \"c\": 3,\n  \"d\": 4\n}\n"},
        {"key added to an empty object", "{\n  \"env\": {}\n}\n", [](Value& v) { v["env"]["K"] = "v"; },
         "{\n  \"env\": {\n    \"K\": \"v\"\n  }\n}\n"},
        {"compact file stays compact", "{\"a\":1}", [](Value& v) { v["b"] = 2; }, "{\"a\":1,\"b\":2}"},
        {"one-line object of one key keeps its spacing", "{\"a\": 1}", [](Value& v) { v["b"] = 2; },
         "{\"a\": 1, \"b\": 2}"},
        {"rule appended to a list", "{\"allow\": [\"a\", \"b\"]}", [](Value& v) { v["allow"].push_back("c"); },
         "{\"allow\": [\"a\", \"b\", \"c\"]}"},
        {"rule taken out of a list", "{\"allow\": [\"a\", \"b\", \"c\"]}",
         [](Value& v) { v["allow"].erase(1); }, "{\"allow\": [\"a\", \"c\"]}"},
        {"byte-order mark kept", "\xEF\xBB\xBF{\"a\": 1}\r\n", [](Value& v) { v["a"] = 2; },
         "\xEF\xBB\xBF{\"a\": 2}\r\n"},
        {"new object value indented where it lands", "{\n  \"a\": 1\n}", [](Value& v) { v["o"] = {{"k", 1}}; },
         "{\n  \"a\": 1,\n  \"o\": {\n    \"k\": 1\n  }\n}"},
        {"emptied object", "{\n  \"a\": 1\n}\n", [](Value& v) { v.erase("a"); }, "{}\n"},
    };
    for (const auto& c : cases) {
        // The three bytes of the byte-order mark are skipped before parsing, while
        // `host_file_edit` gets the full original and has to bring the mark back itself.
        auto value = parse(std::string_view(c.original).substr(c.original.starts_with("\xEF\xBB\xBF") ? 3 : 0),
                           kLastWinsEverywhere)
                         .value();
        c.edit(value);
        EXPECT_EQ(host_file_edit(c.original, value, "FRESH"), c.expected) << c.name;
    }
}

TEST(HostFileEdit, BlankOrUnreadableTextGivesTheFreshText) {
    const auto value = parse(R"({"a":1})").value();
    for (const std::string original : {"", "\xEF\xBB\xBF \n", "{\"a\": ", "{} {}"})
        EXPECT_EQ(host_file_edit(original, value, "FRESH"), "FRESH") << original;
}

TEST(HostFileEdit, ARepeatedKeyRewritesThatObjectOnly) {
    const std::string original = "{\n  \"keep\": 1.0,\n  \"env\": {\"A\": 1, \"A\": 2}\n}\n";
    // The default options refuse the repeated `A`, so this parse has to be last-wins, which gives
    // `A` the value 2. The edit then prints `env` anew over several lines with one `A`, and the
    // text around that object stays as it was.
    auto value = parse(original, kLastWinsEverywhere).value();
    value["env"]["B"] = 3;
    EXPECT_EQ(host_file_edit(original, value, "FRESH"),
              "{\n  \"keep\": 1.0,\n  \"env\": {\n    \"A\": 2,\n    \"B\": 3\n  }\n}\n");
}

}  // namespace
}  // namespace ostrel::json
