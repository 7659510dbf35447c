#include "gui/webview2.hpp"

#include <regex>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "gui/support/gui_session.hpp"
#include "support/build_path.hpp"
#include "support/forked_child.hpp"
#include "support/hidden_libraries.hpp"
#include "support/log_capture.hpp"
#include "support/recording_dialog.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui::webview2 {
namespace {

TEST(RuntimeVersion, ComesFromTheLibrarysVersionFunctions) {
    EXPECT_EQ(runtime_version(ostrel::testing::build_path("tests/libfake-webkit.so")), std::optional<std::string>("2.44.3"));
}

// The two ways to fail: the first library cannot be loaded, while the C library loads but lacks
// the version functions.
TEST(RuntimeVersion, AMissingLibraryOrOneWithoutTheFunctionsIsNone) {
    EXPECT_EQ(runtime_version("libwebkit2gtk-0.0-missing.so.0"), std::nullopt);
    EXPECT_EQ(runtime_version("libc.so.6"), std::nullopt);
}

// Asked in a forked child: the installed library keeps allocations of its own for the process's
// life once loaded, which are not this program's leaks.
TEST(RuntimeVersion, TheInstalledRuntimeIsNoneOrThreeNumbers) {
    // The child only reports a string, with "none" for no runtime; the expectations stay in the
    // parent, where the test framework sees them.
    testing::ForkedChild child([](const testing::ForkedChild::Link& link) { link.report(runtime_version().value_or("none")); });
    const auto version = child.next_report();
    if (version != "none") {
        EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    }
}

const std::string kRuntimeAlertTitle = std::string(app::brand_record.display_name) + " needs the WebKitGTK runtime";
constexpr std::string_view kRuntimeAlertText =
    "The WebKitGTK 4.1 runtime is not installed on this machine, so the app cannot render its window. Install the "
    "package libwebkit2gtk-4.1-0 with your package manager, then start the app again.";

TEST(EnsureRuntime, APresentRuntimeIsLoggedWithItsVersionAndAlertsNobody) {
    const testing::LogCapture log;
    testing::RecordingDialog dialog;
    EXPECT_TRUE(ensure_runtime(dialog, app::brand_record, testing::build_path("tests/libfake-webkit.so")));
    EXPECT_TRUE(dialog.shown().empty());
    const auto present = log.with_message("webkitgtk runtime present");
    ASSERT_EQ(present.size(), 1u);
    EXPECT_EQ(present[0].field("version"), "2.44.3");
}

// The false result goes with exactly one alert, and the log repeats its title. The log must not
// claim a present runtime as well.
TEST(EnsureRuntime, AMissingRuntimeIsAlertedAndLogged) {
    const testing::LogCapture log;
    testing::RecordingDialog dialog;
    EXPECT_FALSE(ensure_runtime(dialog, app::brand_record, "libwebkit2gtk-0.0-missing.so.0"));
    EXPECT_EQ(dialog.shown(),
              (std::vector<testing::RecordingDialog::Shown>{{kRuntimeAlertTitle, std::string(kRuntimeAlertText)}}));
    const auto alerted = log.with_message("alerting user");
    ASSERT_EQ(alerted.size(), 1u);
    EXPECT_EQ(alerted[0].field("title"), kRuntimeAlertTitle);
    EXPECT_TRUE(log.with_message("webkitgtk runtime present").empty());
}

// The real executable on a machine without the runtime and without a display: it serves the
// proxy's ports until it stops, hence the suite's name.
TEST(ProxyPortsGuiProcessRuntime, WithoutTheRuntimeTheGuiSaysHowToInstallItAndExitsOne) {
    if (!testing::can_hide_libraries()) GTEST_SKIP() << "libraries can be hidden only where a mount namespace can be made";
    const testing::TempDir dir;
    const auto tree = testing::scratch_home(dir.path());
    // Empty display variables leave no screen for a dialog, so the alert is looked for on standard
    // error below. The suppression list matters in builds with LeakSanitizer, whose leak reports
    // can change the exit code under test.
    std::vector<std::string> environment{"DISPLAY=", "WAYLAND_DISPLAY=",
                                         "LSAN_OPTIONS=suppressions=" + testing::build_path("tests/gui-toolkit-leaks.supp")};
    // Points the program at the scratch tree, away from the real home; the log is later found
    // through the same variables.
    for (const auto& [key, value] : tree) environment.push_back(key + "=" + value);
    const auto finished = testing::run_with_libraries_hidden({std::string(kRuntimeLibrary)}, environment,
                                                             {testing::executable(), "gui"});
    EXPECT_EQ(finished.exit_code, 1) << finished.err;
    // On standard error the alert is one string, the title and the text joined by a colon and a
    // space.
    EXPECT_NE(finished.err.find(kRuntimeAlertTitle + ": " + std::string(kRuntimeAlertText)), std::string::npos)
        << finished.err;
    const auto log = testing::gui::program_log_text(platform::Environment({tree.begin(), tree.end()}));
    EXPECT_NE(log.find(kRuntimeAlertTitle), std::string::npos) << log;
    EXPECT_NE(log.find(kRuntimeAlertText), std::string::npos) << log;
}

}  // namespace
}  // namespace ostrel::gui::webview2
