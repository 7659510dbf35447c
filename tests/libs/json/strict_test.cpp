/*
 * Checks the strict JSON layer in two stages: `parse` turns text into a value and refuses repeated
 * keys, deep nesting and bad syntax, then `read` turns the value into a C++ type with checks on
 * type, range and fields. `read_text` does both. Many errors are compared word for word, so
 * changing a message means changing these tables. `ParseOptions` relaxes the rule on repeated
 * keys, for named maps or everywhere, and leaves the nesting limit in place. The variant and
 * untagged readers pick an alternative by name or by trying forms in turn.
 */
#include "json/strict.hpp"

#include <variant>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<bool> flag;
};

// Teaches `read_text` about `Sample`. Each TRY returns the first error to the caller, so later
// fields aren't read after a failure. The name list given to `Fields::open` also sets the
// positions for the array form: `["a", 7]` gives name `a` and count 7.
std::expected<Sample, Error> json_read(const Value& v, Tag<Sample>) {
    auto f = TRY(Fields::open(v, "Sample", {"name", "count", "flag"}));
    auto name = TRY(f.required<std::string>("name"));
    auto count = TRY(f.required<std::uint32_t>("count"));
    auto flag = TRY(f.optional<bool>("flag"));
    return Sample{.name = std::move(name), .count = count, .flag = flag};
}

TEST(StrictJson, ReadsRecordAndIgnoresUnknownKeys) {
    auto s = read_text<Sample>(R"({"name":"a","count":3,"extra":{"x":[1,2]}})");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->name, "a");
    EXPECT_EQ(s->count, 3u);
    // This tests whether the optional holds a value; a flag that was present and false would fail
    // here.
    EXPECT_FALSE(s->flag);
}

TEST(StrictJson, Errors) {
    struct Case {
        const char* text;
        const char* error;
    };
    // Integers outside u32 are an invalid value, such as 4294967296, one above the maximum, while
    // a number written with a fraction is an invalid type, even `2.0`. A repeated key fails even
    // inside the otherwise ignored `extra`. The long name has already been read when `flag` fails,
    // so the early return has to release its heap memory. An array of one element lacks the
    // required `count`, and one of four is longer than the three fields.
    const Case cases[] = {
        {R"({"name":"a","name":"b","count":1})", "duplicate field `name`"},
        {R"({"name":"a","count":1,"extra":{"k":1,"k":2}})", "duplicate field `k`"},
        {R"({"name":"a"})", "missing field `count`"},
        {R"("text")", "invalid type: string \"text\", expected struct Sample"},
        {R"(5)", "invalid type: integer `5`, expected struct Sample"},
        {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32"},
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"name":"a","count":1.5})", "invalid type: floating point `1.5`, expected u32"},
        {R"({"name":"a","count":2.0})", "invalid type: floating point `2.0`, expected u32"},
        {R"({"name":"a","count":1,"flag":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"name":"a name long enough to live on the heap","count":1,"flag":"yes"})",
         "invalid type: string \"yes\", expected a boolean"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 3 elements"},
        {R"(["a",1,true,4])", "invalid length 4, expected fewer elements in array"},
    };
    for (const auto& c : cases) {
        auto s = read_text<Sample>(c.text);
        ASSERT_FALSE(s) << c.text;
        EXPECT_EQ(s.error().message, c.error) << c.text;
    }
}

TEST(StrictJson, ArrayFormMayLeaveOutTrailingOptionals) {
    // Index 2, `flag`, is absent and reads as empty. An array has no names to mark a gap, so only
    // optionals at the end can be left out.
    auto s = read_text<Sample>(R"(["a", 7])");
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(s->name, "a");
    EXPECT_EQ(s->count, 7u);
    EXPECT_FALSE(s->flag);
}

