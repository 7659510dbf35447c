/*
 * Checks the settings catalog shipped with the program against tables written out here, then
 * checks its JSON reader on small catalogs made for the purpose. Most tests walk the typed catalog
 * through catalog() and find(), while one parses the raw catalog text to look at entries as they
 * are shipped. The tables are exact: a setting that gains a range, a default or fields must be
 * added to the matching table, and a new setting changes the totals too. The last two tests read
 * their own JSON text and do not touch the shipped catalog.
 */
#include "models/desktop_settings_catalog.hpp"

#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace ostrel::models {
namespace {

// A failed read is recorded as a test failure and an empty catalog is returned, so loops over the
// settings run zero times instead of reading through an error. The fallback is static because the
// function returns a reference.
const DesktopSettingsCatalog& catalog() {
    const auto& read = desktop_settings_catalog();
    if (!read) ADD_FAILURE() << read.error().text();
    static const DesktopSettingsCatalog empty;
    return read ? *read : empty;
}

// Searches linearly and compares the key exactly. The result points into the shared catalog, and
// is null for an unknown key or when the catalog could not be read.
const DesktopSetting* find(std::string_view key) {
    for (const auto& s : catalog().settings)
        if (s.key == key) return &s;
    return nullptr;
}

TEST(DesktopSettingsCatalog, ShippedCatalogReadsWholeAndOnce) {
    const auto& first = desktop_settings_catalog();
    ASSERT_TRUE(first) << first.error().text();
    // Comparing addresses shows that the second call hands back the same stored result. The
    // references and pointers returned by the helpers above rely on that.
    EXPECT_EQ(&first, &desktop_settings_catalog());

    const auto& c = *first;
    EXPECT_EQ(c.schema_version, 1u);
    ASSERT_EQ(c.settings.size(), 142u);
    EXPECT_EQ(c.settings.front().key, "inferenceCustomHeaders");
    EXPECT_EQ(c.settings.back().key, "trustBootstrapDelivery");

    // A set insert reports false in second when the key is already there, which catches a setting
    // listed twice.
    std::set<std::string> keys;
    std::map<std::string, int> by_type, by_disposition;
    for (const auto& s : c.settings) {
        EXPECT_TRUE(keys.insert(s.key).second) << "repeated " << s.key;
        ++by_type[s.type];
        ++by_disposition[s.disposition];
    }
    // Whole maps are compared, so a misspelt type or disposition fails as an extra entry even if
    // the other counts are right. Both tables add up to the 142 settings above; a new setting
    // raises one count in each.
    EXPECT_EQ(by_type, (std::map<std::string, int>{{"boolean", 43}, {"string", 43}, {"enum", 15}, {"integer", 14},
                                                   {"object", 11}, {"object[]", 8}, {"string[]", 6}, {"number", 1},
                                                   {"enum[]", 1}}));
    EXPECT_EQ(by_disposition, (std::map<std::string, int>{{"operator-configurable", 56}, {"inapplicable", 37},
                                                          {"ostrel-owned", 34}, {"default", 15}}));
}

TEST(DesktopSettingsCatalog, EveryEntryCarriesAVersionAndItsTextsForPeople) {
    // Works on the raw JSON rather than the typed catalog, so the texts are checked as shipped,
    // whatever the typed reader keeps of them.
    auto doc = json::parse(desktop_settings_catalog_text());
    ASSERT_TRUE(doc) << doc.error().text();
    EXPECT_EQ((*doc)["audited_at"], "2026-10-04");
    EXPECT_TRUE((*doc)["source"].is_string());

    std::vector<std::string> sections;
    for (const auto& s : (*doc)["settings"]) {
        for (const char* key : {"section", "group", "reason", "description"})
            EXPECT_TRUE(s.contains(key) && s[key].is_string() && !s[key].get<std::string>().empty())
                << s["key"] << " lacks " << key;
        // A section is noted only when it differs from the one before, so the list holds runs of
        // settings. A section that came back after another one would appear twice and fail the
        // comparison below, which therefore checks grouping as well as order.
        if (sections.empty() || sections.back() != s["section"]) sections.push_back(s["section"]);
        // A setting without fields gets an empty object here, and the loop below then has nothing
        // to check.
        const auto fields = s.value("fields", json::Value::object());
        for (const auto& [name, field] : fields.items())
            EXPECT_TRUE(field.contains("description")) << s["key"] << "." << name;
    }
    EXPECT_EQ(sections, (std::vector<std::string>{"Connection", "Capabilities", "Connectors", "Telemetry & updates",
                                                  "Limits", "Appearance", "Plugins", "Source"}));

    for (const auto& s : catalog().settings) {
        ASSERT_TRUE(s.min_version) << s.key;
        unsigned major = 0, minor = 0, patch = 0;
        // Catches anything after the third number. "1.5186.0" converts three items and passes,
        // "1.5186.0-beta" would convert four, and "1.5186" only two.
        char tail = 0;
        ASSERT_EQ(std::sscanf(s.min_version->c_str(), "%u.%u.%u%c", &major, &minor, &patch, &tail), 3)
            << s.key << " " << *s.min_version;
        // For major version 1 the minor number must reach 2581, while a higher major passes with
        // any minor: 1.5186.0 passes by its minor number, 2.110.0 by its major.
        EXPECT_TRUE(major > 1 || minor >= 2581) << s.key << " " << *s.min_version;
    }
}

TEST(DesktopSettingsCatalog, SpotChecksOfTypesDispositionsAndVersions) {
    struct Row {
        const char* key;
        const char* type;
        const char* disposition;
        const char* min_version;
    };
    // Between them the rows cover all nine types and all four dispositions counted in the first
    // test, and include the first and last setting of the catalog.
    const Row rows[] = {
        {"inferenceCustomHeaders", "object", "ostrel-owned", "1.8089.0"},
        {"inferenceCredentialHelperArgs", "string[]", "ostrel-owned", "2.110.0"},
        {"egressProxyUrl", "string", "operator-configurable", "1.44121.1"},
        {"inferenceBedrockServiceTier", "enum", "inapplicable", "1.5186.0"},
        {"inferenceModelPricingMultiplier", "number", "operator-configurable", "1.37937.0"},
        {"mcpPersistentAlwaysAllowEnabled", "boolean", "operator-configurable", "1.24012.9"},
        {"otlpContentCapture", "enum[]", "default", "1.15962.0"},
        {"allowedPluginMarketplaces", "object[]", "ostrel-owned", "1.17377.1"},
        {"trustBootstrapDelivery", "boolean", "inapplicable", "1.26832.0"},
    };
    for (const auto& row : rows) {
        // A null result must stop the test here, since the checks below read through the pointer.
        const auto* s = find(row.key);
        ASSERT_NE(s, nullptr) << row.key;
        EXPECT_EQ(s->type, row.type) << row.key;
        EXPECT_EQ(s->disposition, row.disposition) << row.key;
        // An absent min_version compares unequal to any text, so this also fails for a setting
        // that has none.
        EXPECT_EQ(s->min_version, row.min_version) << row.key;
    }
}

TEST(DesktopSettingsCatalog, ValuesBelongToEnumsOnly) {
    for (const auto& s : catalog().settings) {
        bool is_enum = s.type == "enum" || s.type == "enum[]";
        // Works in both directions: an enum without values fails, and so does a setting of another
        // type that lists some.
        EXPECT_EQ(!s.values.empty(), is_enum) << s.key;
    }
    // The values are compared as vectors, so their order in the catalog matters as well as their
    // spelling.
    const std::pair<const char*, std::vector<std::string>> rows[] = {
        {"inferenceProvider", {"gateway", "anthropic", "bedrock", "mantle", "vertex", "foundry"}},
        {"inferenceFoundryAuthFlow", {"device-code", "browser", "broker"}},
        {"otlpProtocol", {"http/protobuf", "http/json", "grpc"}},
        {"otlpContentCapture",
         {"userPrompts", "assistantResponses", "toolDetails", "toolContent", "rawApiBodies"}},
    };
    for (const auto& [key, values] : rows) {
        const auto* s = find(key);
        ASSERT_NE(s, nullptr) << key;
        EXPECT_EQ(s->values, values) << key;
    }
}

TEST(DesktopSettingsCatalog, RangesAreExactlyTheDocumentedOnes) {
    // Both bounds are inclusive limits as written in the catalog, stored as unsigned integers even
    // for inferenceModelPricingMultiplier, whose type is "number".
    const std::map<std::string, std::pair<std::uint64_t, std::uint64_t>> ranges = {
        {"inferenceCredentialHelperTimeoutSec", {1, 600}},
        {"inferenceStreamIdleTimeoutSec", {300, 1800}},
        {"inferenceModelPricingMultiplier", {0, 1}},
        {"mcpScheduledTaskApprovalLifetimeDays", {0, 3650}},
        {"mcpToolTimeoutSec", {60, 3600}},
        {"autoUpdaterEnforcementHours", {1, 72}},
        {"relaunchEnforcementHours", {0, 336}},
        {"configRecheckIntervalMinutes", {2, 30}},
        {"chatSessionRetentionDays", {1, 3650}},
        {"coworkSessionRetentionDays", {1, 3650}},
        {"codeSessionRetentionDays", {1, 3650}},
        {"inferenceTokenWindowHours", {1, 720}},
    };
    for (const auto& s : catalog().settings) {
        auto it = ranges.find(s.key);
        if (it == ranges.end()) {
            // Tests whether a bound is present, not whether it is nonzero, so a stray minimum of 0
            // on an unlisted setting fails too. A setting missing from the table must have neither
            // bound.
            EXPECT_FALSE(s.min || s.max) << s.key;
            continue;
        }
        EXPECT_EQ(s.min, it->second.first) << s.key;
        EXPECT_EQ(s.max, it->second.second) << s.key;
    }
}

TEST(DesktopSettingsCatalog, DefaultsAreExactlyTheFleetDefaults) {
    // The expected values are compact JSON text, which is why the string "info" keeps its quotes.
    // In builtinToolPolicy, WebSearch stands before WebFetch, so the comparison holds only while
    // dump does not sort the keys.
    const std::map<std::string, std::string> defaults = {
        {"inferenceStreamIdleTimeoutSec", "300"},
        {"mcpToolTimeoutSec", "300"},
        {"autoUpdaterEnforcementHours", "72"},
        {"relaunchEnforcementHours", "24"},
        {"configRecheckIntervalMinutes", "2"},
        {"otlpDesktopLogLevel", R"("info")"},
        {"otlpContentCapture", "[]"},
        {"modelDiscoveryEnabled", "false"},
        {"disableBundledSkills", "false"},
        {"disableAutoUpdates", "false"},
        {"modelPrefer1mContext", "true"},
        {"alwaysStartWithDefaultModel", "true"},
        {"chatAdvancedFileAnalysisEnabled", "true"},
        {"otlpTracesEnabled", "true"},
        {"builtinToolPolicy", R"({"WebSearch":"allow","WebFetch":"allow"})"},
    };
    for (const auto& s : catalog().settings) {
        auto it = defaults.find(s.key);
        // Ties the two properties together: a setting has a default exactly when its disposition
        // is "default". Presence is what counts, so a default of false is still a default.
        EXPECT_EQ(s.default_value.has_value(), s.disposition == "default") << s.key;
        if (it == defaults.end()) {
            EXPECT_FALSE(s.default_value) << s.key;
            continue;
        }
        ASSERT_TRUE(s.default_value) << s.key;
        EXPECT_EQ(s.default_value->dump(), it->second) << s.key;
    }
}

TEST(DesktopSettingsCatalog, FieldsOfObjectSettings) {
    // Collects every setting that has fields, so the comparison below finds both a setting that
    // lost its fields and one that gained them unexpectedly. Only 14 of the 19 object and object[]
    // settings describe their fields.
    std::set<std::string> with_fields;
    for (const auto& s : catalog().settings) {
        if (!s.fields.empty()) {
            with_fields.insert(s.key);
            EXPECT_TRUE(s.type == "object" || s.type == "object[]") << s.key;
        }
    }
    EXPECT_EQ(with_fields, (std::set<std::string>{"inferenceGatewayOidc", "inferenceIdpOidc", "inferenceModels",
                                                  "inferenceModelPricing", "inferenceVertexWorkforceOidc",
                                                  "allowedWorkspaceFolders", "claudeAiImport", "managedMcpServers",
                                                  "allowedPluginMcpServers", "deniedPluginMcpServers", "banner",
                                                  "orgPluginSettings", "allowedPluginMarketplaces", "bootstrapOidc"}));

    // Used in rows whose type is not an enum, where the field must list no values.
    const std::vector<std::string> none;
    struct Row {
        const char* setting;
        const char* field;
        const char* type;
        std::vector<std::string> values;
    };
    // Nested fields are stored flat under dotted names. "oauth" is an entry of its own with type
    // object, and "oauth.callbackHost" is another entry in the same map, not a member inside the
    // first.
    const Row rows[] = {
        {"inferenceGatewayOidc", "bearerTokenType", "enum", {"id_token", "access_token"}},
        {"inferenceIdpOidc", "redirectPort", "integer", none},
        {"inferenceVertexWorkforceOidc", "omitOfflineAccess", "boolean", none},
        {"inferenceModels", "anthropicFamilyTier", "enum", {"sonnet", "opus", "haiku", "fable", "mythos"}},
        {"inferenceModelPricing", "cacheWritePerMtok", "number", none},
        {"allowedWorkspaceFolders", "mode", "enum", {"rw", "ro"}},
        {"claudeAiImport", "bannerBehavior", "enum", {"off", "detect", "show"}},
        {"managedMcpServers", "server", "string", {"microsoft365", "websearch", "github"}},
        {"managedMcpServers", "oauth", "object", none},
        {"managedMcpServers", "oauth.authorizationServer", "string[]", none},
        {"managedMcpServers", "oauth.callbackHost", "enum", {"127.0.0.1", "localhost"}},
        {"managedMcpServers", "startupTimeoutSec", "integer", none},
        {"deniedPluginMcpServers", "serverUrl", "string", none},
        {"banner", "linkUrl", "string", none},
        {"orgPluginSettings", "tools", "object[]", none},
        {"orgPluginSettings", "tools.permission", "enum", {"allow", "ask", "ask-session", "blocked"}},
        {"allowedPluginMarketplaces", "credentialKind", "enum",
         {"anonymous", "userGit", "credentialHelper", "inferenceCredential"}},
    };
    for (const auto& row : rows) {
        const auto* s = find(row.setting);
        ASSERT_NE(s, nullptr) << row.setting;
        auto it = s->fields.find(row.field);
        ASSERT_NE(it, s->fields.end()) << row.setting << "." << row.field;
        EXPECT_EQ(it->second, (DesktopField{row.type, row.values})) << row.setting << "." << row.field;
    }

    // The counts include dotted entries, so a new nested field raises the number for its setting
    // as well.
    const std::pair<const char*, std::size_t> counts[] = {
        {"inferenceGatewayOidc", 11}, {"inferenceVertexWorkforceOidc", 9}, {"bootstrapOidc", 8},
        {"inferenceModels", 7},       {"managedMcpServers", 39},           {"banner", 5},
        {"orgPluginSettings", 4},     {"allowedPluginMarketplaces", 10},
    };
    for (const auto& [key, count] : counts) EXPECT_EQ(find(key)->fields.size(), count) << key;
    EXPECT_FALSE(find("bootstrapOidc")->fields.contains("omitOfflineAccess"));
    // The counts above leave out inferenceIdpOidc because this comparison ties it to
    // inferenceGatewayOidc: a field added to one must be added to the other, with the same type
    // and values.
    EXPECT_EQ(find("inferenceGatewayOidc")->fields, find("inferenceIdpOidc")->fields);
}

TEST(DesktopSettingsCatalog, AbsentKeysReadAsEmptyAndUnknownKeysAreIgnored) {
    // The first setting leaves the optional keys out and the second gives several of them as null;
    // both must read alike. The key "later" is unknown to the reader and appears at the top level
    // and inside a setting, with an array in one place and null in the other.
    auto c = json::read_text<DesktopSettingsCatalog>(R"({
        "schema_version": 1, "source": "x", "audited_at": "2026-10-04", "later": {"a": [1]},
        "settings": [
            {"key": "plain", "type": "string", "disposition": "inapplicable",
             "section": "S", "group": "G", "reason": "R", "description": "D", "later": null},
            {"key": "nulls", "type": "integer", "disposition": "default",
             "min_version": null, "min": null, "max": null, "default": null},
            {"key": "kept", "type": "object", "disposition": "default", "default": false,
             "fields": {"a.b": {"type": "enum", "values": ["x"], "description": "d"}, "c": {"type": "string"}}}
        ]})");
    ASSERT_TRUE(c) << c.error().text();
    ASSERT_EQ(c->settings.size(), 3u);
    for (const auto& s : {c->settings[0], c->settings[1]}) {
        EXPECT_EQ(s.min_version, std::nullopt) << s.key;
        EXPECT_TRUE(s.values.empty()) << s.key;
        EXPECT_EQ(s.min, std::nullopt) << s.key;
        EXPECT_EQ(s.max, std::nullopt) << s.key;
        EXPECT_EQ(s.default_value, std::nullopt) << s.key;
        EXPECT_TRUE(s.fields.empty()) << s.key;
    }
    const auto& kept = c->settings[2];
    // A default of false must survive as a value and not be taken for an absent one. The setting
    // has type object, so this also shows that the reader does not match a default against the
    // declared type.
    EXPECT_EQ(kept.default_value, json::Value(false));
    // The dotted name "a.b" stays one map key and is not split, and a field without "values" gets
    // an empty list.
    EXPECT_EQ(kept.fields, (std::map<std::string, DesktopField>{{"a.b", {"enum", {"x"}}}, {"c", {"string", {}}}}));
}

