#include "json/host_object.hpp"

#include <gtest/gtest.h>

namespace ostrel::json {
namespace {

TEST(HostObject, RemovedKeyTakesTheLastKeysPlace) {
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
    EXPECT_FALSE(same_content(parse(R"({"b":[1,2]})").value(), parse(R"({"b":[2,1]})").value()));
}

TEST(HostObject, MemberIsFoundOnlyInAnObject) {
    const auto v = parse(R"({"a":{"b":null}})").value();
    ASSERT_NE(member(v, "a"), nullptr);
    EXPECT_EQ(member(v, "a"), &v["a"]);
    EXPECT_TRUE(member(*member(v, "a"), "b")->is_null());
    EXPECT_EQ(member(v, "b"), nullptr);
    EXPECT_EQ(member(parse(R"(["a"])").value(), "a"), nullptr);
}

}  // namespace
}  // namespace ostrel::json
