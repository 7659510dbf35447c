// The tray record against a recording backend: the menu it builds, how a refresh walks the
// items, when the icon switches, what a click posts, and the badge drawn into RGBA buffers.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "gui/tray/icon.hpp"

namespace ostrel::gui::tray::icon {
namespace {

using payload::GatewayStatus;
using context::TaskPresence;

// Records every platform call as a line; a call whose line starts with `fail_prefix` fails.
struct TrayCallLog {
    // Holds only the calls that succeeded. A refused line is left out, so a test that reads this
    // list sees exactly how far the code under test got before it stopped.
    std::vector<std::string> calls;
    // The default is a control character because no recorded line begins with it. An empty string
    // would not do as the "nothing fails" value: every line starts with the empty string, so every
    // call would be refused.
    std::string fail_prefix = "\x01";
    std::map<std::string, RgbaImage> images;  // decodable inputs by their bytes
    // Filled before the call's outcome is decided, so an image shows up here even when its prepare
    // call is refused.
    std::vector<RgbaImage> prepared;
    // Raw item ids waiting to be taken, including ids that belong to no item; the backend hands
    // them out once and leaves the list empty.
    std::vector<std::uint32_t> clicks;
    std::uint32_t activations = 0;
};

// Keeps a reference to the log rather than a log of its own, because build_menu takes ownership of
// the backend and the test still has to read the calls and queue clicks afterwards. The log must
// therefore outlive the tray record that holds this backend.
class RecordingTrayBackend final : public TrayBackend {
public:
    explicit RecordingTrayBackend(TrayCallLog& log) : log_(log) {}

    // Looks the bytes up as a text key in the image map. Decoding writes no line to the calls and
    // ignores fail_prefix; a test makes it fail by leaving the key out of the map.
    std::expected<RgbaImage, std::string> decode(std::span<const unsigned char> bytes) override {
        const std::string key(bytes.begin(), bytes.end());
        if (auto found = log_.images.find(key); found != log_.images.end()) return found->second;
        return std::unexpected("unknown image format " + key);
    }
    std::expected<void, std::string> prepare_icon(IconChoice which, const RgbaImage& image) override {
        log_.prepared.push_back(image);
        return record(fmt::format("prepare {}", which == IconChoice::Badged ? "badged" : "normal"));
    }
    // Writes id, label and on/off, then a mark only for checkable items: "item 9 Start at login on
    // [x]" against "item 4 Sync now on". The label is free text, so "Drive: off" on a disabled
    // item reads "Drive: off off".
    std::expected<void, std::string> append_item(const MenuItemSpec& item) override {
        return record(fmt::format("item {} {} {}{}", static_cast<std::uint32_t>(item.id), item.label,
                                  item.enabled ? "on" : "off",
                                  item.check ? (item.checked ? " [x]" : " [ ]") : ""));
    }
    std::expected<void, std::string> append_separator() override { return record("separator"); }
    std::expected<void, std::string> create(const std::string& tooltip, IconChoice icon) override {
        return record(fmt::format("create {} {}", icon_word(icon), tooltip));
    }
    std::expected<void, std::string> set_label(Item item, const std::string& label) override {
        return record(fmt::format("label {} {}", static_cast<std::uint32_t>(item), label));
    }
    std::expected<void, std::string> set_enabled(Item item, bool enabled) override {
        return record(fmt::format("enabled {} {}", static_cast<std::uint32_t>(item), enabled));
    }
    std::expected<void, std::string> set_checked(Item item, bool checked) override {
        return record(fmt::format("checked {} {}", static_cast<std::uint32_t>(item), checked));
    }
    std::expected<void, std::string> set_tooltip(const std::string& tooltip) override {
        return record("tooltip " + tooltip);
    }
    std::expected<void, std::string> set_icon(IconChoice icon) override { return record("icon " + icon_word(icon)); }
    // The exchange hands over the queued ids and leaves an empty list, so a click can be delivered
    // once only.
    std::vector<std::uint32_t> take_clicks() override { return std::exchange(log_.clicks, {}); }
    std::uint32_t take_activations() override { return std::exchange(log_.activations, 0); }

private:
    static std::string icon_word(IconChoice icon) { return icon == IconChoice::Badged ? "badged" : "normal"; }
    // The common end of the calls that can be refused by prefix. The match is on the start of the
    // text, so "icon" refuses both icon lines while "label 6" refuses one item's label. The error
    // repeats the whole line, which lets a test check which call failed.
    std::expected<void, std::string> record(std::string line) {
        if (line.starts_with(log_.fail_prefix)) return std::unexpected("refused: " + line);
        log_.calls.push_back(std::move(line));
        return {};
    }
    TrayCallLog& log_;
};

// Gives every byte the same value, alpha included, so a changed pixel is easy to tell. Widening
// the width first makes the product a size_t: 16 by 16 gives 1024 bytes.
RgbaImage filled(std::uint32_t width, std::uint32_t height, std::uint8_t value) {
    return RgbaImage{width, height, std::vector<std::uint8_t>(std::size_t{width} * height * 4, value)};
}

// Not real image data: the bytes spell the keys under which the tests register decodable images.
const std::vector<unsigned char> kIco = {'i', 'c', 'o'};
const std::vector<unsigned char> kPng = {'p', 'n', 'g'};

// Shares one log, one autostart answer and one warning list between a test and the tray it builds.
// The callbacks capture this fixture, so the tray must not outlive it; the tests hold it in a
// local variable.
class TrayBench : public ::testing::Test {
protected:
    // Only the ICO can be decoded by default. A test of the PNG path has to register "png" itself.
    TrayBench() { log.images["ico"] = filled(16, 16, 0x10); }

