/*
 * Checks how a window's position and size are saved, read back and fitted to the monitors present.
 * The first group works on a real file: persist() writes the record, load_geometry() reads it, and
 * both find it through path(), which depends only on the environment and brand passed in. The
 * second group is pure arithmetic: intersects() decides whether two rectangles share area, and
 * restore() turns a saved record and a list of monitors into a usable geometry or none. Failures
 * in the file part never reach the caller; they show up as an empty result or a debug event.
 */
#include "window_state.hpp"

#include <cstdint>
#include <limits>

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::window_state {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::write_file;

constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();

// The environment is built by hand and passed to every call, so the state folder of the account
// running the tests is not touched. The file path is spelled out here and not taken from path(),
// so that path() itself can be checked against it.
struct WindowStateTest : ::testing::Test {
    testing::TempDir dir;
    platform::Environment env{{{"XDG_STATE_HOME", dir.path().string()}}};
    const brand::Brand& brand = app::brand_record;
    fs::path file = dir / "quenlo-ostrel" / "metadata" / "window-state.json";
};

TEST_F(WindowStateTest, PersistWritesAPrivateIndentedRecordThatLoadsBack) {
    ASSERT_EQ(path(env, brand), file);
    const WindowGeometry geometry{-1920, 40, 1280, 720, true};
    persist(geometry, env, brand);

    // Compares the exact text: key order, two spaces of indent and no line break at the end.
    EXPECT_EQ(read_file(file),
              "{\n  \"x\": -1920,\n  \"y\": 40,\n  \"width\": 1280,\n  \"height\": 720,\n  \"maximized\": true\n}");
    struct stat st {};
    ASSERT_EQ(::stat(file.c_str(), &st), 0);
    // The mask drops the file type and keeps the permission bits with setuid, setgid and sticky,
    // so 0600 means that only the owner can read or write.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(load_geometry(env, brand), geometry);
}

TEST_F(WindowStateTest, LoadGivesTheRecordOnlyWhenTheFileHoldsAValidOne) {
    struct Case {
        std::string name;
        std::optional<std::string> content;  // none: no file
        std::optional<WindowGeometry> expected;
    };
    // Only "maximized" may be left out, and it then counts as false; an explicit null makes the
    // whole record invalid. The value 2147483648 is one more than a signed 32-bit number can hold,
    // and it is rejected instead of wrapping.
    const std::vector<Case> cases = {
        {"maximized absent", R"({"x": 10, "y": 20, "width": 1200, "height": 900})",
         WindowGeometry{10, 20, 1200, 900, false}},
        {"other keys ignored", R"({"x": -5, "y": 0, "width": 1, "height": 2, "maximized": true, "dpi": 2})",
         WindowGeometry{-5, 0, 1, 2, true}},
        {"height missing", R"({"x": 10, "y": 20, "width": 1200})", std::nullopt},
        {"negative width", R"({"x": 10, "y": 20, "width": -1, "height": 900})", std::nullopt},
        {"x beyond 32 bits", R"({"x": 2147483648, "y": 20, "width": 1, "height": 1})", std::nullopt},
        {"maximized null", R"({"x": 1, "y": 2, "width": 3, "height": 4, "maximized": null})", std::nullopt},
        {"not JSON", "x=10", std::nullopt},
        {"not an object", "[10, 20, 1200, 900]", std::nullopt},
        {"no file", std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the file of the previous case, so that "no file" really has none. Removing a
        // file that does not exist is no error.
        fs::remove(file);
        if (c.content) {
            fs::create_directories(file.parent_path());
            write_file(file, *c.content);
        }
        EXPECT_EQ(load_geometry(env, brand), c.expected);
    }
}

TEST_F(WindowStateTest, WithoutAMetadataFolderNothingIsReadOrWritten) {
    const platform::Environment empty{{}};
    EXPECT_EQ(path(empty, brand), std::nullopt);
    EXPECT_EQ(load_geometry(empty, brand), std::nullopt);
    // Nothing to compare: the call only has to return normally when there is no place to write to.
    persist(WindowGeometry{0, 0, 800, 600, false}, empty, brand);
}

TEST_F(WindowStateTest, WriteFailuresAreLoggedAtDebugOnly) {
    testing::LogCapture log;
    // A file where a folder is needed makes creating the folders fail, so the first of the two
    // messages is logged.
    write_file(dir / "quenlo-ostrel", "a file where the state folder should be");
    persist(WindowGeometry{0, 0, 800, 600, false}, env, brand);
    auto events = log.with_message("window-state dir unavailable");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Debug);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::window_state");
    EXPECT_EQ(events[0].field("error"), "Not a directory (os error 20)");

    // Now the folders can be created, and the failure moves on to writing the file, which has a
    // message of its own.
    fs::remove(dir / "quenlo-ostrel");
    fs::create_directories(file);  // a folder in place of the file
    persist(WindowGeometry{0, 0, 800, 600, false}, env, brand);
    events = log.with_message("window geometry not persisted");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Debug);
    EXPECT_TRUE(events[0].field("error").has_value());
}

