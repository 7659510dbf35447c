// Desktop entries read from real files under a temporary XDG tree.
#include "platform/desktop_entry.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::platform::desktop_entry {
namespace {

namespace fs = std::filesystem;
using testing::write_file;

// Makes the parent folders too, so callers can place an entry in any sub-folder. The file's suffix
// is the caller's choice, which lets a test write a valid entry under a name the search must
// ignore.
void write_entry(const fs::path& path, std::string_view name, std::string_view exec = "/bin/true") {
    fs::create_directories(path.parent_path());
    write_file(path, "[Desktop Entry]\nType=Application\nName=" + std::string(name) + "\nExec=" + std::string(exec) + "\n");
}

TEST(DesktopEntryParse, ReadsNameAndExecOfTheMainGroupOnly) {
    // Each line near the real ones is a wrong candidate: a commented Name, an action group ahead
    // of the main one, a localised key and a later group. The main header ends in CRLF. In "  Name
    // = Code\sEditor " the outer blanks go and \s becomes a space, giving "Code Editor".
    const std::string text =
        "# Name=Commented\n"
        "[Desktop Action new]\nName=Action name\nExec=/bin/action\n"
        "[Desktop Entry]\r\n"
        "Name[de]=Localised\n"
        "  Name = Code\\sEditor \n"
        "Exec=/opt/editor/bin/editor --new-window %F\n"
        "Comment=x\n"
        "[Other Group]\nName=Other\n";
    const auto entry = parse(text, "/apps/editor.desktop");
    ASSERT_TRUE(entry);
    EXPECT_EQ(entry->name, "Code Editor");
    EXPECT_EQ(entry->exec, "/opt/editor/bin/editor --new-window %F");
    EXPECT_EQ(entry->file, "/apps/editor.desktop");

    // Without a main group there is no entry at all, whereas a main group lacking Exec still gives
    // an entry, with exec left as nullopt.
    EXPECT_FALSE(parse("[Desktop Action x]\nName=Action only\n", "a.desktop"));
    EXPECT_FALSE(parse("Name=Before any group\n", "b.desktop"));
    const auto without_exec = parse("[Desktop Entry]\nName=Link\n", "c.desktop");
    ASSERT_TRUE(without_exec);
    EXPECT_EQ(without_exec->exec, std::nullopt);
}

TEST(DesktopEntryExec, SplitsQuotesAndDropsFieldCodes) {
    struct Case {
        std::string exec;
        std::vector<std::string> argv;
    };
    // A word made up only of field codes disappears, but a code inside a word just leaves a gap:
    // "--file=%f" becomes "--file=", and "100%%" becomes "100%". A quoted empty word is kept as an
    // empty argument. The semicolon is an ordinary word because no shell is involved.
    const std::vector<Case> cases = {
        {"/opt/app/app", {"/opt/app/app"}},
        {"app  --flag %U", {"app", "--flag"}},
        {"app %f %F %u %d %D %n %N %i %c %k %v %m", {"app"}},
        {"app --file=%f 100%%", {"app", "--file=", "100%"}},
        {R"("/opt/my app/run" "say \"hi\"" "a\\b" "\$HOME")", {"/opt/my app/run", "say \"hi\"", "a\\b", "$HOME"}},
        {R"(app "" x)", {"app", "", "x"}},
        {"app ; rm -rf /", {"app", ";", "rm", "-rf", "/"}},
    };
    for (const auto& c : cases) {
        const auto argv = exec_argv(c.exec);
        ASSERT_TRUE(argv) << c.exec << ": " << argv.error().text();
        EXPECT_EQ(*argv, c.argv) << c.exec;
    }
    EXPECT_EQ(exec_argv("app \"open").error().text(), "unterminated quote in Exec line");
    // The line is not blank, but dropping %U leaves no program to start, and that is an error too.
    EXPECT_EQ(exec_argv("  %U ").error().text(), "empty Exec line");
}

class DesktopEntrySearch : public ::testing::Test {
protected:
    // dir has to come first: the three paths below are initialised from it, in order of
    // declaration.
    testing::TempDir dir;
    fs::path data_home = dir / "data";
    fs::path shared = dir / "shared";
    fs::path system = dir / "system";

