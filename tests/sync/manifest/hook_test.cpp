/*
 * Checks how hook and artifact entries are read from JSON: defaults for absent keys, the accepted
 * spellings of events and categories, the range of the timeout, and the error text for bad input.
 * Each kind has one complete base document, which tests patch or strip of keys before reading it.
 * One test ties the table of event names to the enum's numeric order.
 */
#include "sync/manifest/hook.hpp"

#include <gtest/gtest.h>

#include "sync/manifest/read_cases.hpp"

namespace ostrel::sync::manifest {
namespace {

using testing::edited;
using testing::ReadCase;
using testing::read_entry;

// Gives the 64 hex digits of a SHA-256 digest. Parentheses matter: braces would make a
// two-character string. It must stay above the two documents, which copy it during initialization
// in order of definition.
const std::string kHookDigest(64, 'd');
const std::string kHook = R"({"id": "hook-fmt", "name": "Format", "description": "Formats", "version": "1.0.0",
    "event": "PostToolUse", "matcher": "Edit|Write", "command": "fmt --changed", "category": "custom",
    "sha256": ")" + kHookDigest + R"("})";
const std::string kArtifact = R"({"id": "oncall", "name": "On-call", "description": "Checklist", "version": "3",
    "mcp_tools": [], "content": "1. Look.", "starred": false, "sha256": ")" + kHookDigest + R"("})";

// Shared tail of the unknown-event messages; the names must stand in the order in which the reader
// lists them.
constexpr const char* kEvents =
    "expected one of `PreToolUse`, `PostToolUse`, `PostToolUseFailure`, `SessionStart`, `SessionEnd`, "
    "`UserPromptSubmit`, `Notification`, `Stop`, `SubagentStart`, `SubagentStop`";

TEST(HookEntry, ReadsWithDefaults) {
    const auto h = read_entry<HookEntry>(kHook);
    ASSERT_TRUE(h) << h.error().text();
    EXPECT_EQ(h->event, HookEvent::PostToolUse);
    EXPECT_EQ(h->category, HookCategory::Custom);
    EXPECT_FALSE(h->is_async);
    EXPECT_EQ(h->timeout, std::nullopt);

    // An explicit timeout of 0 must stay 0 and not turn into "no timeout", which is nullopt as
    // checked above. Event and category are given here as objects with one key and a null value,
    // the other accepted form.
    const auto set = read_entry<HookEntry>(
        edited(kHook, R"({"event": {"Stop": null}, "is_async": true, "timeout": 0, "category": {"system": null}})"));
    ASSERT_TRUE(set) << set.error().text();
    EXPECT_EQ(set->event, HookEvent::Stop);
    EXPECT_EQ(set->category, HookCategory::System);
    EXPECT_TRUE(set->is_async);
    EXPECT_EQ(set->timeout, 0u);
}

TEST(HookEntry, EveryEventNameReads) {
    // Each name must read as the enum value equal to its index and be written back as the same
    // name. Inserting an event in the middle of just the enum or just the table shifts the two
    // apart and fails here.
    for (std::size_t i = 0; i < kHookEventTexts.size(); ++i) {
        const auto h = read_entry<HookEntry>(edited(kHook, R"({"event": ")" + std::string(kHookEventTexts[i]) + R"("})"));
        ASSERT_TRUE(h) << kHookEventTexts[i];
        EXPECT_EQ(static_cast<std::size_t>(h->event), i);
        EXPECT_EQ(text(h->event), kHookEventTexts[i]);
    }
}

TEST(HookEntry, Cases) {
    // The timeout must fit 32 bits: 4294967295 is the largest value, 4294967296 is one too many.
    // Integers out of range are reported as an invalid value, a fraction as an invalid type. Of
    // two missing keys one is named: matcher before category, category before sha256, event before
    // command.
    const ReadCase cases[] = {
        {"largest timeout", edited(kHook, R"({"timeout": 4294967295})"), ""},
        {"null timeout", edited(kHook, R"({"timeout": null})"), ""},
        {"timeout too large", edited(kHook, R"({"timeout": 4294967296})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"negative timeout", edited(kHook, R"({"timeout": -1})"), "invalid value: integer `-1`, expected u32"},
        {"fractional timeout", edited(kHook, R"({"timeout": 1.5})"), "invalid type: floating point `1.5`, expected u32"},
        {"event in other case", edited(kHook, R"({"event": "stop"})"), std::string("unknown variant `stop`, ") + kEvents},
        {"unknown event", edited(kHook, R"({"event": {"PreCompact": null}})"),
         std::string("unknown variant `PreCompact`, ") + kEvents},
        {"unknown category", edited(kHook, R"({"category": "user"})"),
         "unknown variant `user`, expected `system` or `custom`"},
        {"null async", edited(kHook, R"({"is_async": null})"), "invalid type: null, expected a boolean"},
        {"blank id", edited(kHook, R"({"id": " "})"), "HookId cannot be empty"},
        {"missing matcher", edited(kHook, "{}", {"matcher", "category"}), "missing field `matcher`"},
        {"missing category", edited(kHook, "{}", {"category", "sha256"}), "missing field `category`"},
        {"missing event", edited(kHook, "{}", {"event", "command"}), "missing field `event`"},
    };
    testing::check_cases<HookEntry>(cases);
}

TEST(ArtifactEntry, Cases) {
    // The base artifact has no plugins key and an empty tool list, so both values seen below come
    // from the patch.
    const auto a = read_entry<ArtifactEntry>(edited(kArtifact, R"({"mcp_tools": ["search"], "plugins": ["acme"]})"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->mcp_tools, std::vector<std::string>{"search"});
    EXPECT_EQ(a->plugins.at(0).str(), "acme");

    const ReadCase cases[] = {
        {"no plugins", kArtifact, ""},
        {"missing tools", edited(kArtifact, "{}", {"mcp_tools"}), "missing field `mcp_tools`"},
        {"missing star", edited(kArtifact, "{}", {"starred"}), "missing field `starred`"},
        {"missing content before star", edited(kArtifact, "{}", {"content", "starred"}), "missing field `content`"},
        {"null tools", edited(kArtifact, R"({"mcp_tools": null})"), "invalid type: null, expected a sequence"},
        {"blank id", edited(kArtifact, R"({"id": ""})"), "LibraryArtifactId cannot be empty"},
        {"blank plugin", edited(kArtifact, R"({"plugins": [" "]})"), "PluginId cannot be empty"},
    };
    testing::check_cases<ArtifactEntry>(cases);
}

}  // namespace
}  // namespace ostrel::sync::manifest