    std::expected<std::unique_ptr<TrayRecord>, GuiError> build(const state::AppState& state) {
        TraySources sources;
        sources.backend = std::make_unique<RecordingTrayBackend>(log);
        // Read through a callback, so a test can change the presence member after the build and
        // have the next refresh see it.
        sources.autostart = [this] { return presence; };
        sources.icon_ico = kIco;
        sources.icon_png = kPng;
        sources.warn = [this](std::string_view line) { warnings.emplace_back(line); };
        return build_menu(std::move(sources), state);
    }
    // Returns what was logged after a size noted earlier. The mark must come from the same log,
    // since replacing the log would leave it past the end.
    std::vector<std::string> calls_since(std::size_t mark) const {
        return {log.calls.begin() + static_cast<std::ptrdiff_t>(mark), log.calls.end()};
    }

    TrayCallLog log;
    TaskPresence presence = TaskPresence::Present;
    std::vector<std::string> warnings;
};

// Also fixes the order of the build: all the items first, then the two icons, then the tray
// itself. The default state has neither an identity nor a token, hence the disabled sign-out item,
// and the fixture's Present answer gives the checked start-at-login item.
TEST_F(TrayBench, BuildsTheFourteenItemsWithSeparatorsAfterThreeSixAndNine) {
    state::AppState state;
    state.update.phase = handlers::update::Downloading{"1.2.3", 42};
    // The tray is a temporary that is gone after this line; the calls stay readable because the
    // log belongs to the fixture.
    ASSERT_TRUE(build(state));
    const std::vector<std::string> expected = {
        "item 1 Checking gateway… off",
        "item 2 Last sync: never off",
        "item 3 Drive: off off",
        "separator",
        "item 4 Sync now on",
        "item 5 Re-check on",
        "item 6 Downloading v1.2.3… 42% off",
        "separator",
        "item 7 Show settings window on",
        "item 8 Open config folder on",
        "item 9 Start at login on [x]",
        "separator",
        "item 10 Sign out off",
        "item 11 Disconnect this computer… on",
        "item 12 Reset Ostrel completely… on",
        "item 13 Remove Ostrel application… on",
        "item 14 Quit on",
        "prepare normal",
        "prepare badged",
        "create normal Checking gateway…\nLast sync: never",
    };
    EXPECT_EQ(log.calls, expected);
    EXPECT_TRUE(warnings.empty());
}

TEST_F(TrayBench, ClicksPostTheirItemsEventsAndActivationOpensSettings) {
    state::AppState state;
    state.update.phase = handlers::update::Ready{"2.0.0"};
    auto tray = build(state);
    ASSERT_TRUE(tray);
    // Line items and ids of no item post nothing; order is kept.
    log.clicks = {14, 1, 6, 99, 4, 5, 7, 8, 9, 10, 11, 12, 13, 3};
    // Activations are counted, not queued among the clicks, so their two OpenSettings events come
    // after all click events. Of the 14 ids above, 1, 3 and 99 post nothing, which leaves 11
    // events plus these 2.
    log.activations = 2;
    std::vector<std::string> names;
    for (const auto& event : (*tray)->drain_events()) {
        std::string name(event.name());
        // Items 11, 12 and 13 post the same event type and differ only in the action, so its
        // number is added to the name. For any other event the pointer is null and the name stays
        // bare.
        if (const auto* device = event.as<ui_event::OpenDeviceAction>())
            name += fmt::format(" {}", static_cast<int>(device->action));
        names.push_back(name);
    }
    const std::vector<std::string> expected = {
        "Quit", "UpdateRestartRequested", "SyncRequested", "ValidateRequested", "OpenSettings", "OpenConfigFolder",
        "AutostartToggleRequested", "LogoutRequested", "OpenDeviceAction 0", "OpenDeviceAction 1",
        "OpenDeviceAction 2", "OpenSettings", "OpenSettings",
    };
    EXPECT_EQ(names, expected);
    EXPECT_TRUE((*tray)->drain_events().empty());

    // The update item's event follows the phase on every refresh.
    state.update.phase = handlers::update::Available{"2.1.0", std::nullopt};
    // The tray was built in the Ready phase, where item 6 posted a restart request. Without this
    // refresh the click below would still be answered from that phase.
    ASSERT_TRUE((*tray)->refresh_menu(state));
    log.clicks = {6};
    const auto after = (*tray)->drain_events();
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(after[0].name(), "UpdateInstallRequested");
}

TEST_F(TrayBench, RefreshSetsEveryTextInOrderAndSwitchesTheIconOnlyOnAReachabilityChange) {
    state::AppState state;
    auto built = build(state);
    ASSERT_TRUE(built);
    // A reference into the owner held by built, which must stay alive for the rest of the test.
    auto& tray = **built;
    EXPECT_FALSE(tray.badge_shown());

    state.gateway_status = GatewayStatus{GatewayStatus::Unreachable{"refused"}};
    state.sync_in_flight = true;
    state.pat_present = true;
    presence = TaskPresence::Undetermined;
    auto mark = log.calls.size();
    ASSERT_TRUE(tray.refresh_menu(state));
    // The icon comes last, after all texts. The sync item is disabled early and relabelled later,
    // the stored token alone enables item 10, and the undetermined autostart answer both disables
    // and unchecks item 9. Item 3 has no line here, so a refresh does not touch the drive line.
    const std::vector<std::string> first = {
        "label 1 Gateway unreachable",
        "label 2 Last sync: never",
        "enabled 4 false",
        "label 6 Check for updates",
        "enabled 6 true",
        "enabled 10 true",
        "label 4 Syncing…",
        "enabled 9 false",
        "checked 9 false",
        "tooltip Gateway unreachable\nLast sync: never",
        "icon badged",
    };
    EXPECT_EQ(calls_since(mark), first);
    EXPECT_TRUE(tray.badge_shown());

    // Same reachability: texts again, the icon left alone.
    mark = log.calls.size();
    ASSERT_TRUE(tray.refresh_menu(state));
    auto again = first;
    // Drops the closing "icon badged" line, the only difference expected from an unchanged state.
    again.pop_back();
    EXPECT_EQ(calls_since(mark), again);

    // Reachable again: back to the normal icon.
    state.gateway_status = GatewayStatus{GatewayStatus::Reachable{3}};
    ASSERT_TRUE(tray.refresh_menu(state));
    EXPECT_EQ(log.calls.back(), "icon normal");
    EXPECT_FALSE(tray.badge_shown());
}

TEST_F(TrayBench, AFailedRefreshStopsThereAndKeepsWhatWasSet) {
    state::AppState state;
    auto built = build(state);
    ASSERT_TRUE(built);
    auto& tray = **built;

    // Stops the refresh in the middle: the three calls before it remain in the log and nothing
    // after it is attempted.
    log.fail_prefix = "label 6";
    auto mark = log.calls.size();
    const auto failed = tray.refresh_menu(state);
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "tray menu: refused: label 6 Check for updates");
    EXPECT_EQ(calls_since(mark),
              (std::vector<std::string>{"label 1 Checking gateway…", "label 2 Last sync: never", "enabled 4 true"}));

