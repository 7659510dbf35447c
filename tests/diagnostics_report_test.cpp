// The diagnostics report's pieces in a temporary HOME/XDG tree: the build block, the path lines
// and the debug form of profile states.
#include "diagnostics_report.hpp"

#include <sys/stat.h>

#include <chrono>
#include <string>
#include <vector>

#include <fmt/chrono.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "support/scoped_home.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::diagnostics_report {
namespace {

namespace fs = std::filesystem;

// Returns the text before each newline, keeping empty lines: "a\n\nb\n" gives "a", "" and "b".
// Text after the last newline is dropped, so callers that care must check that the input ends with
// one.
std::vector<std::string> split(const std::string& text) {
    std::vector<std::string> out;
    for (std::size_t start = 0, end; (end = text.find('\n', start)) != std::string::npos; start = end + 1)
        out.push_back(text.substr(start, end - start));
    return out;
}

// The member order matters: home is built from dir, so dir must come first, and it is then
// destroyed last.
class DiagnosticsReport : public ::testing::Test {
protected:
    testing::TempDir dir;
    testing::ScopedHome home{dir};
};

TEST_F(DiagnosticsReport, TheBuildBlockHasItsTwelveLines) {
    const auto text = build_info();
    ASSERT_TRUE(text.ends_with("\n"));
    const auto lines = split(text);
    // The size check is fatal because the fixed indexes below would otherwise read past the end.
    ASSERT_EQ(lines.size(), 12u) << text;
    const auto today = fmt::format("{:%Y-%m-%d}", std::chrono::system_clock::now());
    EXPECT_EQ(lines[0], fmt::format("{} {}", brand::current().app_slug, brand::current().version));
    EXPECT_EQ(lines[1], fmt::format("commit:    {}", buildinfo::git_sha_short()));
    EXPECT_TRUE(lines[2].starts_with("branch:    ")) << lines[2];
    EXPECT_TRUE(lines[3].starts_with("committed: ")) << lines[3];
    EXPECT_TRUE(lines[4].starts_with("built:     ")) << lines[4];
    // This line and the next tie the expected text to a debug build on x86_64 Linux.
    EXPECT_EQ(lines[5], "profile:   debug");
    EXPECT_EQ(lines[6], "os:        linux x86_64");
    EXPECT_EQ(lines[7], "");
    EXPECT_EQ(lines[8], "paths:");
    const auto logs = *basedirs::log_dir();
    EXPECT_EQ(lines[9], "  log dir:    " + logs.string());
    EXPECT_EQ(lines[10], "  log file:   " + (logs / fmt::format("ostrel.{}.log", today)).string());
    EXPECT_EQ(lines[11], "  config:     " + basedirs::config_file_path()->string());

    // The constants have their shapes: a date, and RFC 3339 UTC with a fraction.
    const auto date = std::string(buildinfo::commit_date());
    // A known date has ten characters with hyphens at indexes 4 and 7, as in 2026-03-01.
    EXPECT_TRUE(date == "unknown" || (date.size() == 10 && date[4] == '-' && date[7] == '-')) << date;
    const auto built = std::string(buildinfo::build_time());
    // The length follows from the shape 2026-03-01T09:30:00.123456Z: 10 for the date, 1 for the T,
    // 8 for the time, 1 for the point, 6 fraction digits and 1 for the Z.
    EXPECT_EQ(built.size(), 27u) << built;
    EXPECT_EQ(built.substr(0, 10), buildinfo::build_date());
    EXPECT_EQ(built[10], 'T');
    EXPECT_EQ(built[19], '.');
    EXPECT_TRUE(built.ends_with("Z")) << built;
}

TEST_F(DiagnosticsReport, WithoutAHomeThePathsAreUnavailable) {
    // HOME alone is not enough to clear, since an XDG variable names a base folder by itself.
    for (const auto* name : {"HOME", "XDG_CONFIG_HOME", "XDG_STATE_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME"})
        home.set(name, std::nullopt);
    const auto lines = split(build_info());
    // The block keeps its length without a home: placeholders replace the paths, and no line is
    // left out.
    ASSERT_EQ(lines.size(), 12u);
    EXPECT_EQ(lines[9], "  log dir:    <unavailable>");
    EXPECT_EQ(lines[10], "  log file:   <unavailable>");
    EXPECT_EQ(lines[11], "  config:     <unavailable>");
}

// Each path_line call appends two lines, the path with its kind and access, then its ACL indented
// by four spaces. Three calls therefore give six lines, with the paths at 0, 2 and 4 and the ACLs
// at 1, 3 and 5.
TEST_F(DiagnosticsReport, PathLinesTellKindAccessAndAcl) {
    const auto folder = dir / "folder";
    fs::create_directories(folder);
    const auto file = folder / "file.txt";
    testing::write_file(file, "12345");
    const auto missing = folder / "missing";
    std::vector<std::string> lines;
    path_line(lines, "folder", folder);
    path_line(lines, "file", file);
    path_line(lines, "missing", missing);
    ASSERT_EQ(lines.size(), 6u);
    EXPECT_EQ(lines[0], fmt::format("  folder: {}: dir listable", folder.string()));
    EXPECT_EQ(lines[1], "    " + *windows_acl::repair::describe_acl(folder));
    EXPECT_EQ(lines[2], fmt::format("  file: {}: 5 bytes readable", file.string()));
    EXPECT_EQ(lines[4], fmt::format("  missing: {}: <{}>", missing.string(),
                                    std::make_error_code(std::errc::no_such_file_or_directory).message()));
    // A missing path still gets its ACL line, with a bracketed text where the ACL would be.
    EXPECT_TRUE(lines[5].starts_with("    acl: <")) << lines[5];
    // Dropping the four spaces of indent leaves exactly what acl_text returns for the same path.
    EXPECT_EQ(acl_text(missing), lines[5].substr(4));

    // As another user, a private file does not open and a private folder does not list.
    ::chmod(dir.path().c_str(), 0755);
    ::chmod(folder.c_str(), 0700);
    ::chmod(file.c_str(), 0600);
    // The checks above hold for any user, but only root can switch to another one. The temporary
    // folder was opened to 0755 first, so that the other user gets as far as the folder under
    // test.
    OSTREL_REQUIRE_ROOT();
    testing::run_as_nobody([&] {
        std::vector<std::string> out;
        path_line(out, "folder", folder);
        // The kind is still known because looking up a folder needs access to its parents only,
        // while listing it needs read permission on the folder itself.
        EXPECT_EQ(out.front(), fmt::format("  folder: {}: dir UNLISTABLE: Permission denied", folder.string()));
    });
    ::chmod(folder.c_str(), 0755);
    // The folder is open again by now, so the other user can look up the file and see its 5 bytes.
    // Opening it is what mode 0600 refuses.
    testing::run_as_nobody([&] {
        std::vector<std::string> out;
        path_line(out, "file", file);
        EXPECT_EQ(out.front(), fmt::format("  file: {}: 5 bytes UNREADABLE: Permission denied", file.string()));
    });
}

// Variants without fields print as a bare name, the others as name and fields in braces. Strings
// are quoted with inner quotes escaped by a backslash, and an empty key list prints as [] instead
// of being left out.
TEST(DiagnosticsProfileState, TheDebugFormNamesTheVariantAndItsFields) {
    using S = integration::ProfileState;
    using R = integration::StaleReason;
    const struct {
        S state;
        std::string text;
    } cases[] = {
        {{S::Absent{}}, "Absent"},
        {{S::Installed{}}, "Installed"},
        {{S::Partial{{"a", "b"}}}, R"(Partial { missing_required: ["a", "b"] })"},
        {{S::Stale{R::ProxyPort, {"model"}}}, R"(Stale { reason: ProxyPort, keys: ["model"] })"},
        {{S::Stale{R::LoopbackSecret, {}}}, R"(Stale { reason: LoopbackSecret, keys: [] })"},
        {{S::Unverifiable{"no \"manifest\""}}, R"(Unverifiable { reason: "no \"manifest\"" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(debug_text(c.state), c.text);
}

}  // namespace
}  // namespace ostrel::diagnostics_report
