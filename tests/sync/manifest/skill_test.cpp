/*
 * Covers the reading of skill and rule entries: defaults, optional members, front matter and
 * refusals. kSkill and kRule are the base texts, which the tests extend or cut down, mostly
 * through edited(). Results are compared as values, as dumps where key order matters, or as exact
 * messages in tables run by check_cases. The two records part ways over the body, which a skill
 * may omit and a rule may not.
 */
#include "sync/manifest/skill.hpp"

#include <gtest/gtest.h>

#include "sync/manifest/read_cases.hpp"

namespace ostrel::sync::manifest {
namespace {

using testing::edited;
using testing::ReadCase;
using testing::read_entry;

// Has to be defined before the texts below, which copy it while they are initialised in order.
const std::string kSkillDigest(64, 'c');
const std::string kSkill = R"({"id": "code-review", "name": "Code review", "description": "Reviews",
    "file_path": "skills/code-review/SKILL.md", "sha256": ")" + kSkillDigest + R"("})";
const std::string kRule = R"({"id": "secure-coding", "name": "Secure coding", "description": "Rules",
    "file_path": "rules/secure-coding.md", "sha256": ")" + kSkillDigest + R"(", "instructions": "Never log secrets."})";
const std::string kPublication = R"({"publication_id": "p", "resource_id": "r", "revision_id": "v",
    "generation": 1, "bundle_digest": ")" + kSkillDigest + R"("})";

TEST(SkillEntry, ReadsWithoutBodyOrSource) {
    const auto s = read_entry<SkillEntry>(kSkill);
    ASSERT_TRUE(s) << s.error().text();
    EXPECT_EQ(s->id.str(), "code-review");
    EXPECT_EQ(s->instructions, std::nullopt);
    EXPECT_EQ(s->source, std::nullopt);
    EXPECT_EQ(s->frontmatter, std::nullopt);
    // Missing lists read as empty, not as unset. A null list is an error, as the "null tags" row
    // shows.
    EXPECT_TRUE(s->tags.empty() && s->hosts.empty() && s->plugins.empty());
}

TEST(SkillEntry, PublicationFirstOrLastReadsTheSame) {
    // substr(1) cuts the opening brace of kSkill, so its members can follow a publication placed
    // in front of them. edited() adds the new key behind the existing ones, which gives the other
    // order.
    const auto first = read_entry<SkillEntry>(R"({"publication": )" + kPublication + ", " + kSkill.substr(1));
    const auto last = read_entry<SkillEntry>(edited(kSkill, R"({"publication": )" + kPublication + "}"));
    ASSERT_TRUE(first) << first.error().text();
    ASSERT_TRUE(last) << last.error().text();
    ASSERT_TRUE(first->publication);
    EXPECT_EQ(*first, *last);
}

TEST(SkillEntry, FrontMatterKeepsDocumentOrderAndValues) {
    // Front matter stays a JSON value and is not sorted as the MCP server maps are: zeta remains
    // ahead of alpha, and the null inside the list survives.
    const auto s = read_entry<SkillEntry>(
        edited(kSkill, R"({"frontmatter": {"zeta": 1, "alpha": {"list": [true, null], "b": "x"}, "mid": 2.5}})"));
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE(s->frontmatter);
    EXPECT_EQ(s->frontmatter->dump(), R"({"zeta":1,"alpha":{"list":[true,null],"b":"x"},"mid":2.5})");

    const auto empty = read_entry<SkillEntry>(edited(kSkill, R"({"frontmatter": {}})"));
    // An empty object counts as set, while null gives nullopt. The && looks at frontmatter only
    // once the read has succeeded.
    ASSERT_TRUE(empty && empty->frontmatter);
    EXPECT_EQ(*empty->frontmatter, json::Value::object());
    EXPECT_EQ(read_entry<SkillEntry>(edited(kSkill, R"({"frontmatter": null})"))->frontmatter, std::nullopt);
}

TEST(SkillEntry, Cases) {
    // Hosts are not checked against a list of known names, but plugin ids must not be blank, and a
    // tab counts as blank. A source may be null; once given, it needs both plugin_id and path, and
    // its unknown keys are ignored. The row with a repeat in the front matter cuts the closing
    // brace of kSkill and appends by hand, since edited() can't carry a repeated key.
    const ReadCase cases[] = {
        {"inline body", edited(kSkill, R"({"instructions": "Body"})"), ""},
        {"null body and source", edited(kSkill, R"({"instructions": null, "source": null})"), ""},
        {"source", edited(kSkill, R"({"source": {"plugin_id": "acme", "path": "skills/x.md", "note": 1}})"), ""},
        {"unknown host text", edited(kSkill, R"({"hosts": ["claude-code", "no-such-host"]})"), ""},
        {"source without path", edited(kSkill, R"({"source": {"plugin_id": "acme"}})"), "missing field `path`"},
        {"source without plugin", edited(kSkill, R"({"source": {"path": "x"}})"), "missing field `plugin_id`"},
        {"blank plugin", edited(kSkill, R"({"plugins": ["acme", " "]})"), "PluginId cannot be empty"},
        {"blank id", edited(kSkill, R"({"id": "\t"})"), "SkillId cannot be empty"},
        {"blank name", edited(kSkill, R"({"name": ""})"), "SkillName cannot be empty"},
        {"front matter list", edited(kSkill, R"({"frontmatter": ["a"]})"), "invalid type: sequence, expected a map"},
        {"front matter text", edited(kSkill, R"({"frontmatter": "a: 1"})"),
         "invalid type: string \"a: 1\", expected a map"},
        {"repeat inside front matter", kSkill.substr(0, kSkill.size() - 1) + R"(, "frontmatter": {"a": 1, "a": 2}})",
         "duplicate field `a`"},
        {"null tags", edited(kSkill, R"({"tags": null})"), "invalid type: null, expected a sequence"},
        {"missing name", edited(kSkill, "{}", {"name", "sha256"}), "missing field `name`"},
        {"missing file path", edited(kSkill, "{}", {"file_path", "sha256"}), "missing field `file_path`"},
        {"missing digest", edited(kSkill, "{}", {"sha256"}), "missing field `sha256`"},
    };
    testing::check_cases<SkillEntry>(cases);
}

TEST(RuleEntry, Cases) {
    const auto r = read_entry<RuleEntry>(edited(kRule, R"({"publication": )" + kPublication + R"(, "plugins": ["acme"]})"));
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->instructions, "Never log secrets.");
    EXPECT_EQ(r->plugins.at(0).str(), "acme");
    ASSERT_TRUE(r->publication);

    // A rule has no meaning without its text here, so instructions are refused both when missing
    // and when null, where a skill accepts either. When the digest is missing as well, the digest
    // is reported first.
    const ReadCase cases[] = {
        {"plain", kRule, ""},
        {"null publication", edited(kRule, R"({"publication": null})"), ""},
        {"no instructions", edited(kRule, "{}", {"instructions"}), "missing field `instructions`"},
        {"null instructions", edited(kRule, R"({"instructions": null})"), "invalid type: null, expected a string"},
        {"blank id", edited(kRule, R"({"id": " "})"), "MarketplaceRuleId cannot be empty"},
        {"blank name", edited(kRule, R"({"name": " "})"), "RuleName cannot be empty"},
        {"missing digest before body", edited(kRule, "{}", {"sha256", "instructions"}), "missing field `sha256`"},
    };
    testing::check_cases<RuleEntry>(cases);
}

}  // namespace
}  // namespace ostrel::sync::manifest
