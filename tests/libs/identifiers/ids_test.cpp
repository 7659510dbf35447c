/*
 * Checks which texts the identifier types accept, the exact error for those they refuse, and how
 * identifiers behave in sets, formatting and JSON records. Types that share a rule run through one
 * table of cases, by way of `expect_rule`. Accepted text comes back as given, without trimming or
 * case folding; the session id taken from metadata is the exception and comes back in lower-case
 * hyphenated form. Records read their fields through the same checks, so one bad identifier fails
 * the whole record.
 */
#include "identifiers/ids.hpp"

#include <string>
#include <type_traits>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace ostrel::identifiers {
namespace {

// The values after `Ok` follow the order of the alternatives in the error's `kind`, because
// `outcome_of` casts the index. Reordering either side alone makes the tests compare the wrong
// kinds.
enum class Outcome { Ok, Empty, Invalid, Uuid, Json };

// The added 1 skips `Ok`, which has no error alternative: index 0 becomes `Empty` and index 3
// becomes `Json`.
Outcome outcome_of(const IdError& e) { return static_cast<Outcome>(e.kind.index() + 1); }

// One input and what every type of a rule family makes of it. `suffix` is the error text
// after the type name (" cannot be empty", ": must be ...").
struct Case {
    std::string text;
    Outcome outcome;
    // Stays empty in `Ok` rows, where it is not read.
    std::string suffix = {};
};

// Parses each text twice, from a view and from an owned string, and wants the same value or the
// same error from both. A failed ASSERT returns from this function only, so it drops the remaining
// cases of this type while the other types of the family still run.
template <class T>
void expect_rule(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        // The `{:?}` form escapes control characters, so a failing row of tabs or line breaks can
        // still be told apart in the output.
        SCOPED_TRACE(fmt::format("{} {:?}", T::type_name, c.text));
        auto borrowed = T::parse(std::string_view(c.text));
        auto owned = T::parse(std::string(c.text));
        ASSERT_EQ(borrowed.has_value(), owned.has_value());
        if (c.outcome == Outcome::Ok) {
            ASSERT_TRUE(borrowed) << borrowed.error().text();
            EXPECT_EQ(borrowed->str(), c.text);
            EXPECT_EQ(*borrowed, *owned);
            continue;
        }
        ASSERT_FALSE(borrowed);
        EXPECT_EQ(borrowed.error(), owned.error());
        EXPECT_EQ(outcome_of(borrowed.error()), c.outcome);
        EXPECT_EQ(borrowed.error().id_type(), T::type_name);
        // The type name is put in front here, which lets one table serve every type of a family.
        EXPECT_EQ(borrowed.error().text(), std::string(T::type_name) + c.suffix);
    }
}

template <class... Ts>
void expect_rule_for_all(const std::vector<Case>& cases) {
    (expect_rule<Ts>(cases), ...);
}

// Both constants are 64 characters long, so `upper64` can fail only for its letters and not for
// its length.
const std::string hex64 = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";
const std::string upper64 = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// A text is refused when it holds nothing but Unicode white space. Blanks around other content are
// kept: " a " passes and stays three characters long.
TEST(Identifiers, NotBlankFamily) {
    const std::vector<Case> cases = {
        {"plugin-a", Outcome::Ok},
        {" a ", Outcome::Ok},
        {"\u00A0x\u3000", Outcome::Ok},
        {"\u200B", Outcome::Ok},  // zero-width space is not white space
        {"\u180E", Outcome::Ok},  // nor, any more, the Mongolian vowel separator
        {"\x85", Outcome::Ok},    // a stray byte is content, not the character U+0085
        {"", Outcome::Empty, " cannot be empty"},
        {"   ", Outcome::Empty, " cannot be empty"},
        {"\t\r\n\v\f", Outcome::Empty, " cannot be empty"},
        {"\u00A0", Outcome::Empty, " cannot be empty"},
        {"\u2003\u3000 \u0085\u1680\u2028\u2029\u202F\u205F", Outcome::Empty, " cannot be empty"},
    };
    expect_rule_for_all<PluginId, SkillId, SkillName, LibraryArtifactId, McpToolName, McpServerId, McpSessionId,
                        RuleName, MarketplaceRuleId, HookId, HookSessionId, CommsMessageId, TenantId, DriveDeviceId>(
        cases);
}

