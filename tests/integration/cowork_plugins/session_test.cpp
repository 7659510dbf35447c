/*
 * Checks how one Cowork session folder is picked from the tree, and how the picker lists sessions
 * and pins one. The fixture's chosen() turns a lookup into one string, the folder name and the
 * rule that picked it, so a test builds folders, configuration or a cached profile and compares
 * that string. A pin and the organisation in the gateway's profile both come before the personal
 * session, and a sole usable session comes last. Several usable sessions with no rule to choose
 * between them are an error. The disk is read anew for each lookup, so tests change the tree
 * between calls.
 */
#include "integration/cowork_plugins/session.hpp"

#include <gtest/gtest.h>

#include "integration/cowork_plugins/cowork_home.hpp"
#include "support/log_capture.hpp"

namespace ostrel::integration::cowork_plugins {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

class CoworkSessions : public testing::CoworkHome {
protected:
    // The chosen session's folder name and rule, or the error's text.
    std::string chosen() const {
        const auto resolved = session_dir(env());
        if (!resolved) return "error: " + resolved.error().text();
        // There are two layers: the outer result may hold an error, and on success the inner
        // optional may still be empty. Each must be tested before it is dereferenced.
        if (!*resolved) return "none";
        EXPECT_EQ((*resolved)->session.plugins_dir, (*resolved)->session.path / "cowork_plugins");
        return (*resolved)->session.path.filename().string() + " " + std::string(text((*resolved)->source));
    }