TEST(WindowStateIntersects, OverlapNeedsSharedAreaAndEdgesSaturate) {
    struct Case {
        std::string name;
        Rect a;
        Rect b;
        bool overlap;
    };
    // Edges are exclusive: from -199 a width of 200 ends at 1 and overlaps a monitor starting at
    // 0, while from -200 it ends at 0 and only touches it. From kMin the largest width ends
    // exactly at kMax.
    const std::vector<Case> cases = {
        {"inside", {100, 100, 200, 200}, {0, 0, 1920, 1080}, true},
        {"one pixel in from the left", {-199, 0, 200, 100}, {0, 0, 1920, 1080}, true},
        {"right edge touches the left edge", {-200, 0, 200, 100}, {0, 0, 1920, 1080}, false},
        {"bottom edge touches the top edge", {0, -100, 200, 100}, {0, 0, 1920, 1080}, false},
        {"far left", {-5000, 0, 1200, 900}, {0, 0, 1920, 1080}, false},
        // Without saturation the right edge of b would wrap negative and hide the overlap.
        {"right edge beyond 32 bits", {kMax - 3, 0, 1, 10}, {kMax - 5, 0, 10, 10}, true},
        {"left edge at the maximum", {kMax, 0, 100, 10}, {0, 0, 1920, 1080}, false},
        {"from the minimum across everything", {kMin, kMin, std::numeric_limits<std::uint32_t>::max(),
                                                std::numeric_limits<std::uint32_t>::max()},
         {0, 0, 1920, 1080}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Overlap does not depend on the order of the rectangles, so each case is checked both
        // ways.
        EXPECT_EQ(intersects(c.a, c.b), c.overlap);
        EXPECT_EQ(intersects(c.b, c.a), c.overlap);
    }
}

TEST(WindowStateRestore, OnlyAVisiblePositionIsUsedAndSmallSizesGrow) {
    // Two monitors side by side: the second begins at 1920, exactly where the first ends.
    const std::vector<Rect> two{{0, 0, 1920, 1080}, {1920, 0, 2560, 1440}};
    struct Case {
        std::string name;
        WindowGeometry saved;
        std::vector<Rect> monitors;
        std::optional<WindowGeometry> expected;
    };
    // Width and height are raised separately to at least 800 and 600, so 700 by 601 becomes 800 by
    // 601. Position and the maximized flag are kept as saved. Without an overlapping monitor there
    // is no result at all, not a corrected position.
    const std::vector<Case> cases = {
        {"no monitors", {10, 10, 1000, 700, false}, {}, std::nullopt},
        {"off every monitor", {-5000, 0, 1200, 900, false}, {{0, 0, 1920, 1080}}, std::nullopt},
        {"small", {100, 50, 640, 480, true}, two, WindowGeometry{100, 50, 800, 600, true}},
        {"exactly the minimum", {100, 50, 800, 600, false}, two, WindowGeometry{100, 50, 800, 600, false}},
        {"narrow but tall", {3000, 50, 700, 601, false}, two, WindowGeometry{3000, 50, 800, 601, false}},
        {"large", {2000, 100, 1800, 1000, false}, two, WindowGeometry{2000, 100, 1800, 1000, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(restore(c.saved, c.monitors), c.expected);
    }
}

}  // namespace
}  // namespace ostrel::window_state