// Blank text passes here, unlike in the not-blank family, so this type cannot join that table.
TEST(Identifiers, DeviceIdRefusesOnlyTheEmptyText) {
    expect_rule<DeviceId>({
        {"  ", Outcome::Ok},
        {"\u3000", Outcome::Ok},
        {"device-1", Outcome::Ok},
        {"", Outcome::Empty, " cannot be empty"},
    });
}

// Besides the 32 and 36 character forms named in the message, the braced form (38) and the
// `urn:uuid:` form (45) pass. Surrounding blanks are not trimmed: one leading space gives 37 and a
// length error. Positions count from 1, so the bad last character of a 36 character text is at 36.
TEST(Identifiers, UuidFamilyKeepsTheTextAsGiven) {
    const std::vector<Case> cases = {
        {"67e55044-10b1-426f-9247-bb680e5fe0c8", Outcome::Ok},
        {"67E55044-10B1-426F-9247-BB680E5FE0C8", Outcome::Ok},
        {"67e5504410b1426f9247bb680e5fe0c8", Outcome::Ok},
        {"{67e55044-10b1-426f-9247-bb680e5fe0c8}", Outcome::Ok},
        {"urn:uuid:67E55044-10b1-426f-9247-bb680e5fe0c8", Outcome::Ok},
        {"", Outcome::Uuid, ": invalid length: expected 32 or 36 characters, found 0"},
        {"not a uuid", Outcome::Uuid, ": invalid length: expected 32 or 36 characters, found 10"},
        {" 67e55044-10b1-426f-9247-bb680e5fe0c8", Outcome::Uuid,
         ": invalid length: expected 32 or 36 characters, found 37"},
        {"67e55044-10b1-426f-9247-bb680e5fe0cg", Outcome::Uuid,
         ": invalid character: expected a hexadecimal digit, found `g` at position 36"},
    };
    expect_rule_for_all<ElevatedJobId, DocumentId, DocumentRevisionId, DocumentProposalId, ContextId>(cases);
}

// Length is checked before the characters: a space before 64 good digits makes 65 and gives the
// length error, while 63 good digits and a `g` give the lowercase one. Empty text has an error
// kind of its own.
TEST(Identifiers, ContentHash) {
    expect_rule<ContentHash>({
        {hex64, Outcome::Ok},
        {"", Outcome::Empty, " cannot be empty"},
        {upper64, Outcome::Invalid, ": must be lowercase hex"},
        {hex64.substr(0, 63) + "g", Outcome::Invalid, ": must be lowercase hex"},
        {hex64.substr(0, 63), Outcome::Invalid, ": must be exactly 64 hex characters"},
        {hex64 + "0", Outcome::Invalid, ": must be exactly 64 hex characters"},
        {" " + hex64, Outcome::Invalid, ": must be exactly 64 hex characters"},
    });
}

// Differs from `ContentHash` in its messages and in treating empty text as a plain length error
// with 0 characters. The length is counted in bytes: 62 digits and a two-byte letter make 64, so
// the text passes the length check and fails on its characters.
TEST(Identifiers, Sha256Digest) {
    expect_rule<Sha256Digest>({
        {hex64, Outcome::Ok},
        {"", Outcome::Invalid, ": expected 64 hex chars, got 0"},
        {hex64 + "a", Outcome::Invalid, ": expected 64 hex chars, got 65"},
        {hex64.substr(0, 63), Outcome::Invalid, ": expected 64 hex chars, got 63"},
        {upper64, Outcome::Invalid, ": expected lowercase hex characters"},
        {hex64.substr(0, 62) + "\u00e9", Outcome::Invalid, ": expected lowercase hex characters"},  // 64 bytes
    });
}