    // Appends a [cowork] table after the existing keys. Call it at most once on a configuration,
    // since TOML does not allow the same table twice; a test that needs another pin writes the
    // whole file.
    void pin(std::string_view dir) const {
        write_file(home.config_path(), read_file(home.config_path()) + "[cowork]\nsession_org_dir = \"" +
                                           std::string(dir) + "\"\n");
    }
};

TEST_F(CoworkSessions, NoRootOrAMissingRootIsNoSession) {
    EXPECT_EQ(chosen(), "none");
    // An absent root is reported as nullopt and not as a failure.
    EXPECT_EQ(resolve::list_sessions(env()).value(), std::nullopt);
    // Without XDG_CONFIG_HOME or LOCALAPPDATA there is no root at all.
    EXPECT_EQ(resolve::list_sessions(platform::Environment({{"HOME", home.dir.path().string()}})).value(), std::nullopt);
}

TEST_F(CoworkSessions, TheGatewaysOrganisationWinsOverThePersonalSessionAndLinksAreNeverFollowed) {
    session("acct", std::string(kPersonalSession));
    session("acct", "0a1b2c3d4e5f");
    // Without a "cowork_plugins" folder this session is listed but is not usable.
    session("acct", "bare", false);
    // Links at either level point outside the root and must stay invisible.
    const auto outside = home.dir / "outside";
    fs::create_directories(outside / "org" / "cowork_plugins");
    fs::create_directory_symlink(outside / "org", root() / "acct" / "linked-org");
    fs::create_directory_symlink(outside, root() / "linked-account");

    const auto listed = resolve::list_sessions(env()).value().value();
    std::set<std::string> names;
    for (const auto& entry : listed) names.insert(entry.path.lexically_relative(root()).string());
    EXPECT_EQ(names, (std::set<std::string>{"acct/" + std::string(kPersonalSession), "acct/0a1b2c3d4e5f", "acct/bare"}));

    EXPECT_EQ(chosen(), std::string(kPersonalSession) + " personal");  // no cached profile
    // Case and hyphens are ignored: the id becomes "0a1b2c3d4e5f4789...", which starts with the
    // folder name "0a1b2c3d4e5f", so the gateway rule takes over from the personal one.
    cache_profile("0A1B2C3D-4E5F-4789-ABCD-0123456789AB");
    EXPECT_EQ(chosen(), "0a1b2c3d4e5f gateway");
}

TEST_F(CoworkSessions, OrganisationIdsMatchOnlyOnAPrefixOfEightOrMore) {
    session("acct", "0a1b2c3");
    session("acct", "ffffffff-0000");
    session("acct", std::string(kPersonalSession));
    struct Case {
        std::string organization;
        std::string expected;
    };
    // With hyphens dropped, either side may be the prefix. "ffffffff" starts the folder's
    // "ffffffff0000", and that in turn starts "ffffffff00001111". "fffffffe" differs in its eighth
    // character, and "0a1b2c3" fails even though it equals a folder name in full.
    for (const auto& c : std::vector<Case>{
             {"0A1B2C3", std::string(kPersonalSession) + " personal"},  // seven characters never match
             {"FFFFFFFF", "ffffffff-0000 gateway"},
             {"ffffffff0000-1111", "ffffffff-0000 gateway"},
             {"fffffffe", std::string(kPersonalSession) + " personal"},
         }) {
        cache_profile(c.organization);
        EXPECT_EQ(chosen(), c.expected) << c.organization;
    }
}

TEST_F(CoworkSessions, WithoutPinGatewayOrPersonalSessionOnlyASingleUsableSessionIsChosen) {
    session("acct", "bare", false);
    const testing::LogCapture logs;
    EXPECT_EQ(chosen(), "none");
    ASSERT_EQ(logs.with_message("resolve_target: no org dir carries a plugins subdir").size(), 1u);
    // The count covers the folders that were looked at, so the unusable one is included.
    EXPECT_EQ(logs.with_message("resolve_target: no org dir carries a plugins subdir")[0].field("candidates"), "1");

    session("other", "org-1");
    // "bare" is still there but is no rival, because only usable sessions are counted.
    EXPECT_EQ(chosen(), "org-1 only-session");

    session("other", "org-2");
    EXPECT_EQ(chosen(),
              "error: several Cowork org sessions are usable and none is the personal session or the one the gateway "
              "names; choose one in the ostrel (Claude Desktop › Choose session) or set cowork.session_org_dir");
    cache_profile("org-2-and-more");  // too short after the hyphens go, so still ambiguous
    // "org-2" shrinks to "org2", four characters, so it does not match although "org2andmore"
    // begins with it.
    EXPECT_TRUE(chosen().starts_with("error: several Cowork org sessions"));
}

TEST_F(CoworkSessions, APinnedFolderIsTakenBelowHomeAndNeverSwappedForAnother) {
    session("acct", std::string(kPersonalSession));
    fs::create_directories(home.dir / "home" / "pinned" / "cowork_plugins");
    pin("  ~/pinned ");
    // The blanks around the value are trimmed and "~" becomes the home folder. The pinned folder
    // lies outside the sessions root, which is accepted for a pin set in the configuration.
    EXPECT_EQ(chosen(), "pinned pinned");

    const auto bare = session("acct", "bare", false);
    write_file(home.config_path(), "gateway_url = \"https://gw.test/\"\n[cowork]\nsession_org_dir = \"" + bare.string() + "\"\n");
    // A usable personal session exists here, yet the pin is not passed over in its favour: the
    // lookup fails.
    EXPECT_EQ(chosen(), "error: cowork.session_org_dir " + bare.string() +
                            " is configured but has no cowork_plugins subdir; refusing to guess another session");
}

TEST_F(CoworkSessions, AFolderThatCannotBeListedIsAnEnumerationError) {
    fs::create_directories(root().parent_path());
    // A regular file in place of the root makes the listing fail with ENOTDIR, which must not be
    // mistaken for an absent root.
    write_file(root(), "not a folder");
    EXPECT_EQ(chosen(), "error: enumerate " + root().string() + ": Not a directory (os error 20)");
    EXPECT_FALSE(choose::session_choices(env()));
}

TEST_F(CoworkSessions, ThePickerListsNewestFirstAndPinsOnlyAListedSession) {
    const auto old_one = session("acct", "old");
    const auto bare = session("acct", "bare", false);
    const auto new_one = session("b", "new");
    // Fixed times an hour apart make the order independent of how quickly the folders were made.
    // They are set last, because creating an entry inside a folder changes that folder's time.
    const auto epoch = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    fs::last_write_time(old_one, epoch);
    fs::last_write_time(bare, epoch + std::chrono::hours(1));
    fs::last_write_time(new_one, epoch + std::chrono::hours(2));

    const auto rows = choose::session_choices(env()).value();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].path, new_one.string());
    EXPECT_EQ(rows[1].org, "bare");  // listed, though never chosen by itself
    EXPECT_EQ(rows[2].org, "old");
    EXPECT_EQ(rows[1].modified_unix - rows[2].modified_unix, 3600);
    json::Value row = rows[0];
    EXPECT_EQ(row.dump(), fmt::format(R"({{"path":"{}","org":"new","modified_unix":{}}})", new_one.string(),
                                      rows[0].modified_unix));

    const auto before = read_file(home.config_path());
    // One path lies outside the tree, one is the root and one is an account folder; only an
    // organisation folder below an account can be pinned.
    for (const auto& refused : {(home.dir / "elsewhere").string(), root().string(), (root() / "acct").string()}) {
        const auto pinned = choose::pin_session(refused, env());
        ASSERT_FALSE(pinned) << refused;
        EXPECT_TRUE(std::holds_alternative<choose::ChooseSessionError::NotACandidate>(pinned.error().value));
    }
    EXPECT_EQ(read_file(home.config_path()), before);

    const testing::LogCapture logs;
    // The "." is dropped before the path is compared with the listed sessions, and the log shows
    // the path without it.
    ASSERT_TRUE(choose::pin_session((root() / "acct" / "." / "old").string(), env()));
    EXPECT_EQ(logs.with_message("pinned the Cowork session").at(0).field("session_org"), old_one.string());
    // "old" and "new" are both usable, so without the pin this lookup would end in the ambiguity
    // error.
    EXPECT_EQ(chosen(), "old pinned");
}

}  // namespace
}  // namespace ostrel::integration::cowork_plugins