TEST(StrictJson, SyntaxErrorsAndTrailingText) {
    for (const char* text : {"", "{", R"({"a":1} x)", "[1,]", "nul"}) {
        auto v = parse(text);
        ASSERT_FALSE(v) << text;
        EXPECT_FALSE(v.error().message.empty());
        // The parsing library starts its own messages with this prefix, and it must not show
        // through.
        EXPECT_EQ(v.error().message.find("[json.exception"), std::string::npos) << v.error().message;
    }
}

TEST(StrictJson, SyntaxErrorsNeverQuoteTheDocument) {
    // Truncated or mangled documents whose last token holds a secret.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"token":"canary-7f3a)", "at byte 22"},
        {R"({"token":"canary-7f3a" "ttl":1})", "column 28"},
        {"{\"token\":\"canary-7f3a\x01\"}", "at byte"},
        {"canary-7f3a", "at byte 1"},
        {R"({"token":canary-7f3a})", "at byte"},
    };
    // The messages must keep the place of the fault while leaving out the token. In the first case
    // the text ends after 21 bytes, hence byte 22; in the second, column 28 is where the
    // unexpected `"ttl"` ends. `last read` is the library's phrase that introduces a quoted token.
    for (const auto& [text, where] : cases) {
        const auto v = parse(text);
        ASSERT_FALSE(v) << text;
        EXPECT_EQ(v.error().message.find("canary"), std::string::npos) << v.error().message;
        EXPECT_EQ(v.error().message.find("last read"), std::string::npos) << v.error().message;
        EXPECT_NE(v.error().message.find(where), std::string::npos) << v.error().message;
    }
}

TEST(StrictJson, KeepsKeyOrderAndRepeatsAcrossObjects) {
    // Repeats are judged per object, so `k` may occur in both inner objects.
    auto v = parse(R"({"z":{"k":1},"a":{"k":2}})");
    ASSERT_TRUE(v);
    EXPECT_EQ(v->dump(), R"({"z":{"k":1},"a":{"k":2}})");
}

TEST(StrictJson, IntegerRanges) {
    EXPECT_EQ(*read_text<std::int64_t>("-9223372036854775808"), std::numeric_limits<std::int64_t>::min());
    EXPECT_EQ(*read_text<std::uint64_t>("18446744073709551615"), std::numeric_limits<std::uint64_t>::max());
    EXPECT_EQ(read_text<std::int64_t>("9223372036854775808").error().message,
              "invalid value: integer `9223372036854775808`, expected i64");
    // The exponent makes `1e3` a floating point number, which is refused although its value is
    // whole.
    EXPECT_EQ(read_text<std::uint64_t>("1e3").error().message, "invalid type: floating point `1000.0`, expected u64");
}

enum class Source { Policy, Operator };

TEST(StrictJson, Variants) {
    // `*parse(text)` takes the value without testing for an error, so the texts passed in must be
    // valid JSON.
    auto read_source = [](const char* text) {
        return read_variant<Source>(*parse(text), {{"policy", Source::Policy}, {"operator", Source::Operator}});
    };
    EXPECT_EQ(*read_source(R"("operator")"), Source::Operator);
    // Names match case-sensitively. Two choices are joined by `or`, while three take the `one of`
    // form checked at the end of this test.
    EXPECT_EQ(read_source(R"("Policy")").error().message, "unknown variant `Policy`, expected `policy` or `operator`");
    // The object form of a variant without data: its name as the one key, null as the value.
    EXPECT_EQ(*read_source(R"({"policy": null})"), Source::Policy);
    struct Case {
        const char* text;
        const char* error;
    };
    const Case cases[] = {
        {R"({"Policy": null})", "unknown variant `Policy`, expected `policy` or `operator`"},
        {R"({"policy": 1})", "invalid type: integer `1`, expected unit"},
        {R"({"policy": null, "operator": null})", "invalid type: map, expected variant identifier"},
        {R"({})", "invalid type: map, expected variant identifier"},
        {R"(["policy"])", "invalid type: sequence, expected variant identifier"},
        {R"(null)", "invalid type: null, expected variant identifier"},
    };
    for (const auto& c : cases) {
        auto r = read_source(c.text);
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().message, c.error) << c.text;
    }
    std::string_view three[] = {"a", "b", "c"};
    EXPECT_EQ(unknown_variant("x", three).message, "unknown variant `x`, expected one of `a`, `b`, `c`");
}