// The rows sit on the edges of the rule: `!` and `~` are the first and last printable ASCII
// characters after the space, 0x7f comes right after `~`, and 128 is the longest length that
// passes.
TEST(Identifiers, ClientSessionId) {
    expect_rule<ClientSessionId>({
        {"a", Outcome::Ok},
        {"!~", Outcome::Ok},
        {std::string(128, 'x'), Outcome::Ok},
        {"", Outcome::Invalid, ": must be 1 to 128 characters"},
        {std::string(129, 'x'), Outcome::Invalid, ": must be 1 to 128 characters"},
        {std::string(129, ' '), Outcome::Invalid, ": must be 1 to 128 characters"},  // length first
        {"a b", Outcome::Invalid, ": must be printable ASCII with no whitespace"},
        {"a\tb", Outcome::Invalid, ": must be printable ASCII with no whitespace"},
        {"a\x7f", Outcome::Invalid, ": must be printable ASCII with no whitespace"},
        {"caf\u00e9", Outcome::Invalid, ": must be printable ASCII with no whitespace"},
    });
}

// The word `unset` is refused in any letter case, but only as the whole text: `unset1` passes, and
// " unset" fails for its space instead. The message shows the word in lower case whatever was
// given. White space and control characters beyond ASCII are refused too, while other non-ASCII
// letters pass.
TEST(Identifiers, UserId) {
    const std::string sentinel = ": 'unset' is a retired sentinel, not a user id";
    const std::string spacing = ": must not contain whitespace or control characters";
    expect_rule<UserId>({
        {"user-42", Outcome::Ok},
        {"unset1", Outcome::Ok},
        {"\u00fcser@example.com", Outcome::Ok},
        {"", Outcome::Empty, " cannot be empty"},
        {"unset", Outcome::Invalid, sentinel},
        {"UNSET", Outcome::Invalid, sentinel},
        {"uNsEt", Outcome::Invalid, sentinel},
        {"a b", Outcome::Invalid, spacing},
        {"a\tb", Outcome::Invalid, spacing},
        {" unset", Outcome::Invalid, spacing},
        {"a\u00A0b", Outcome::Invalid, spacing},
        {"a\u3000", Outcome::Invalid, spacing},
        {std::string("a\0b", 3), Outcome::Invalid, spacing},
        {"a\x7f", Outcome::Invalid, spacing},
        {"a\u0080b", Outcome::Invalid, spacing},  // C1 control
        {"a\u009Fb", Outcome::Invalid, spacing},
    });
}

// The reserved words match in any letter case and only as the whole text, so " unknown" with its
// leading space passes. Unlike the `UserId` message, this one quotes the word as it was given.
TEST(Identifiers, AgentName) {
    expect_rule<AgentName>({
        {"coder", Outcome::Ok},
        {" unknown", Outcome::Ok},
        {"unknown-agent", Outcome::Ok},
        {"", Outcome::Empty, " cannot be empty"},
        {" \u3000", Outcome::Empty, " cannot be empty"},
        {"Unknown", Outcome::Invalid, ": 'Unknown' is a reserved sentinel, not an agent name"},
        {"UNSET", Outcome::Invalid, ": 'UNSET' is a reserved sentinel, not an agent name"},
        {"unset", Outcome::Invalid, ": 'unset' is a reserved sentinel, not an agent name"},
    });
}

// `parse` on these types accepts even empty and blank text, so holding one says nothing about its
// content.
TEST(Identifiers, PlainWrappersTakeAnyText) {
    const std::vector<Case> cases = {{"", Outcome::Ok}, {"  ", Outcome::Ok}, {"gpt x", Outcome::Ok}};
    expect_rule_for_all<ModelId, ClientId, SessionId, CredentialId, InstallationReceiptId>(cases);
    EXPECT_EQ(ModelId("m 1").str(), "m 1");
}

// Each identifier is its own type; only the plain wrappers can be built without a check.
static_assert(!std::is_same_v<PluginId, SkillId>);
static_assert(!std::is_convertible_v<PluginId, SkillId>);
// A checked type cannot be built straight from a string, so callers have to go through `parse` and
// deal with its error.
static_assert(!std::is_constructible_v<PluginId, std::string>);
static_assert(std::is_constructible_v<ModelId, std::string>);
// Together with the line above this means an explicit constructor: a string never turns into a
// `ModelId` unnoticed in a call.
static_assert(!std::is_convertible_v<std::string, ModelId>);

