/*
 * Checks reading UUID text through `parse_uuid` and making new ids with `new_uuid_string` and
 * `new_session_id`. The reader takes four layouts: 32 bare digits, 36 characters with hyphens, 38
 * with braces and 45 with the `urn:uuid:` prefix. Refusals are compared with their full message.
 * Minted ids differ on each run, so they are tested by pattern and by uniqueness.
 */
#include "identifiers/uuid.hpp"

#include <regex>
#include <set>
#include <string>
#include <vector>

#include <boost/uuid/uuid_io.hpp>
#include <gtest/gtest.h>

namespace ostrel::identifiers {
namespace {

TEST(Uuid, EveryAcceptedFormReadsTheSameValue) {
    const std::string expected = "67e55044-10b1-426f-9247-bb680e5fe0c8";
    for (const char* text : {
             "67e55044-10b1-426f-9247-bb680e5fe0c8",
             "67E55044-10B1-426F-9247-BB680E5FE0C8",
             "67e5504410b1426f9247bb680e5fe0c8",
             "67E5504410B1426F9247BB680E5FE0C8",
             "{67e55044-10b1-426f-9247-bb680e5fe0c8}",
             "urn:uuid:67e55044-10B1-426f-9247-bb680e5fe0c8",
         }) {
        auto id = parse_uuid(text);
        ASSERT_TRUE(id) << text << ": " << id.error().text();
        // `to_string` writes lower case with hyphens, so one expected text serves for every layout
        // and letter case above.
        EXPECT_EQ(boost::uuids::to_string(*id), expected) << text;
    }
}

TEST(Uuid, RefusalsSayWhatAndWhere) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The opening of the text decides which length is expected: `{` asks for 38, `urn:uuid:` for
    // 45, anything else for 32 or 36. The prefix is case-sensitive, so `URN:UUID:` falls into the
    // last group. Lengths count bytes: 9 for the prefix, 35, and 2 for the accented letter give
    // 46. Positions start at 1 and include the brace.
    const std::vector<Case> cases = {
        {"", "invalid length: expected 32 or 36 characters, found 0"},
        {"67e5504410b1426f9247bb680e5fe0c", "invalid length: expected 32 or 36 characters, found 31"},
        {"67e55044-10b1-426f-9247-bb680e5fe0c8 ", "invalid length: expected 32 or 36 characters, found 37"},
        {"URN:UUID:67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: expected 32 or 36 characters, found 45"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8", "invalid length: expected 38 characters, found 37"},
        {"{67e5504410b1426f9247bb680e5fe0c8}", "invalid length: expected 38 characters, found 34"},
        {"urn:uuid:67e5504410b1426f9247bb680e5fe0c8", "invalid length: expected 45 characters, found 41"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8)", "invalid character: expected `}`, found `)` at position 38"},
        {"67e55044_10b1-426f-9247-bb680e5fe0c8", "invalid character: expected `-`, found `_` at position 9"},
        {"67e5504410b1-426f-9247-bb680e5fe0c8-", "invalid character: expected `-`, found `1` at position 9"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cz",
         "invalid character: expected a hexadecimal digit, found `z` at position 36"},
        {"-7e5504410b1426f9247bb680e5fe0c8", "invalid character: expected a hexadecimal digit, found `-` at position 1"},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c}}",
         "invalid character: expected a hexadecimal digit, found `}` at position 37"},
        {"urn:uuid:67e55044-10b1-426f-9247-bb680e5fe0c\u00e9",
         "invalid length: expected 45 characters, found 46"},
        {"67e55044-10b1-426f-9247-bb680e5fe0\u00e9",
         "invalid character: expected a hexadecimal digit, found `\u00e9` at position 35"},
    };
    for (const auto& c : cases) {
        auto id = parse_uuid(c.text);
        ASSERT_FALSE(id) << c.text;
        EXPECT_EQ(id.error().text(), c.error) << c.text;
    }
}

TEST(Uuid, MintedIdsAreRandomVersion4InLowerCase) {
    const std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    // One set takes both kinds of id, so 64 rounds of two must leave 128 distinct values.
    std::set<std::string> seen;
    for (int i = 0; i < 64; ++i) {
        const std::string uuid = new_uuid_string();
        EXPECT_TRUE(std::regex_match(uuid, v4)) << uuid;
        seen.insert(uuid);

        const std::string session = new_session_id();
        // Five characters of `sess_` plus 36 of UUID make 41. This is an ASSERT because
        // `substr(5)` below throws on a text shorter than five characters.
        ASSERT_EQ(session.size(), 41u);
        EXPECT_TRUE(session.starts_with("sess_")) << session;
        EXPECT_TRUE(std::regex_match(session.substr(5), v4)) << session;
        seen.insert(session.substr(5));
    }
    EXPECT_EQ(seen.size(), 128u);
}

}  // namespace
}  // namespace ostrel::identifiers