TEST(StrictJson, UntaggedTakesTheFirstFormThatReads) {
    using Either = std::variant<std::string, std::vector<std::string>>;
    auto read_either = [](const char* text) {
        // The readers are tried in the order given and the first success decides. For `["a", 1]`
        // the string reader fails on the array and the vector reader on the 1, and both reasons
        // give way to one general message.
        return read_untagged<Either>(*parse(text), "Either", [](const Value& v) { return read<std::string>(v); },
                                     [](const Value& v) { return read<std::vector<std::string>>(v); });
    };
    EXPECT_EQ(*read_either(R"("a")"), Either("a"));
    EXPECT_EQ(*read_either(R"(["a","b"])"), Either(std::vector<std::string>{"a", "b"}));
    for (const char* text : {"42", R"(["a", 1])", "null", "{}"}) {
        auto r = read_either(text);
        ASSERT_FALSE(r) << text;
        EXPECT_EQ(r.error().message, "data did not match any variant of untagged enum Either") << text;
    }
}

TEST(StrictJson, LastWinsMapsKeepTheLastValueOfARepeatedKey) {
    constexpr std::string_view maps[] = {"headers"};
    const ParseOptions options{maps};
    // `headers` is matched by key name at any depth, so the one inside `other` is lenient too. The
    // later `b` replaces the value but keeps the first place, giving b, a.
    auto v = parse(R"({"headers": {"b": "1", "a": "2", "b": "3"}, "other": {"headers": {"x": 1, "x": 2}}})", options);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->dump(), R"({"headers":{"b":"3","a":"2"},"other":{"headers":{"x":2}}})");
    auto m = read<std::map<std::string, std::string>>(v->at("headers"));
    EXPECT_EQ(*m, (std::map<std::string, std::string>{{"a", "2"}, {"b", "3"}}));

    // Everywhere else a repeat still fails: the record holding the map, another key, and
    // parsing without the option.
    for (const char* text : {R"({"headers": {}, "headers": {}})", R"({"h": {"a": 1, "a": 2}})",
                             R"({"headers": {"a": {"k": 1, "k": 2}}})"}) {
        // The leniency covers the members of the map itself; an object that is a value in it, as
        // `a` in the third text, is strict again.
        auto bad = parse(text, options);
        ASSERT_FALSE(bad) << text;
        EXPECT_TRUE(bad.error().message.starts_with("duplicate field `")) << bad.error().message;
    }
    EXPECT_EQ(parse(R"({"headers": {"a": 1, "a": 2}})").error().message, "duplicate field `a`");
}

TEST(StrictJson, LastWinsEverywhereReplacesAtTheFirstPlaceAtAnyDepth) {
    // A replacement may change the type: `x` goes from an array to an object and still stands
    // before `y`.
    auto v = parse(R"({"a": 1, "b": {"x": [1], "y": 2, "x": {"z": 1, "z": 3}}, "a": [2], "c": null})", kLastWinsEverywhere);
    ASSERT_TRUE(v) << v.error().message;
    EXPECT_EQ(v->dump(), R"({"a":[2],"b":{"x":{"z":3},"y":2},"c":null})");
    EXPECT_EQ(parse(R"({"a": 1, "a": 2})").error().message, "duplicate field `a`");
}

