// The English message catalog compiled into the program: its groups and ids, the key families
// the page looks up by a word the native side sends (checked against the enumerations that
// produce those words), the ids the page's own sources name, and the tray texts the native
// side formats.
#include <algorithm>
#include <cstddef>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "gui/payload.hpp"
#include "i18n.hpp"
#include "proxy/mcp_probe.hpp"
#include "proxy_probe/http.hpp"
#include "web_assets.hpp"

namespace ostrel::gui {
namespace {

// The catalog as written: message ids with their first-line text, and group headings, each in
// file order.
struct CatalogLayout {
    // Lists rather than maps, so that file order and repeated ids remain visible to the tests.
    std::vector<std::pair<std::string, std::string>> messages;
    std::vector<std::string> headings;
    std::vector<std::string> malformed;  // lines that are neither comment, message nor continuation
};

// Carriage returns count as blanks, so a line holding only one is treated as empty. The result is
// a view into the argument and lives no longer than that text.
std::string_view catalog_trim(std::string_view text) {
    const auto first = text.find_first_not_of(" \t\r");
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

// Walks the text line by line, remembering only whether a message is open. A blank line or a
// comment closes it, so an indented line after either is reported as malformed. It shares no code
// with i18n::parse_catalog, which allows one to be checked against the other.
CatalogLayout catalog_layout(std::string_view text) {
    // An id is made of lower-case words or digits joined by single hyphens, followed by ` =` and
    // then either nothing or one space and text. `tray-purge = Reset` splits into id and text,
    // `mcp-tools =` gives an empty text, and `Tray = x` or two spaces after the equals sign do not
    // match. Static, so the pattern is compiled once.
    static const std::regex message_line(R"(^([a-z0-9]+(?:-[a-z0-9]+)*) =(?: (\S.*))?$)");
    CatalogLayout layout;
    bool in_message = false;
    while (!text.empty()) {
        const auto end = text.find('\n');
        const std::string line(text.substr(0, end));
        // The last line may have no newline. Adding 1 to npos would wrap to 0, remove nothing and
        // keep the loop running forever, so the whole rest is removed instead.
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (catalog_trim(line).empty()) {
            in_message = false;
        } else if (line.starts_with('#')) {
            in_message = false;
            // Two heading styles count: a line starting with `##`, and a comment ending in `---`.
            // Other comments are skipped.
            const bool heading = line.starts_with("##") || line.ends_with("---");
            if (heading) {
                std::string_view name = line;
                // For `# Tray ---` this drops the leading `#`, then the trailing hyphens, leaving
                // ` Tray `, which the trim below turns into `Tray`. Hyphens inside a heading stay,
                // because only those at the end are cut.
                name.remove_prefix(name.find_first_not_of('#'));
                name = name.substr(0, name.find_last_not_of('-') + 1);
                layout.headings.emplace_back(catalog_trim(name));
            }
        } else if (line.front() == ' ') {
            // The text of a continuation line is not kept, only its position is checked. Asking
            // for the first character is fine here, as empty lines were handled above.
            if (!in_message) layout.malformed.push_back(line);
        } else if (std::smatch found; std::regex_match(line, found, message_line)) {
            // The match refers to `line`, which ends with this round, so both parts are copied
            // into strings. An absent text group becomes an empty string.
            layout.messages.emplace_back(found[1], found[2]);
            in_message = true;
        } else {
            layout.malformed.push_back(line);
        }
    }
    return layout;
}

const CatalogLayout& compiled_layout() {
    // Parsed at the first call and kept for the life of the program, so the reference returned
    // stays valid.
    static const CatalogLayout layout = catalog_layout(i18n::compiled_catalog());
    return layout;
}

// Repeated ids collapse in the set, and the comparison of sizes in the first test relies on that.
std::set<std::string> compiled_ids() {
    std::set<std::string> ids;
    for (const auto& [id, text] : compiled_layout().messages) ids.insert(id);
    return ids;
}

TEST(MessageCatalog, GroupsInOrderUniqueIdsOneMessagePerLine) {
    const auto& layout = compiled_layout();
    // Compares both the spelling and the order of the headings, so moving a group in the catalog
    // fails here as well as renaming one.
    EXPECT_EQ(layout.headings, (std::vector<std::string>{
                                   "First line",
                                   "Setup wizard",
                                   "Sync / actions",
                                   "Sign-in",
                                   "Gateway",
                                   "Marketplace",
                                   "Agents tab",
                                   "Agents tab — plain-language state, actions, drawer",
                                   "Status tab",
                                   "Settings tab",
                                   "Activity drawer / footer",
                                   "Topbar / navigation",
                                   "Profile tab",
                                   "Profile — labels and empty states",
                                   "Marketplace badges / detail / empty",
                                   "Agents (the coding agents on this computer)",
                                   "Agents (tab summary + setup)",
                                   "Setup gateway probe",
                                   "Native menu bar",
                                   "Tray",
                                   "Topbar overflow menu",
                                   "Action outcomes",
                                   "Setup: settling, finishing, and committing the gateway",
                                   "Governance, requests, setup health and settings",
                                   "Verdicts",
                                   "Settings — personal subscriptions",
                               }));
    EXPECT_EQ(layout.malformed, std::vector<std::string>{});
    EXPECT_EQ(compiled_ids().size(), layout.messages.size()) << "an id is defined twice";
    // A fixed total, to be changed together with the catalog whenever a message is added or
    // removed.
    EXPECT_EQ(layout.messages.size(), 635u);

    // Only the select messages start on their continuation lines.
    std::vector<std::string> multi_line;
    // An empty first line marks a message whose text begins on its continuation lines.
    for (const auto& [id, text] : layout.messages)
        if (text.empty()) multi_line.push_back(id);
    EXPECT_EQ(multi_line, (std::vector<std::string>{"agent-reason-stale", "agents-banner-more", "mcp-tools"}));
}

// What the native reader makes of the file: every message, once, with the text as written
// (a select message keeps its empty first line; only the page resolves those).
TEST(MessageCatalog, NativeReaderReadsEveryMessageAsWritten) {
    const auto parsed = i18n::parse_catalog(i18n::compiled_catalog());
    const auto& messages = compiled_layout().messages;
    // With ids known to be unique, equal sizes and every id found below together mean that both
    // readers saw the same set.
    EXPECT_EQ(parsed.size(), messages.size()) << "a continuation line was read as a message";
    for (const auto& [id, text] : messages) {
        const auto found = parsed.find(id);
        // Has to stop the test on a miss, since the next line reads through the iterator.
        ASSERT_NE(found, parsed.end()) << id;
        EXPECT_EQ(found->second, text) << id;
    }
}

// g++ spells a declared enumerator by its name and any other value as a cast, "(E)5".
template <auto Value>
constexpr bool catalog_names_enumerator() {
    // Holds the spelled-out template argument, for example `Value = ` followed by the enumerator's
    // qualified name. The marker is 8 characters long, so at + 8 is the first character of the
    // value, and an opening parenthesis there means a cast.
    constexpr std::string_view signature = __PRETTY_FUNCTION__;
    constexpr auto at = signature.find("Value = ");
    return at != std::string_view::npos && signature[at + 8] != '(';
}

template <class E, std::size_t... I>
constexpr std::size_t catalog_enumerator_count(std::index_sequence<I...>) {
    // Adds 1 for each index whose value has a name. The leading zero fixes the type of the sum and
    // gives an empty list of indices a result.
    return (std::size_t{0} + ... + static_cast<std::size_t>(catalog_names_enumerator<static_cast<E>(I)>()));
}

// The words of every value of E, so a value added later is checked without touching this test.
template <class E>
std::vector<std::string> catalog_enum_words() {
    // Tries the values 0 to 31. The count then serves as the loop's upper bound, which requires
    // the enumerators to run from 0 without gaps: with 0, 1 and 3 the count is 3, and the loop
    // would visit the unnamed 2 and miss 3.
    constexpr std::size_t count = catalog_enumerator_count<E>(std::make_index_sequence<32>{});
    // A count of 0 means the compiler spells signatures differently, and 32 means there may be
    // more values than were tried. Either stops the build instead of checking too little.
    static_assert(count > 0 && count < 32);
    std::vector<std::string> words;
    for (std::size_t i = 0; i < count; ++i) words.emplace_back(payload::word(static_cast<E>(i)));
    return words;
}

TEST(MessageCatalog, EveryWordTheNativeSideSendsHasItsMessage) {
    using namespace payload;
    // Each prefix joined to each of its words must be an id: `tone-section-` and `ok` give
    // `tone-section-ok`. The enumerations are walked automatically, while the words written out as
    // text have to be kept in step by hand. IdentityCode and HealthState each serve two prefixes,
    // so a new value there needs two messages.
    const std::vector<std::pair<std::string, std::vector<std::string>>> families = {
        {"tone-section-", catalog_enum_words<Tone>()},
        {"gateway-state-", catalog_enum_words<GatewayReachability>()},
        {"identity-", catalog_enum_words<IdentityCode>()},
        {"overall-", catalog_enum_words<OverallCode>()},
        {"agents-status-cloud-", catalog_enum_words<IdentityCode>()},
        {"agents-status-proxy-", catalog_enum_words<proxy_probe::http::HealthState>()},
        {"agents-status-token-", catalog_enum_words<TokenCode>()},
        {"proxy-state-", catalog_enum_words<proxy_probe::http::HealthState>()},
        {"mcp-auth-", catalog_enum_words<proxy::mcp_probe::McpAuthState>()},
        {"drive-status-", catalog_enum_words<DriveCode>()},
        {"host-profile-", catalog_enum_words<ProfilePresence>()},
        {"host-app-", catalog_enum_words<AppPresence>()},
        {"setup-health-label-", catalog_enum_words<HealthCode>()},
        {"agent-kind-", catalog_enum_words<AppKind>()},
        // Words of the verdict, listing and setup records the page reads by the same rule.
        {"agent-state-",
         {"working", "ready", "attention", "needs-approval", "approval-expired", "needs-admin-approval",
          "needs-reapply", "restart-needed", "not-set-up", "not-installed", "down", "checking"}},
        {"agent-reason-",
         {"governed", "awaiting", "app-missing", "leftover-config", "awaiting-os-approval", "approval-expired",
          "restart-pending", "stale", "sync-failed", "partial", "unverifiable", "absent", "no-key",
          "personal-key-missing", "cowork-session-ambiguous", "no-models", "proxy-down", "never-probed",
          "cloud-managed", "not-routed"}},
        {"agent-action-",
         {"download", "repair", "update", "update-admin", "verify", "open", "add", "enrol", "connect",
          "open-device-management", "restart", "remove-leftover", "offer-again", "show-profile-file",
          "add-personal-key", "pick-cowork-session"}},
        {"agents-fleet-",
         {"all-working", "needs-attention", "not-working", "checking", "none-installed", "none-enabled"}},
        {"settings-schedule-", {"installed", "not-installed", "unknown"}},
        {"marketplace-cat-", {"plugins", "skills", "rules", "hooks", "mcp", "agents", "artifacts"}},
        {"marketplace-empty-", {"plugins", "skills", "rules", "hooks", "mcp", "agents", "artifacts"}},
        {"marketplace-change-", {"installed", "updated", "removed"}},
        {"setup-install-stage-", {"generate", "install", "probe"}},
    };
    const auto ids = compiled_ids();
    for (const auto& [prefix, words] : families) {
        // An empty family would pass the loop below without checking anything.
        ASSERT_FALSE(words.empty()) << prefix;
        // Goes on after a miss, so one run names the missing ids of all families.
        for (const auto& word : words) EXPECT_TRUE(ids.contains(prefix + word)) << prefix + word;
    }
    // The tones are the five the page folds; a sixth would need its own section label.
    EXPECT_EQ(catalog_enum_words<Tone>(), (std::vector<std::string>{"ok", "unknown", "probing", "warn", "err"}));
}

// Every id the page's markup and scripts name literally: the hydrated attributes and t("…").
std::set<std::string> page_literal_ids() {
    // The delimiter `re` is needed because the pattern contains a closing parenthesis followed by
    // a quote, which would end a plain raw string early.
    static const std::regex attribute(R"re(data-l10n-(?:id|placeholder|aria)="([a-z0-9-]+)")re");
    // The word boundary keeps out longer names that end in t, such as `get("x")`. Both quote
    // styles are accepted, but ids in backticks are not picked up.
    static const std::regex call(R"re(\bt\(\s*['"]([a-z0-9-]+)['"])re");
    std::set<std::string> ids;
    // The match iterators point into `source`, so it has to stay alive during the loop. The
    // temporaries passed in below do, as they last until the call returns.
    const auto collect = [&](const std::string& source) {
        for (const auto* pattern : {&attribute, &call})
            for (std::sregex_iterator it(source.begin(), source.end(), *pattern), end; it != end; ++it)
                ids.insert((*it)[1]);
    };
    collect(std::string(web_assets::index_template()));
    // Only scripts under js/ are scanned. Their bodies are raw bytes, so the length is passed
    // along instead of relying on a terminating zero.
    for (const auto& asset : web_assets::asset_table())
        if (asset.path.starts_with("js/") && asset.path.ends_with(".js"))
            collect(std::string(reinterpret_cast<const char*>(asset.body.data()), asset.body.size()));
    return ids;
}

TEST(MessageCatalog, EveryIdThePageNamesExists) {
    const auto named = page_literal_ids();
    // The scan sees both forms: the index page's pill and a script's t() call.
    EXPECT_TRUE(named.contains("brand-workspace-pill"));
    // These two guard the scan itself: if a pattern stopped matching, the loop below would have
    // fewer ids to check and would still pass.
    EXPECT_TRUE(named.contains("toast-dismiss"));
    const auto ids = compiled_ids();
    for (const auto& id : named) EXPECT_TRUE(ids.contains(id)) << id;
}

// The tray's labels and the drive's notifications as the native side formats them.
TEST(MessageCatalog, TrayAndDriveTextsResolveWithTheirArguments) {
    const auto catalog = i18n::parse_catalog(i18n::compiled_catalog());
    const auto& brand = brand::current();
    struct Case {
        std::string_view id;
        std::vector<i18n::Arg> args;
        // An owned string because one expected text is joined with the brand's display name at run
        // time.
        std::string text;
    };
    // Arguments are passed as text, numbers included: version 1.2.3 and percent 42 give
    // `Downloading v1.2.3… 42%`. The expected strings are complete, so punctuation and the
    // ellipsis character count.
    const std::vector<Case> cases = {
        {"tray-sync-now", {}, "Sync now"},
        {"tray-drive-conflicts", {}, "Drive: conflicts to review"},
        {"tray-open-settings", {}, "Show settings window"},
        {"tray-purge", {}, "Reset Ostrel completely…"},
        {"tray-update-to", {{"version", "1.2.3"}}, "Update to v1.2.3"},
        {"tray-update-downloading", {{"version", "1.2.3"}, {"percent", "42"}}, "Downloading v1.2.3… 42%"},
        {"tray-update-installing", {{"version", "1.2.3"}}, "Installing v1.2.3…"},
        {"tray-editing-count", {{"line", "Drive: synced"}, {"count", "2"}}, "Drive: synced · 2 editing"},
        {"drive-conflict-body",
         {{"path", "notes/plan.md"}, {"sibling", "plan (conflict).md"}},
         "notes/plan.md changed in two places; your edit was kept as plan (conflict).md."},
        {"drive-shared-body",
         {{"from", "Ada"}, {"document", "plan.md"}, {"level", "editor"}},
         "Ada shared plan.md with you (editor)."},
        {"drive-proposal-body", {{"from", "Ada"}, {"document", "plan.md"}}, "Ada proposed a change to plan.md."},
        {"drive-editor-body", {{"count", "3"}}, "3 editing documents in your Drive folder."},
        {"device-remove-quit", {}, "Quit Ostrel"},
        {"device-purge-title", {}, "Reset " + std::string(brand.display_name) + " completely?"},
    };
    for (const auto& c : cases) {
        // Checked first, so that a missing id is reported as such and not as a difference in text.
        ASSERT_TRUE(catalog.contains(c.id)) << c.id;
        // Works in two steps: the lookup gets the brand along with the id, then fill puts in the
        // arguments of this case.
        EXPECT_EQ(i18n::fill(i18n::lookup(catalog, c.id, brand), c.args), c.text) << c.id;
    }
}

// No text names a Windows-only thing; this build says the Linux counterpart.
TEST(MessageCatalog, NoTextNamesWindows) {
    for (const auto& [id, text] : compiled_layout().messages) {
        // The search is for substrings and respects case, so `Show settings window` passes while
        // `Windows` anywhere in a text fails.
        for (std::string_view word : {"Windows", "UAC", "LOCALAPPDATA", "Program Files", "registry"})
            EXPECT_EQ(text.find(word), std::string::npos) << id << ": " << text;
    }
}

}  // namespace
}  // namespace ostrel::gui
