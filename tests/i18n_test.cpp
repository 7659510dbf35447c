/*
 * Checks message catalogs on their way from raw text to the text a user sees. parse_catalog turns
 * "id = text" lines into entries, load_catalog lays an overlay file, picked by LANG under the
 * configuration home, over the English text, and fill, lookup, t and t_args put values into the
 * placeables. The tests before the last one pass in their own text or Environment, so the
 * variables of the machine do not matter. The last one goes through the catalog the whole process
 * shares, and so has to set real variables before the first t().
 */
#include "i18n.hpp"

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::i18n {
namespace {

namespace fs = std::filesystem;
using Entries = std::map<std::string, std::string>;

// Copies the entries into an ordered map, so that a comparison does not depend on the order in
// which the catalog holds them.
Entries sorted(const Catalog& catalog) { return {catalog.begin(), catalog.end()}; }

// Creates the parent folders first, because an ofstream does not, and replaces a file that exists,
// which the last test needs to change its overlay.
void write_file(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

TEST(I18n, ParseCatalog) {
    struct Case {
        std::string name;
        std::string text;
        Entries entries;
    };
    // The parser works line by line and knows no nesting. Of the selector, "mcp-tools = { $count
    // ->" is stored as it stands, the variant lines and the closing brace hold no "=" and drop
    // out, and the indented "nested = inner" becomes an entry of its own.
    const std::vector<Case> cases = {
        {"comments, blank lines and lines without = are skipped",
         "# heading = not an entry\n\n   # indented comment\nno equals here\nid = text\n",
         {{"id", "text"}}},
        {"both sides trimmed, split at the first =", "  a   =  x = y \t\r\nb=c", {{"a", "x = y"}, {"b", "c"}}},
        {"an id with nothing after = has an empty text", "empty =\n", {{"empty", ""}}},
        {"an empty id is skipped", " = orphan\n", {}},
        {"a later entry replaces an earlier one", "dup = first\nother = o\ndup = second\n",
         {{"dup", "second"}, {"other", "o"}}},
        {"a selector keeps its first line; an indented line with = is an entry",
         "mcp-tools = { $count ->\n    [one] one tool\n   *[other] { $count } tools\n}\n    nested = inner\n",
         {{"mcp-tools", "{ $count ->"}, {"nested", "inner"}}},
        {"no trailing line feed", "last = line", {{"last", "line"}}},
    };
    for (const auto& c : cases) EXPECT_EQ(sorted(parse_catalog(c.text)), c.entries) << c.name;
}

TEST(I18n, FillReplacesPlaceablesByArgument) {
    struct Case {
        std::string text;
        std::vector<Arg> args;
        std::string filled;
    };
    // In "{a {$a}}" the first "{" pairs with the first "}", and the content "a {$a" does not begin
    // with "$", so that brace is copied and the scan resumes right behind it. "{$a}" then gives
    // "x" and the last "}" is plain text: "{a x}".
    const std::vector<Case> cases = {
        {"{ $a } and { $b }!", {{"a", "1"}}, "1 and !"},             // a placeable without argument vanishes
        {"{$a}|{  $a\t}", {{"a", "x"}}, "x|x"},                      // the content is trimmed
        {"{ $a }", {{"a", "first"}, {"a", "second"}}, "first"},      // the first pair of a name wins
        {"{word} { word } {}", {{"word", "no"}}, "{word} { word } {}"},  // no "$": copied literally
        {"a { b", {}, "a { b"},                                      // a lone "{" is copied
        {"{ $a", {{"a", "x"}}, "{ $a"},                              // no "}" after it: copied
        {"{a {$a}}", {{"a", "x"}}, "{a x}"},                         // scanning goes on after a literal "{"
        {"{ $a }{ $b }", {{"a", "{ $b }"}, {"b", "no"}}, "{ $b }no"},   // values are not filled again
        {"{ $ a }", {{"a", "no"}, {" a", "yes"}}, "yes"},             // the name is the rest after "$"
    };
    // The input text serves as the label of a failure, since these cases have no name.
    for (const auto& c : cases) EXPECT_EQ(fill(c.text, c.args), c.filled) << c.text;
}

TEST(I18n, LookupFillsTheBrandAndFallsBackToTheId) {
    brand::Brand record = brand::default_brand;
    record.display_name = "Acme App";
    record.company = "Acme";
    const Catalog catalog = parse_catalog("m = { $app } by { $vendor }; {$app} {  $vendor } { $app }\n");
    // Unlike fill, lookup replaces the brand's placeables only in the exact spelling with one
    // space on either side, so "{$app}" and "{  $vendor }" stay as they are.
    EXPECT_EQ(lookup(catalog, "m", record), "Acme App by Acme; {$app} {  $vendor } Acme App");
    EXPECT_EQ(lookup(catalog, "tray-missing-id", record), "tray-missing-id");
}

TEST(I18n, OverlayForTheLocaleInLang) {
    testing::TempDir home;
    const auto& brand = brand::default_brand;
    const fs::path i18n_dir = home.path() / std::string(brand.short_slug) / "i18n";
    const std::string english = "greet = Hello\nbye = Goodbye\nkeep = Kept\n";
    const std::string overlay = "greet = Bonjour\nextra = Nouveau\nbye =\n";
    const Entries plain = {{"greet", "Hello"}, {"bye", "Goodbye"}, {"keep", "Kept"}};
    // Overlay entries win one by one: greet is replaced, extra is added, and keep stays English
    // because the overlay lacks it. "bye =" counts as an entry with an empty text, so it blanks
    // the message instead of falling back.
    const Entries french = {{"greet", "Bonjour"}, {"bye", ""}, {"keep", "Kept"}, {"extra", "Nouveau"}};
    write_file(i18n_dir / "fr-FR" / "ostrel.ftl", overlay);
    // This overlay and the ones below do exist on disk, so a case that still expects plain English
    // shows that the locale or the content was turned down, not that a file was absent.
    write_file(i18n_dir / "en-US" / "ostrel.ftl", overlay);
    write_file(i18n_dir / "de-DE" / "ostrel.ftl", "greet = \xff\n");
    write_file(i18n_dir / "fr" / "FR" / "ostrel.ftl", overlay);
    write_file(i18n_dir / "fr-FR@euro" / "ostrel.ftl", overlay);
    write_file(i18n_dir / "f\xff-FR" / "ostrel.ftl", overlay);
    // LANG naming an absolute folder must not reach it; the temporary folder has no "." to cut at.
    const fs::path outside = home.path() / "outside";
    // With a dot in the path, the cut would shorten it to some other folder, and the absolute-path
    // case would pass without testing anything.
    ASSERT_EQ(outside.string().find('.'), std::string::npos);
    write_file(outside / "ostrel.ftl", overlay);

    struct Case {
        std::optional<std::string> lang;
        bool config_home;
        Entries entries;
    };
    // LANG loses what follows the first "." and its "_" becomes "-". So "fr-FR.utf8@euro" drops
    // the modifier along with the charset and gives fr-FR, while "fr_FR@euro" has no dot, keeps
    // "@euro" and is refused as a tag.
    const std::vector<Case> cases = {
        {std::nullopt, true, plain},
        {"fr_FR.UTF-8", true, french},
        {"fr_FR", true, french},
        {"fr-FR.utf8@euro", true, french},
        {"fr_FR.UTF-8", false, plain},        // no configuration home
        {"en_US.UTF-8", true, plain},         // en-US never reads an overlay
        {"it_IT.UTF-8", true, plain},         // no file for the locale
        {"de_DE.UTF-8", true, plain},         // the overlay is not UTF-8
        {outside.string(), true, plain},      // an absolute path
        {"fr/FR", true, plain},               // a subfolder
        {"fr_FR@euro", true, plain},          // not a plain language tag
        {"f\xff_FR", true, plain},            // not UTF-8
    };
    for (const auto& c : cases) {
        std::map<std::string, std::string, std::less<>> vars;
        // Left out, the variable is absent rather than empty, and no HOME is set in its place, so
        // no configuration home can be worked out.
        if (c.config_home) vars["XDG_CONFIG_HOME"] = home.path().string();
        if (c.lang) vars["LANG"] = *c.lang;
        const platform::Environment env(vars);
        EXPECT_EQ(sorted(load_catalog(env, brand, english)), c.entries) << c.lang.value_or("<unset>");
    }
}

TEST(I18n, CompiledCatalogHoldsTheNativeIds) {
    // No variables at all: no LANG, so English only.
    const Catalog catalog = load_catalog(platform::Environment(std::map<std::string, std::string, std::less<>>{}));
    // The texts are compared with their placeables unfilled, since loading a catalog puts no
    // values in.
    const Entries expected = {
        {"tray-quit", "Quit"},
        {"tray-update-downloading", "Downloading v{ $version }… { $percent }%"},
        {"tray-drive-pending", "Drive: syncing"},
        {"drive-shared-body", "{ $from } shared { $document } with you ({ $level })."},
        {"sync-partial", "Sync finished, but { $count } agent(s) did not update: { $hosts }. Open Status for the reason."},
        {"validate-result", "{ $checks } checks · { $failed } failed · { $warned } warnings"},
        {"config-dir-repair-started", "Repairing the configuration folder — approve the administrator prompt."},
    };
    for (const auto& [id, text] : expected) {
        auto found = catalog.find(id);
        // Stops the test before the iterator is dereferenced, which would be undefined for a
        // missing id.
        ASSERT_NE(found, catalog.end()) << id;
        EXPECT_EQ(found->second, text) << id;
    }
    // Only the select messages, which the page resolves, have no text on their first line.
    for (const auto& [id, text] : catalog)
        EXPECT_EQ(text.empty(), id == "agent-reason-stale" || id == "agents-banner-more" || id == "mcp-tools") << id;
    const std::vector<Arg> args = {{"version", "1.2.3"}, {"percent", "42"}};
    EXPECT_EQ(fill(catalog.at("tray-update-downloading"), args), "Downloading v1.2.3… 42%");
}

// The process catalog is built once, at the first lookup; this test alone looks up through it.
TEST(I18n, ProcessCatalogIsBuiltOnceAtTheFirstLookup) {
    // Both variables have to be in place before the first t() below, because that call builds the
    // catalog from them.
    testing::TempDir home;
    const fs::path overlay = home.path() / std::string(brand::current().short_slug) / "i18n" / "fr-FR" / "ostrel.ftl";
    write_file(overlay, "tray-quit = Quitter\n");
    const testing::ScopedEnvironment config_home("XDG_CONFIG_HOME", home.path().string());
    const testing::ScopedEnvironment lang("LANG", "fr_FR.UTF-8");

    EXPECT_EQ(t("tray-quit"), "Quitter");
    // The overlay holds tray-quit alone, so this text comes from the English catalog beneath it.
    EXPECT_EQ(t_args("tray-update-to", {{"version", "2.0"}}), "Update to v2.0");
    EXPECT_EQ(t_args("no-such-message", {{"x", "y"}}), "no-such-message");

    // Both sources change: reading the file again for fr-FR would give "Beenden", and following
    // the new LANG, which has no overlay here, would give "Quit". Still getting "Quitter" rules
    // out either.
    write_file(overlay, "tray-quit = Beenden\n");
    const testing::ScopedEnvironment later_lang("LANG", "de_DE.UTF-8");
    EXPECT_EQ(t("tray-quit"), "Quitter");
}

}  // namespace
}  // namespace ostrel::i18n