TEST(StrictJson, NestingIsBounded) {
    const auto nested = [](std::size_t depth, std::string_view open, std::string_view close) {
        std::string text;
        for (std::size_t i = 0; i < depth; ++i) text += open;
        text += "1";
        for (std::size_t i = 0; i < depth; ++i) text += close;
        return text;
    };
    EXPECT_TRUE(parse(nested(kMaxNesting, "[", "]")));
    EXPECT_TRUE(parse(nested(kMaxNesting, "{\"a\":", "}")));
    // The last text has no closing brackets, so the limit has to be noticed while reading; going
    // on to the end would give a syntax error instead.
    for (const auto& text : {nested(kMaxNesting + 1, "[", "]"), nested(kMaxNesting + 1, "{\"a\":", "}"),
                             nested(100'000, "[", "]"), nested(100'000, "{\"a\":", "}"),
                             std::string(100'000, '[')}) {
        for (const auto& options : {ParseOptions{}, kLastWinsEverywhere}) {
            const auto v = parse(text, options);
            ASSERT_FALSE(v);
            EXPECT_EQ(v.error().message, "nesting deeper than 512 levels");
        }
    }
}

// Members are appended, not searched for: a large object keeps its order and still refuses a
// repeated key (or, last-wins, replaces it in place).
TEST(StrictJson, LargeObjectsKeepOrderAndRefuseRepeats) {
    // The closing brace is left off so that each parse below can append its own ending.
    std::string text = "{";
    for (int i = 0; i < 20'000; ++i) text += fmt::format("{}\"k{}\": {}", i ? "," : "", i, i);
    const auto v = parse(text + "}");
    ASSERT_TRUE(v) << v.error().message;
    ASSERT_EQ(v->size(), 20'000u);
    EXPECT_EQ(v->begin().key(), "k0");
    EXPECT_EQ((--v->end()).key(), "k19999");
    EXPECT_EQ(parse(text + R"(, "k7": 0})").error().message, "duplicate field `k7`");
    const auto last = parse(text + R"(, "k7": 0})", kLastWinsEverywhere);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->size(), 20'000u);
    // `k7` was the eighth member and still is, now with the value 0.
    EXPECT_EQ(std::next(last->begin(), 7).key(), "k7");
    EXPECT_EQ(last->at("k7"), 0);
}

// Objects of a few keys are searched in place and larger ones get a key set: a repeat is
// refused on either side of that change, whichever key it repeats.
TEST(StrictJson, RepeatsAreRefusedAtEverySize) {
    for (const int size : {1, 2, 15, 16, 17, 40}) {
        std::string text = "{";
        for (int i = 0; i < size; ++i) text += fmt::format("{}\"k{}\": {}", i ? "," : "", i, i);
        ASSERT_TRUE(parse(text + "}")) << size;
        // Size 16 repeats k0, k8 and k15; size 1 repeats k0 three times.
        for (const int repeated : {0, size / 2, size - 1}) {
            SCOPED_TRACE(fmt::format("{} keys, k{} repeated", size, repeated));
            const auto twice = fmt::format("{}, \"k{}\": \"again\"}}", text, repeated);
            EXPECT_EQ(parse(twice).error().message, fmt::format("duplicate field `k{}`", repeated));
            const auto last = parse(twice, kLastWinsEverywhere);
            ASSERT_TRUE(last);
            EXPECT_EQ(last->size(), static_cast<std::size_t>(size));
            // The new value sits at the index of the first occurrence, and the unchanged size
            // shows that nothing was appended.
            EXPECT_EQ(std::next(last->begin(), repeated).value(), "again");
        }
    }
}

TEST(StrictJson, Containers) {
    auto m = read_text<std::map<std::string, std::vector<int>>>(R"({"b":[1,2],"a":[]})");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->at("b"), (std::vector<int>{1, 2}));
    // The error of the failing element comes through as it is, with no index added.
    EXPECT_EQ(read_text<std::vector<int>>(R"([1,"x"])").error().message,
              "invalid type: string \"x\", expected i32");
    EXPECT_EQ(*read_text<std::optional<int>>("null"), std::nullopt);
}

}  // namespace
}  // namespace ostrel::json
