/*
 * Checks how marketplace entries and their nested sections are read from JSON, and how some of the
 * records are written back. Reading covers optional sections, number limits, error texts, and the
 * step that folds a single theme into the theme list. Writing covers key order and the dropping of
 * absent keys, and reads the output again to show that nothing was lost. Most documents are
 * patches of one small base entry.
 */
#include "sync/manifest/marketplace.hpp"

#include <gtest/gtest.h>

#include "sync/manifest/read_cases.hpp"

namespace ostrel::sync::manifest {
namespace {

using testing::edited;
using testing::ReadCase;
using testing::read_entry;

// Carries no optional section, so whatever a test finds in one came from its own patch.
const std::string kMarketplace = R"({"id": "acme", "name": "Acme Internal", "plugin_ids": ["acme-review"]})";

// Reads a section on its own. A failed read is recorded without stopping the test and gives a
// default section, which the caller then goes on to compare.
ManifestOpenCode opencode(std::string_view section) {
    auto r = read_entry<ManifestOpenCode>(section);
    EXPECT_TRUE(r) << section << ": " << r.error().text();
    return r.value_or(ManifestOpenCode{});
}

TEST(ApplyDefaultTheme, FoldsTheSingleThemeIn) {
    const ThemeRef a1{"A", "1"}, a2{"A", "2"};
    struct Case {
        const char* name;
        const char* section;
        std::vector<ThemeRef> themes;
        std::optional<std::string> default_theme;
    };
    // The single theme is appended unless the same name and sha are already listed: {A,2} added to
    // [{A,1}] gives [{A,1},{A,2}], while {A,1} leaves that list alone. Its name becomes the
    // default only if none is set, so "B" stays. A list without a single theme sets no default.
    const Case cases[] = {
        {"alone", R"({"theme": {"name": "A", "sha": "1"}})", {a1}, "A"},
        {"already listed", R"({"theme": {"name": "A", "sha": "1"}, "themes": [{"name": "A", "sha": "1"}]})", {a1}, "A"},
        {"other sha", R"({"theme": {"name": "A", "sha": "2"}, "themes": [{"name": "A", "sha": "1"}]})", {a1, a2}, "A"},
        {"explicit default kept", R"({"theme": {"name": "A", "sha": "1"}, "default_theme": "B"})", {a1}, "B"},
        {"no theme", R"({"themes": [{"name": "A", "sha": "2"}], "theme": null})", {a2}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto section = opencode(c.section);
        EXPECT_EQ(section.themes, c.themes) << c.name;
        EXPECT_EQ(section.default_theme, c.default_theme) << c.name;
    }
}

TEST(ManifestMarketplace, ReadsEverySection) {
    // The budget is the largest 32-bit value, "strict": null must read as absent, and the theme
    // mode uses the object form with a null value.
    const auto m = read_entry<ManifestMarketplace>(edited(kMarketplace, R"({
        "allow_cross_marketplace_dependencies_on": ["community"],
        "external_marketplaces": [{"name": "community", "source": {"source": "github", "repo": "acme/plugins"}}],
        "external_plugins": [{"name": "lint", "source": {"source": "git", "url": "https://git.example/lint.git"},
                              "strict": null}],
        "claude_code": {"skill_listing_budget_chars": 4294967295},
        "opencode": {"min_client_version": "0.6.0-beta.1", "theme_mode": {"dark": null},
                     "cli_defaults": {"z": 1, "a": {"b": [null]}}}})"));
    ASSERT_TRUE(m) << m.error().text();
    EXPECT_EQ(m->plugin_ids.at(0).str(), "acme-review");
    EXPECT_EQ(m->external_marketplaces.at(0).source.repo, "acme/plugins");
    EXPECT_EQ(m->external_plugins.at(0).strict, std::nullopt);
    EXPECT_EQ(m->claude_code->skill_listing_budget_chars, 4294967295u);
    ASSERT_TRUE(m->opencode);
    EXPECT_EQ(m->opencode->theme_mode, ThemeMode::Dark);
    EXPECT_EQ(m->opencode->min_client_version, "0.6.0-beta.1");
    // The defaults are kept as free-form JSON: "z" stays ahead of "a", and the nested null
    // survives, although null elsewhere in this document means absent.
    EXPECT_EQ(m->opencode->cli_defaults.dump(), R"({"z":1,"a":{"b":[null]}})");

    // For these two sections null means the same as a missing key.
    const auto bare = read_entry<ManifestMarketplace>(edited(kMarketplace, R"({"claude_code": null, "opencode": null})"));
    ASSERT_TRUE(bare) << bare.error().text();
    EXPECT_EQ(bare->claude_code, std::nullopt);
    EXPECT_EQ(bare->opencode, std::nullopt);
    EXPECT_TRUE(bare->external_plugins.empty() && bare->allow_cross_marketplace_dependencies_on.empty());
    // A missing cli_defaults gives an empty object and not null, so it can be handled as a map
    // without a check.
    EXPECT_EQ(opencode("{}").cli_defaults, json::Value::object());
}

TEST(ManifestMarketplace, Cases) {
    // A null cli_defaults is an error even though a missing one is fine. "1.2" fails because a
    // semantic version needs three numbers, and 4294967296 is one past the 32-bit limit. Skills
    // may be a string or a list, so the number 3 matches neither form. With both id and plugin_ids
    // missing, id is reported.
    const ReadCase cases[] = {
        {"missing id", edited(kMarketplace, "{}", {"id", "plugin_ids"}), "missing field `id`"},
        {"missing plugins", edited(kMarketplace, "{}", {"plugin_ids"}), "missing field `plugin_ids`"},
        {"null list", edited(kMarketplace, R"({"external_plugins": null})"), "invalid type: null, expected a sequence"},
        {"source missing", edited(kMarketplace, R"({"external_marketplaces": [{"name": "c"}]})"),
         "missing field `source`"},
        {"theme without sha", edited(kMarketplace, R"({"opencode": {"theme": {"name": "A"}}})"), "missing field `sha`"},
        {"unknown theme mode", edited(kMarketplace, R"({"opencode": {"theme_mode": "dim"}})"),
         "unknown variant `dim`, expected one of `system`, `dark`, `light`"},
        {"bad client version", edited(kMarketplace, R"({"opencode": {"min_client_version": "1.2"}})"),
         "invalid value: string \"1.2\", expected a semantic version"},
        {"null client version", edited(kMarketplace, R"({"opencode": {"min_client_version": null}})"), ""},
        {"null cli defaults", edited(kMarketplace, R"({"opencode": {"cli_defaults": null}})"),
         "invalid type: null, expected a map"},
        {"cli defaults list", edited(kMarketplace, R"({"opencode": {"cli_defaults": []}})"),
         "invalid type: sequence, expected a map"},
        {"budget too large", edited(kMarketplace, R"({"claude_code": {"skill_listing_budget_chars": 4294967296}})"),
         "invalid value: integer `4294967296`, expected u32"},
        {"null budget", edited(kMarketplace, R"({"claude_code": {"skill_listing_budget_chars": null}})"), ""},
        {"skills as number",
         edited(kMarketplace, R"({"external_plugins": [{"name": "l", "source": {"source": "git"}, "skills": 3}]})"),
         "data did not match any variant of untagged enum ExternalPluginSkills"},
        {"blank plugin id", edited(kMarketplace, R"({"plugin_ids": [""]})"), "PluginId cannot be empty"},
    };
    testing::check_cases<ManifestMarketplace>(cases);
}

TEST(ManifestExternalPlugin, WrittenBackInKeyOrderWithoutAbsentKeys) {
    struct Case {
        const char* text;
        const char* written;
    };
    // The inputs list their keys in a different order from the output, so the order seen comes
    // from the writer. "url": null disappears, whereas "strict": false stays, because a false
    // value is present and not absent. Skills keep the form they were read in: the string "lint"
    // is not turned into a list.
    const Case cases[] = {
        {R"({"skills": "lint", "source": {"sha": "abc", "source": "git", "url": null}, "name": "l"})",
         R"({"name":"l","source":{"source":"git","sha":"abc"},"skills":"lint"})"},
        {R"({"name": "l", "strict": false, "version": "2.1.0", "description": "d", "skills": ["a", "b"],
             "source": {"ref": "v2", "path": "p", "url": "u", "repo": "r", "source": "github"}})",
         R"({"name":"l","source":{"source":"github","repo":"r","url":"u","path":"p","ref":"v2"},)"
         R"("description":"d","version":"2.1.0","strict":false,"skills":["a","b"]})"},
    };
    for (const auto& c : cases) {
        const auto p = read_entry<ManifestExternalPlugin>(c.text);
        ASSERT_TRUE(p) << c.text << ": " << p.error().text();
        // The conversion to a JSON value is the writer under test; dump() then makes its key order
        // visible.
        const json::Value out = *p;
        EXPECT_EQ(out.dump(), c.written);
        // Reading the output must give an equal record, which shows that dropping absent keys
        // loses nothing.
        EXPECT_EQ(json::read<ManifestExternalPlugin>(out).value(), *p);
    }
}

TEST(ManifestExternalMarketplaceSource, WrittenBackWithoutAbsentKeys) {
    struct Case {
        const char* text;
        const char* written;
    };
    // The second row starts with ref, url, a null repo and source; it must come out as source,
    // url, ref, with no repo key at all.
    const Case cases[] = {
        {R"({"source": "github"})", R"({"source":"github"})"},
        {R"({"ref": "main", "url": "https://x", "repo": null, "source": "git"})",
         R"({"source":"git","url":"https://x","ref":"main"})"},
    };
    for (const auto& c : cases) {
        const auto s = read_entry<ManifestExternalMarketplaceSource>(c.text);
        ASSERT_TRUE(s) << c.text << ": " << s.error().text();
        const json::Value out = *s;
        EXPECT_EQ(out.dump(), c.written);
        EXPECT_EQ(json::read<ManifestExternalMarketplaceSource>(out).value(), *s);
    }
}

TEST(ThemeMode, WrittenAsTheString) {
    for (auto mode : {ThemeMode::System, ThemeMode::Dark, ThemeMode::Light}) {
        // Reading also takes the object form {"dark": null}, but writing must give the plain
        // string. Reading that string back closes the circle for all three modes listed here.
        const json::Value out = mode;
        EXPECT_EQ(out, json::Value(text(mode)));
        EXPECT_EQ(json::read<ThemeMode>(out).value(), mode);
    }
}

}  // namespace
}  // namespace ostrel::sync::manifest
