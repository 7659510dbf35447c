#include "gui/webview2.hpp"
#include "support/build_path.hpp"
#include "support/forked_child.hpp"

#include <regex>

#include <gtest/gtest.h>

namespace ostrel::gui::webview2 {
namespace {

TEST(RuntimeVersion, ComesFromTheLibrarysVersionFunctions) {
    EXPECT_EQ(runtime_version(ostrel::testing::build_path("tests/libfake-webkit.so")), std::optional<std::string>("2.44.3"));
}

TEST(RuntimeVersion, AMissingLibraryOrOneWithoutTheFunctionsIsNone) {
    EXPECT_EQ(runtime_version("libwebkit2gtk-0.0-missing.so.0"), std::nullopt);
    EXPECT_EQ(runtime_version("libc.so.6"), std::nullopt);
}

// Asked in a forked child: the installed library keeps allocations of its own for the process's
// life once loaded, which are not this program's leaks.
TEST(RuntimeVersion, TheInstalledRuntimeIsNoneOrThreeNumbers) {
    testing::ForkedChild child([](const testing::ForkedChild::Link& link) { link.report(runtime_version().value_or("none")); });
    const auto version = child.next_report();
    if (version != "none") {
        EXPECT_TRUE(std::regex_match(version, std::regex(R"(\d+\.\d+\.\d+)"))) << version;
    }
}

}  // namespace
}  // namespace ostrel::gui::webview2