    // The relative entry in the middle of XDG_DATA_DIRS must be skipped without disturbing the
    // order of its neighbours.
    Environment env() const {
        return Environment({{"HOME", (dir / "home").string()},
                            {"XDG_DATA_HOME", data_home.string()},
                            {"XDG_DATA_DIRS", shared.string() + ":relative/ignored:" + system.string()}});
    }
};

TEST_F(DesktopEntrySearch, FoldersComeFromTheXdgVariablesWithTheirDefaults) {
    EXPECT_EQ(application_dirs(env()),
              (std::vector<fs::path>{data_home / "applications", shared / "applications", system / "applications"}));
    // With only HOME set, the data home falls back to .local/share below it and the shared folders
    // to the two under /usr.
    EXPECT_EQ(application_dirs(Environment(std::map<std::string, std::string, std::less<>>{{"HOME", "/home/ada"}})),
              (std::vector<fs::path>{"/home/ada/.local/share/applications", "/usr/local/share/applications",
                                     "/usr/share/applications"}));
}

TEST_F(DesktopEntrySearch, FindsTheFirstEntryByExactNameInSubFoldersToo) {
    // Both files carry the name "Editor". The shared folder stands before the system one in
    // XDG_DATA_DIRS, so its entry wins even though it lies one level deeper.
    write_entry(shared / "applications/vendor/editor.desktop", "Editor", "/bin/shared-editor");
    write_entry(system / "applications/editor.desktop", "Editor", "/bin/system-editor");
    write_entry(shared / "applications/notes.txt", "Notes");
    write_entry(system / "applications/editor-beta.desktop", "Editor Beta");

    const auto found = find_by_name("Editor", env());
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->exec, "/bin/shared-editor");

    // The data home is searched ahead of the shared folders. The entry is added after a first
    // search, so the second one has to look at the disk again.
    write_entry(data_home / "applications/mine.desktop", "Editor", "/bin/my-editor");
    EXPECT_EQ(find_by_name("Editor", env()).value()->exec, "/bin/my-editor");

    // Names are compared whole and by case: "editor" finds nothing. "Notes" finds nothing either,
    // since its file does not end in .desktop.
    EXPECT_EQ(find_by_name("editor", env()).value(), std::nullopt);
    EXPECT_EQ(find_by_name("Notes", env()).value(), std::nullopt);
    EXPECT_EQ(find_by_name("Editor Beta", env()).value()->file, system / "applications/editor-beta.desktop");
}

TEST_F(DesktopEntrySearch, AFolderThatCannotBeListedFailsOnlyWhenNoEntryMatched) {
    OSTREL_REQUIRE_ROOT();
    write_entry(shared / "applications/editor.desktop", "Editor");
    fs::create_directories(data_home / "applications");
    // The unprivileged user must be able to pass through the parents and read the shared entry.
    // Only the applications folder in the data home stays closed to it, with mode 0700.
    for (const auto& folder : {dir.path(), data_home, shared, shared / "applications"})
        ::chmod(folder.c_str(), 0755);
    ::chmod((shared / "applications/editor.desktop").c_str(), 0644);
    ::chmod((data_home / "applications").c_str(), 0700);
    // The closed folder comes first in the search order, so its failure has to be remembered while
    // the search goes on. "Editor" is then found in the shared folder and hides the failure;
    // "Browser" is found nowhere, so the failure is returned and names the folder.
    testing::run_as_nobody([&] {
        const auto found = find_by_name("Editor", env());
        ASSERT_TRUE(found) << found.error().text();
        EXPECT_TRUE(*found);
        const auto missing = find_by_name("Browser", env());
        ASSERT_FALSE(missing);
        EXPECT_EQ(missing.error().kind, io::ErrorKind::PermissionDenied);
        EXPECT_NE(missing.error().text().find((data_home / "applications").string()), std::string::npos);
    });
}

}  // namespace
}  // namespace ostrel::platform::desktop_entry