    // An icon that cannot be switched leaves the flag, so the next refresh tries again.
    log.fail_prefix = "icon";
    state.gateway_status = GatewayStatus{GatewayStatus::Unreachable{"dns"}};
    const auto icon_failed = tray.refresh_menu(state);
    ASSERT_FALSE(icon_failed);
    EXPECT_EQ(icon_failed.error().text(), "icon: refused: icon badged");
    EXPECT_FALSE(tray.badge_shown());
    log.fail_prefix = "\x01";
    // The state is the same as in the refused refresh. The icon is switched all the same, because
    // the flag changes only after a successful switch.
    ASSERT_TRUE(tray.refresh_menu(state));
    EXPECT_EQ(log.calls.back(), "icon badged");
    EXPECT_TRUE(tray.badge_shown());
}

struct BuildFailure {
    std::string fail_prefix;
    bool ico_decodes = true;
    bool png_decodes = true;
    std::string error;
};

// Each step puts its own words before the backend's error. When neither image decodes, the error
// is the PNG's, as that is the last one tried.
TEST_F(TrayBench, BuildFailuresNameTheirStep) {
    const std::vector<BuildFailure> cases = {
        {"item 9", true, true, "tray menu: refused: item 9 Start at login on [x]"},
        {"separator", true, true, "tray menu: refused: separator"},
        {"\x01", false, false, "icon decode: unknown image format png"},
        {"prepare badged", true, true, "icon: refused: prepare badged"},
        {"create", true, true, "tray build: refused: create normal Checking gateway…\nLast sync: never"},
    };
    for (const auto& c : cases) {
        // A fresh log also drops the "ico" image registered by the constructor, so each case
        // starts with nothing decodable and adds back what it needs.
        log = TrayCallLog{};
        log.fail_prefix = c.fail_prefix;
        if (c.ico_decodes) log.images["ico"] = filled(16, 16, 0x10);
        if (c.png_decodes) log.images["png"] = filled(8, 8, 0x20);
        const auto built = build(state::AppState{});
        ASSERT_FALSE(built) << c.fail_prefix;
        EXPECT_EQ(built.error().text(), c.error);
    }
}

TEST_F(TrayBench, AnUndecodableIcoFallsBackToThePngWithAWarning) {
    // Removes the ICO image from the constructor, which forces the fallback.
    log.images.clear();
    log.images["png"] = filled(64, 64, 0x20);
    ASSERT_TRUE(build(state::AppState{}));
    EXPECT_EQ(warnings, (std::vector<std::string>{"app icon ICO undecodable; falling back to the window icon"}));
    ASSERT_EQ(log.prepared.size(), 2u);
    EXPECT_EQ(log.prepared[0].width, 64u);
    EXPECT_EQ(log.prepared[0].pixels, filled(64, 64, 0x20).pixels);  // the normal icon is untouched
    // The badge went into a copy: the two prepared images differ although they come from the same
    // decoded PNG.
    EXPECT_NE(log.prepared[1].pixels, log.prepared[0].pixels);
}

struct DiscCase {
    std::uint32_t width;
    std::uint32_t height;
    BadgeDisc disc;
};

// The expected discs fit a radius of a quarter of the shorter side, at least 3, and a centre at
// size minus radius minus 1, at least 0. For 40 by 12 that is radius 3 and centre 36, 8; for 3 by
// 3 the centre would be -1 and becomes 0.
TEST(TrayBadge, DiscPlacementAndPaint) {
    const std::vector<DiscCase> cases = {
        {16, 16, {4, 11, 11}},
        {256, 256, {64, 191, 191}},
        {3, 3, {3, 0, 0}},
        {40, 12, {3, 36, 8}},
    };
    for (const auto& c : cases) {
        const auto label = fmt::format("{}x{}", c.width, c.height);
        const auto disc = badge_disc(c.width, c.height);
        EXPECT_EQ(disc.radius, c.disc.radius) << label;
        EXPECT_EQ(disc.centre_x, c.disc.centre_x) << label;
        EXPECT_EQ(disc.centre_y, c.disc.centre_y) << label;

        auto image = filled(c.width, c.height, 0x40);
        draw_badge(image);
        const auto r2 = static_cast<std::int64_t>(disc.radius) * disc.radius;
        for (std::uint32_t y = 0; y < c.height; ++y) {
            for (std::uint32_t x = 0; x < c.width; ++x) {
                // Converted to a signed type before subtracting, since an unsigned x left of the
                // centre would wrap around instead of giving a negative distance.
                const auto dx = static_cast<std::int64_t>(x) - disc.centre_x;
                const auto dy = static_cast<std::int64_t>(y) - disc.centre_y;
                const auto* p = &image.pixels[(std::size_t{y} * c.width + x) * 4];
                const std::vector<std::uint8_t> pixel(p, p + 4);
                // The edge belongs to the disc. At 16 by 16 with centre 11, 11 and radius 4, pixel
                // 7, 11 has distance 16 and is painted, while 7, 10 has 17 and keeps its old
                // bytes. The paint is fully opaque, replacing the alpha as well.
                const auto want = dx * dx + dy * dy <= r2 ? std::vector<std::uint8_t>{0xDC, 0x26, 0x26, 0xFF}
                                                          : std::vector<std::uint8_t>{0x40, 0x40, 0x40, 0x40};
                ASSERT_EQ(pixel, want) << label << " at " << x << "," << y;
            }
        }
    }
}

}  // namespace
}  // namespace ostrel::gui::tray::icon
