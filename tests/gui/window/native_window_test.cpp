// The settings window's rules that need no display: where the webview may go, and the window's
// geometry in logical pixels from what the toolkit reports.
#include "gui/window/native.hpp"

#include <gtest/gtest.h>

#include "gui/loop/gui_app_home.hpp"

namespace ostrel::gui::window::native {
namespace {

// A page is allowed by its whole address start, scheme and host together, so different paths under
// the app's host pass alike.
TEST(GuiWindowNavigation, OnlyTheAppsOwnPagesAndTheBlankPageAreAllowed) {
    for (const auto* uri : {"nb://nb.localhost/index.html", "nb://nb.localhost/assets/js/ostrel.js", "about:blank"})
        EXPECT_TRUE(allow_navigation(uri)) << uri;
    for (const auto* uri : {"nb://other.localhost/index.html", "nb://nb.localhost.example/", "https://nb.localhost/",
                            "http://nb.localhost/index.html", "https://nb.localhost.example/", "NB://nb.localhost/",
                            "about:srcdoc", "file:///etc/hostname", "ftp://example.com/", ""})
        EXPECT_FALSE(allow_navigation(uri)) << uri;
}

class ReportingToolkit final : public testing::FakeToolkit {
public:
    std::optional<toolkit::NativeGeometry> window_geometry() const override { return reported; }

    std::optional<toolkit::NativeGeometry> reported;
};

TEST(GuiWindowGeometry, PhysicalPixelsBecomeLogicalRoundedWithTheFloorAndNoneWithoutAPosition) {
    ReportingToolkit toolkit;
    const NativeSettingsWindow window(toolkit);
    toolkit.reported = toolkit::NativeGeometry{std::pair{301, -151}, 2401, 1999, 2, true};
    // At scale 2, 301 / 2 = 150.5 gives 151 and -151 / 2 = -75.5 gives -76, so halves round away
    // from zero; 2401 gives 1201 and 1999 gives 1000.
    EXPECT_EQ(window.current_geometry(), (WindowGeometry{151, -76, 1201, 1000, true}));
    toolkit.reported = toolkit::NativeGeometry{std::pair{10, 20}, 1000, 500, 2, false};
    // 1000 × 500 is 500 × 250 in logical pixels, below the floor, so 800 × 600 comes out.
    EXPECT_EQ(window.current_geometry(), (WindowGeometry{5, 10, 800, 600, false}));
    toolkit.reported->position.reset();
    EXPECT_EQ(window.current_geometry(), std::nullopt);
    // inner_size needs no position and passes on the reported pixels, neither divided by the scale
    // nor raised to the floor.
    EXPECT_EQ(window.inner_size(), (std::pair<std::uint32_t, std::uint32_t>{1000, 500}));
}

}  // namespace
}  // namespace ostrel::gui::window::native