TEST(Identifiers, EqualityHashAndFormatting) {
    std::unordered_set<PluginId> set;
    set.insert(*PluginId::parse("a"));
    set.insert(*PluginId::parse(std::string("a")));
    set.insert(*PluginId::parse(" a "));
    // The two spellings of "a", from a view and from an owned string, are one element; " a " is
    // another because blanks count in equality.
    EXPECT_EQ(set.size(), 2u);
    EXPECT_TRUE(set.contains(*PluginId::parse(" a ")));
    EXPECT_LT(*PluginId::parse("a"), *PluginId::parse("b"));

    auto id = *PluginId::parse("my plugin");
    EXPECT_EQ(fmt::format("{}", id), "my plugin");
    // The debug form names the type and quotes the text, while the plain form is the bare text.
    EXPECT_EQ(fmt::format("{:?}", id), R"(PluginId("my plugin"))");
    EXPECT_EQ(fmt::format("{:?}", ModelId("m")), R"(ModelId("m"))");
    EXPECT_EQ(fmt::format("{}", PluginId::parse(" ").error()), "PluginId cannot be empty");
}

// `source` gives the UUID parser's message without the type name that `text` puts in front. Errors
// from a type's own rule have no source.
TEST(Identifiers, ErrorSourceIsTheParsersMessage) {
    auto uuid = DocumentId::parse("x");
    ASSERT_FALSE(uuid);
    EXPECT_EQ(uuid.error().source(), "invalid length: expected 32 or 36 characters, found 1");
    EXPECT_EQ(uuid.error().text(), "DocumentId: invalid length: expected 32 or 36 characters, found 1");
    EXPECT_EQ(PluginId::parse("").error().source(), std::nullopt);
    EXPECT_EQ(ContentHash::parse("x").error().source(), std::nullopt);
}

struct Entry {
    PluginId plugin;
    Sha256Digest digest;
    std::optional<UserId> owner;
};

// TRY returns the first error, so the fields are checked in the order written here. With a wrong
// `plugin` and a wrong `digest`, the error is about `plugin`.
std::expected<Entry, json::Error> json_read(const json::Value& v, json::Tag<Entry>) {
    // Fields go to locals first: a TRY returning from inside a braced initializer would skip
    // the destructors of the members already built.
    auto f = TRY(json::Fields::open(v, "Entry"));
    auto plugin = TRY(f.required<PluginId>("plugin"));
    auto digest = TRY(f.required<Sha256Digest>("digest"));
    auto owner = TRY(f.optional<UserId>("owner"));
    return Entry{std::move(plugin), std::move(digest), std::move(owner)};
}

void to_json(json::Value& j, const Entry& e) {
    j = json::Value{{"plugin", e.plugin}, {"digest", e.digest}};
    // An absent owner leaves the key out rather than writing a null.
    if (e.owner) j["owner"] = *e.owner;
}

TEST(Identifiers, RecordsReadAndWritePlainStrings) {
    // Doubled braces are how fmt writes literal ones; only the lone pair takes `hex64`.
    const std::string text = fmt::format(R"({{"plugin":" p ","digest":"{}","owner":"u1"}})", hex64);
    auto entry = json::read_text<Entry>(text);
    ASSERT_TRUE(entry) << entry.error().message;
    EXPECT_EQ(entry->plugin.str(), " p ");
    EXPECT_EQ(entry->owner->str(), "u1");
    // Compared as text, so the JSON value must keep keys in insertion order; sorted keys would put
    // `digest` first and fail.
    EXPECT_EQ(json::Value(*entry).dump(), text);
}

// The record's error is the identifier's own text, with no field name added. An optional field
// that is present but bad fails the record too; it is not treated as absent.
TEST(Identifiers, ABadIdentifierFailsTheWholeRecord) {
    struct Bad {
        std::string text;
        std::string error;
    };
    const std::vector<Bad> cases = {
        {fmt::format(R"({{"plugin":"  ","digest":"{}"}})", hex64), "PluginId cannot be empty"},
        {fmt::format(R"({{"plugin":"p","digest":"{}","owner":"Unset"}})", hex64),
         "UserId: 'unset' is a retired sentinel, not a user id"},
        {R"({"plugin":"p","digest":""})", "Sha256Digest: expected 64 hex chars, got 0"},
        {R"({"plugin":7,"digest":""})", "invalid type: integer `7`, expected a string"},
    };
    for (const auto& c : cases) {
        auto entry = json::read_text<Entry>(c.text);
        ASSERT_FALSE(entry) << c.text;
        EXPECT_EQ(entry.error().message, c.error);
    }
}