TEST(DesktopSettingsCatalog, MalformedCatalogsFailWithTheReadersError) {
    // Wraps one setting in an otherwise valid catalog, so the error can come only from that
    // setting.
    const auto doc = [](std::string setting) {
        return R"({"schema_version": 1, "settings": [)" + setting + "]}";
    };
    // Holds the required members without the braces, so each case can append the one member that
    // should fail.
    const std::string base = R"("key": "k", "type": "integer", "disposition": "default")";
    // Numbers must be written as integers, so 1.0 is refused although it is whole, and 4294967296
    // is one more than a u32 can hold. A null list of values is an error, unlike the null bounds
    // and default accepted in the test above.
    const std::pair<std::string, std::string> cases[] = {
        {doc("{" + base + R"(, "min": -1})"), "invalid value: integer `-1`, expected u64"},
        {doc("{" + base + R"(, "max": 1.5})"), "invalid type: floating point `1.5`, expected u64"},
        {doc("{" + base + R"(, "max": 1.0})"), "invalid type: floating point `1.0`, expected u64"},
        {doc("{" + base + R"(, "min": "1"})"), "invalid type: string \"1\", expected u64"},
        {R"({"schema_version": 4294967296, "settings": []})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"schema_version": -1, "settings": []})", "invalid value: integer `-1`, expected u32"},
        {R"({"schema_version": 1})", "missing field `settings`"},
        {R"({"settings": []})", "missing field `schema_version`"},
        {doc(R"({"key": "k", "type": "string"})"), "missing field `disposition`"},
        {doc("{" + base + R"(, "key": "again"})"), "duplicate field `key`"},
        {doc(R"("k")"), "invalid type: string \"k\", expected struct DesktopSetting"},
        {doc("{" + base + R"(, "values": ["a", 1]})"), "invalid type: integer `1`, expected a string"},
        {doc("{" + base + R"(, "values": null})"), "invalid type: null, expected a sequence"},
        {doc("{" + base + R"(, "fields": {"f": {"values": []}}})"), "missing field `type`"},
        {doc("{" + base + R"(, "fields": {"f": []}})"), "invalid type: sequence, expected struct DesktopField"},
        {R"([1, []])", "invalid type: sequence, expected struct DesktopSettingsCatalog"},
    };
    for (const auto& [text, error] : cases) {
        auto c = json::read_text<DesktopSettingsCatalog>(text);
        ASSERT_FALSE(c) << text;
        EXPECT_EQ(c.error().text(), error) << text;
    }
}

}  // namespace
}  // namespace ostrel::models
