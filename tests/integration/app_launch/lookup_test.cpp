// The app lookup over desktop entries in fixture folders and executables in a temporary tree,
// its cache under an injected clock, and launches of fixture programs that leave a marker.
#include "integration/app_launch/lookup.hpp"

#include <sys/stat.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::integration::app_launch {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::write_file;

class AppLookupTest : public ::testing::Test {
protected:
    testing::TempDir dir;
    fs::path data_home = dir / "data";
    fs::path shared = dir / "shared";
    // Time moves only when a test changes this field, so expiry can be checked to the second
    // without waiting.
    std::chrono::steady_clock::time_point now{};
    // Neither candidate exists until a test creates it. The tests create only the second, so the
    // first is always a miss that has to be passed over.
    AppDescriptor descriptor{"Notes App", "Notes", {dir / "opt/notes/notes", dir / "bin/notes"}, "notes"};

    // Home, data folders and search path all point into the temporary tree, which keeps the
    // applications of the real machine out of the results.
    platform::Environment env() const {
        return platform::Environment({{"HOME", (dir / "home").string()},
                                      {"XDG_DATA_HOME", data_home.string()},
                                      {"XDG_DATA_DIRS", shared.string()},
                                      {"PATH", (dir / "path").string()}});
    }
    AppLookup lookup() const {
        // The clock reads the fixture's field on each call, so advancing `now` also affects a
        // lookup made earlier. It holds `this`, so a lookup must not outlive the fixture.
        return AppLookup(env(), [this] { return now; });
    }
    // `exec` goes into the file as given; a caller whose path has spaces must add the quotes.
    // Writing the same name again replaces the entry.
    void entry(const fs::path& applications, std::string_view name, std::string_view exec) const {
        fs::create_directories(applications);
        write_file(applications / (std::string(name) + ".desktop"),
                   "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + std::string(exec) + "\n");
    }
    // A program that writes its arguments to `marker`.
    fs::path program(const fs::path& path, const fs::path& marker) const {
        fs::create_directories(path.parent_path());
        // The output goes to a .tmp file that is then renamed, because wait_for reads the marker
        // as soon as it exists and must not see half of it. Each argument, the program's own path
        // first, is followed by a bar.
        write_file(path, "#!/bin/sh\nprintf '%s|' \"$0\" \"$@\" > \"" + marker.string() + ".tmp\"\nmv \"" +
                             marker.string() + ".tmp\" \"" + marker.string() + "\"\n");
        ::chmod(path.c_str(), 0755);
        return path;
    }
};

// Waits for the marker a started program writes; the program is never waited for itself.
std::string wait_for(const fs::path& marker) {
    // Gives up after 500 rounds of 20 ms, about 10 seconds. The marker is read either way.
    for (int i = 0; i < 500 && !fs::exists(marker); ++i) std::this_thread::sleep_for(20ms);
    return testing::read_file(marker);
}

TEST_F(AppLookupTest, AnExecutableCandidateIsInstalledWithoutAskingAnythingElse) {
    program(dir / "bin/notes", dir / "unused");
    const auto lookup = this->lookup();
    // A contrary menu result is put in the cache first, so the Installed below can only come from
    // the executable candidate.
    cache_start_menu_state(lookup, "Notes", InstalledState::NotInstalled);
    EXPECT_EQ(app_installed_state(lookup, descriptor), InstalledState::Installed);
    EXPECT_TRUE(any_candidate_exists(descriptor));

    // A plain file at a candidate path is no program; a folder neither.
    testing::TempDir other;
    fs::create_directories(other / "folder");
    write_file(other / "plain", "x");
    const AppDescriptor neither{"X", "X", {other / "folder", other / "plain", other / "missing"}, "x"};
    EXPECT_FALSE(any_candidate_exists(neither));
}

TEST_F(AppLookupTest, ADesktopEntryWithTheMenuNameInEitherDataFolderMeansInstalled) {
    struct Case {
        std::string name;
        std::optional<fs::path> applications;
        std::string entry_name;
        InstalledState state;
    };
    const std::vector<Case> cases = {
        {"user entry", data_home / "applications", "Notes", InstalledState::Installed},
        {"shared entry", shared / "applications", "Notes", InstalledState::Installed},
        {"other name", shared / "applications", "Notes Beta", InstalledState::NotInstalled},
        {"no folders", std::nullopt, "", InstalledState::NotInstalled},
    };
    for (const auto& c : cases) {
        // Each row starts with no entries, and a new lookup is made for each, so neither files nor
        // cached results carry over.
        fs::remove_all(data_home);
        fs::remove_all(shared);
        if (c.applications) entry(*c.applications, c.entry_name, "/bin/true");
        EXPECT_EQ(app_installed_state(lookup(), descriptor), c.state) << c.name;
    }
}

TEST_F(AppLookupTest, AFolderThatCannotBeListedCannotTell) {
    OSTREL_REQUIRE_ROOT();
    // The folders above are opened to everyone and only this one is closed, so nobody reaches it
    // and fails just at listing it. The answer must then be Unknown, since an entry might be
    // there.
    fs::create_directories(data_home / "applications");
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(data_home.c_str(), 0755);
    ::chmod((data_home / "applications").c_str(), 0700);
    testing::run_as_nobody([&] { EXPECT_EQ(app_installed_state(lookup(), descriptor), InstalledState::Unknown); });
}

TEST_F(AppLookupTest, MenuResultsAreCachedFiveMinutesAndUndecidedOnesFifteenSeconds) {
    // One lookup is kept throughout because its cache is what is being tested.
    const auto lookup = this->lookup();
    EXPECT_EQ(app_installed_state(lookup, descriptor), InstalledState::NotInstalled);
    entry(shared / "applications", "Notes", "/bin/true");
    // At 299 seconds the old answer still hides the new entry; one second more makes 300 and the
    // folders are read again.
    now += 299s;
    EXPECT_EQ(app_installed_state(lookup, descriptor), InstalledState::NotInstalled);
    now += 1s;
    EXPECT_EQ(app_installed_state(lookup, descriptor), InstalledState::Installed);

    cache_start_menu_state(lookup, "Notes", InstalledState::Unknown);
    // An undecided result holds at 14 seconds and is dropped at 15, after which the entry is
    // found.
    now += 14s;
    EXPECT_EQ(app_installed_state(lookup, descriptor), InstalledState::Unknown);
    now += 1s;
    EXPECT_EQ(app_installed_state(lookup, descriptor), InstalledState::Installed);
    EXPECT_EQ(lookup.cached("Notes"), InstalledState::Installed);
    EXPECT_EQ(lookup.cached("Other"), std::nullopt);
}

TEST_F(AppLookupTest, LaunchStartsTheEntrysProgramFromItsExecLine) {
    const auto marker = dir / "marker";
    const auto app = program(dir / "apps/notes app", marker);
    // Covers three rules of the Exec line: a quoted path may contain a space, `%U` disappears when
    // there are no files to open, and `$HOME` arrives as written because no shell expands it.
    entry(shared / "applications", "Notes", "\"" + app.string() + "\" --new %U \"$HOME\"");
    const auto launched = launch_app(descriptor, env());
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(wait_for(marker), app.string() + "|--new|$HOME|");
}

TEST_F(AppLookupTest, LaunchFallsBackToTheFirstExistingCandidate) {
    const auto marker = dir / "marker";
    program(dir / "bin/notes", marker);
    const auto launched = launch_app(descriptor, env());
    ASSERT_TRUE(launched) << launched.error().text();
    EXPECT_EQ(wait_for(marker), (dir / "bin/notes").string() + "|");

    // An entry whose program is gone does not stop the candidate from starting.
    fs::remove(marker);
    // The old marker was removed first, so the wait below cannot pass on the output of the earlier
    // launch.
    entry(shared / "applications", "Notes", (dir / "gone").string());
    ASSERT_TRUE(launch_app(descriptor, env()));
    EXPECT_EQ(wait_for(marker), (dir / "bin/notes").string() + "|");
}

TEST_F(AppLookupTest, LaunchErrorsNameWhatWasMissing) {
    const auto none = launch_app(descriptor, env());
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().text(),
              "Notes is not installed (no MSIX package, Start-menu entry or known install path found)");
    EXPECT_EQ(launch_entry("Notes", env()).error().text(), "no Start-menu app named Notes");

    // The entry exists but its program does not, and there is no candidate to fall back on, so the
    // failed start itself is reported.
    entry(shared / "applications", "Notes", (dir / "gone").string());
    const auto broken = launch_app(descriptor, env());
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text().rfind("start " + (dir / "gone").string() + ": ", 0), 0u) << broken.error().text();

    // Replaces the entry with one that is found by name but has nothing to run, which gives a
    // different error from an unknown name.
    write_file(shared / "applications/Notes.desktop", "[Desktop Entry]\nName=Notes\n");
    EXPECT_EQ(launch_entry("Notes", env()).error().text(), "Notes has no Exec line");
}

}  // namespace
}  // namespace ostrel::integration::app_launch