// One capital deep inside the text leaves the length at 64, so only a check of every character
// finds it. The bare value read outside a record follows the same rule.
TEST(Identifiers, StrictReaderRefusesADigestWithOneUpperCaseLetter) {
    std::string digest = hex64;
    digest[40] = 'A';
    auto entry = json::read_text<Entry>(fmt::format(R"({{"plugin":"p","digest":"{}"}})", digest));
    ASSERT_FALSE(entry);
    EXPECT_EQ(entry.error().message, "Sha256Digest: expected lowercase hex characters");
    EXPECT_FALSE(json::read<Sha256Digest>(json::Value(digest)));
    EXPECT_TRUE(json::read<Sha256Digest>(json::Value(hex64)));
}

// Two forms carry a session: text with `_session_` in it, and a JSON object with `session_id`. The
// first marker counts: in `a_session_b_session_` plus a UUID, the rest is 10 + 36 = 46 characters
// and fails. Text with neither form is no error but yields no session, even when it is a bare
// UUID.
TEST(Identifiers, ClientSessionIdFromMetadataUserId) {
    const std::string lower = "0a4e5f6a-1b2c-4d3e-8f90-abcdef012345";
    const std::string upper = "0A4E5F6A-1B2C-4D3E-8F90-ABCDEF012345";
    struct MetaCase {
        std::string text;
        Outcome outcome;
        std::string expected;  // the session for Ok ("" for none), else the error text
    };
    const std::vector<MetaCase> cases = {
        {"user_1_account_2_session_" + upper, Outcome::Ok, lower},
        {" \u3000user_x_session_ " + lower + "\u00A0\n", Outcome::Ok, lower},
        {"user_x_session_{" + lower + "}", Outcome::Ok, lower},
        {R"({"session_id":")" + upper + R"(","account":7})", Outcome::Ok, lower},
        {R"(  {"session_id":"0a4e5f6a1b2c4d3e8f90abcdef012345"})", Outcome::Ok, lower},
        {"user_1_account_2", Outcome::Ok, ""},
        {"", Outcome::Ok, ""},
        {lower, Outcome::Ok, ""},
        {"user_session_", Outcome::Uuid, "ClientSessionId: invalid length: expected 32 or 36 characters, found 0"},
        {"a_session_b_session_" + lower, Outcome::Uuid,
         "ClientSessionId: invalid length: expected 32 or 36 characters, found 46"},
        {R"({"session_id":"nope"})", Outcome::Uuid,
         "ClientSessionId: invalid length: expected 32 or 36 characters, found 4"},
        {"{}", Outcome::Json, "ClientSessionId: missing field `session_id`"},
        {R"({"session_id":1})", Outcome::Json, "ClientSessionId: invalid type: integer `1`, expected a string"},
        {R"({"session_id":"a","session_id":"b"})", Outcome::Json, "ClientSessionId: duplicate field `session_id`"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        auto r = ClientSessionId::from_metadata_user_id(c.text);
        if (c.outcome == Outcome::Ok) {
            ASSERT_TRUE(r) << r.error().text();
            // The result has two layers: an error, or success with or without a session. "" can
            // stand for no session because an empty `ClientSessionId` is refused.
            EXPECT_EQ(r->has_value() ? (*r)->str() : "", c.expected);
            continue;
        }
        ASSERT_FALSE(r);
        EXPECT_EQ(outcome_of(r.error()), c.outcome);
        EXPECT_EQ(r.error().text(), c.expected);
    }

    // The JSON parser's wording is left open here: the test wants only the type name in front and
    // some message after it.
    auto broken = ClientSessionId::from_metadata_user_id("{not json");
    ASSERT_FALSE(broken);
    EXPECT_EQ(outcome_of(broken.error()), Outcome::Json);
    EXPECT_TRUE(broken.error().text().starts_with("ClientSessionId: ")) << broken.error().text();
    EXPECT_GT(broken.error().text().size(), std::string_view("ClientSessionId: ").size());
}

}  // namespace
}  // namespace ostrel::identifiers
