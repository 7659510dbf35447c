/*
 * Checks how agent entries are read from JSON: which keys may be left out and what they then
 * become, how the two component selections accept their source and filter, and which error text a
 * bad document gives. One complete document is the base. Each test patches keys into it or drops
 * keys from it, reads the result, and compares either the fields or the error.
 */
#include "sync/manifest/agent.hpp"

#include <gtest/gtest.h>

#include "sync/manifest/read_cases.hpp"

namespace ostrel::sync::manifest {
namespace {

using testing::edited;
using testing::ReadCase;
using testing::read_entry;

// Leaves out mcp_servers, skills and provider on purpose, so reading it unedited shows what an
// entry holds when those keys are absent.
const std::string kAgent = R"({"id": "agent-1", "name": "reviewer", "display_name": "Reviewer",
    "description": "Reviews", "version": "2.0.0", "endpoint": "/v1/agents/reviewer",
    "enabled": true, "is_default": false, "is_primary": true})";

TEST(AgentEntry, ReadsWithDefaultSelections) {
    const auto a = read_entry<AgentEntry>(kAgent);
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->name.str(), "reviewer");
    EXPECT_TRUE(a->enabled && !a->is_default && a->is_primary);
    EXPECT_EQ(a->mcp_servers, PluginComponentRef{});
    EXPECT_EQ(a->mcp_servers.source, ComponentSource::Explicit);
    EXPECT_EQ(a->provider, std::nullopt);

    // A selection given as an empty object must equal one whose key is missing; comparing whole
    // entries covers both selections at once.
    const auto empty = read_entry<AgentEntry>(edited(kAgent, R"({"mcp_servers": {}, "skills": {}})"));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_EQ(*empty, *a);
}

TEST(AgentEntry, SelectionReadsItsFourKeys) {
    // The extra "weight" key must be passed over without an error. A source or filter may be a
    // plain string or an object with one key and a null value: "instance" and {"instance": null}
    // both give ComponentSource::Instance.
    const auto a = read_entry<AgentEntry>(edited(
        kAgent, R"({"skills": {"source": "instance", "include": ["a"], "exclude": ["b"], "weight": 3},
                    "mcp_servers": {"source": {"instance": null}, "filter": {"enabled": null}},
                    "provider": null, "model": "m", "system_prompt": "Be brief.", "tags": ["t"]})"));
    ASSERT_TRUE(a) << a.error().text();
    EXPECT_EQ(a->skills, (PluginComponentRef{ComponentSource::Instance, std::nullopt, {"a"}, {"b"}}));
    EXPECT_EQ(a->mcp_servers, (PluginComponentRef{ComponentSource::Instance, ComponentFilter::Enabled, {}, {}}));
    EXPECT_EQ(a->model, "m");
    EXPECT_EQ(a->system_prompt, "Be brief.");
}

TEST(AgentEntry, Cases) {
    // Rows that drop two keys pin which one is reported: without is_default and is_primary the
    // message names is_default, and endpoint comes before enabled. A name of one space counts as
    // empty, and the reserved-name message repeats the name as written, not in lower case.
    const ReadCase cases[] = {
        {"empty id", edited(kAgent, R"({"id": ""})"), ""},
        {"name in other case", edited(kAgent, R"({"name": "Reviewer"})"), ""},
        {"null filter", edited(kAgent, R"({"skills": {"filter": null}})"), ""},
        {"null selection", edited(kAgent, R"({"mcp_servers": null})"),
         "invalid type: null, expected struct PluginComponentRef"},
        {"null source", edited(kAgent, R"({"skills": {"source": null}})"),
         "invalid type: null, expected variant identifier"},
        {"reserved name", edited(kAgent, R"({"name": "unset"})"),
         "AgentName: 'unset' is a reserved sentinel, not an agent name"},
        // Reserved in any letter case.
        {"reserved name in other case", edited(kAgent, R"({"name": "Unknown"})"),
         "AgentName: 'Unknown' is a reserved sentinel, not an agent name"},
        {"blank name", edited(kAgent, R"({"name": " "})"), "AgentName cannot be empty"},
        {"unknown source", edited(kAgent, R"({"skills": {"source": "all"}})"),
         "unknown variant `all`, expected `instance` or `explicit`"},
        {"unknown filter", edited(kAgent, R"({"skills": {"filter": "disabled"}})"),
         "unknown variant `disabled`, expected `enabled`"},
        {"missing primary flag", edited(kAgent, "{}", {"is_primary"}), "missing field `is_primary`"},
        {"missing default flag first", edited(kAgent, "{}", {"is_default", "is_primary"}), "missing field `is_default`"},
        {"missing endpoint", edited(kAgent, "{}", {"endpoint", "enabled"}), "missing field `endpoint`"},
        {"missing display name", edited(kAgent, "{}", {"display_name"}), "missing field `display_name`"},
        {"flag as text", edited(kAgent, R"({"enabled": "yes"})"), "invalid type: string \"yes\", expected a boolean"},
    };
    testing::check_cases<AgentEntry>(cases);
}

}  // namespace
}  // namespace ostrel::sync::manifest
