// The tray's start-at-login toggle through the dispatcher, over the real autostart folder of a
// scratch XDG_CONFIG_HOME, with a tray that records the check mark it would show on each refresh.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/app.hpp"
#include "gui/command/general.hpp"
#include "gui/tray/labels.hpp"
#include "gui/support/page_harness.hpp"
#include "install/apply/schedule.hpp"

namespace ostrel::gui {
namespace {

namespace fs = std::filesystem;

// A tray whose refresh notes the start-at-login item as the real menu derives it.
class CheckMarkTray final : public Tray {
public:
    explicit CheckMarkTray(std::shared_ptr<context::OstrelContext> context) : context_(std::move(context)) {}
    std::vector<UiEvent> drain_events() override { return {}; }
    std::expected<void, GuiError> refresh_menu(const state::AppState&) override {
        const auto item = tray::autostart_item(
            install::apply::autostart_registered(context_->scheduled_tasks(), context_->environment()));
        marks.push_back(!item.enabled ? "disabled" : item.checked ? "checked" : "unchecked");
        return {};
    }
    void set_drive_line(const std::string&) override {}

    std::vector<std::string> marks;

private:
    std::shared_ptr<context::OstrelContext> context_;
};

class AutostartToggle : public testing::PageHarness {
protected:
    CheckMarkTray& tray() {
        auto owned = std::make_unique<CheckMarkTray>(context);
        auto& kept = *owned;
        app().tray() = std::move(owned);
        return kept;
    }
    void toggle() { dispatch::gui_dispatch(app(), UiEvent{ui_event::AutostartToggleRequested{}}); }
    fs::path entry() const {
        return dir / "config" / "autostart" / (install::apply::autostart_name(install::Platform::Linux) + ".desktop");
    }
    std::vector<std::string> lines_with(std::string_view start) const {
        std::vector<std::string> out;
        for (auto& line : activity_lines())
            if (line.starts_with(start)) out.push_back(line);
        return out;
    }
};

TEST_F(AutostartToggle, TwiceCreatesThenRemovesTheEntryAndTheCheckMarkFollows) {
    auto& marks = tray();
    const auto name = install::apply::autostart_name(install::Platform::Linux);
    const auto binary = command::general::running_binary();
    ASSERT_TRUE(binary);

    toggle();
    ASSERT_TRUE(fs::exists(entry()));
    std::ifstream written(entry());
    const std::string text((std::istreambuf_iterator<char>(written)), std::istreambuf_iterator<char>());
    EXPECT_NE(text.find(binary->string()), std::string::npos) << text;
    EXPECT_EQ(lines_with("logon task: "), std::vector<std::string>{"logon task: " + name});

    toggle();
    EXPECT_FALSE(fs::exists(entry()));
    EXPECT_EQ(lines_with("start at login"), std::vector<std::string>{"start at login disabled: " + name});
    EXPECT_EQ(marks.marks, (std::vector<std::string>{"checked", "unchecked"}));
    // The page sees the refreshed state and the activity lines, never an error or a reply.
    for (const auto& event : page_events())
        EXPECT_TRUE(event.channel == "state.changed" || event.channel == "log") << event.channel;
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(sink.take_all().empty());
}

TEST_F(AutostartToggle, AnEntryRemovedBehindTheCachesBackIsReportedAsNotRegistered) {
    auto& marks = tray();
    toggle();
    fs::remove(entry());
    toggle();
    EXPECT_EQ(lines_with("start at login"),
              std::vector<std::string>{"start at login was not registered: " +
                                       install::apply::autostart_name(install::Platform::Linux)});
    EXPECT_EQ(marks.marks, (std::vector<std::string>{"checked", "unchecked"}));
}

TEST_F(AutostartToggle, WithoutAnAutostartFolderOnlyAWarningIsWritten) {
    auto& marks = tray();
    home.set("XDG_CONFIG_HOME", std::nullopt);
    home.set("HOME", std::nullopt);
    toggle();
    EXPECT_EQ(lines_with("start at login"),
              std::vector<std::string>{"start at login: could not ask the scheduler whether it is registered"});
    EXPECT_TRUE(lines_with("logon task").empty());
    EXPECT_FALSE(fs::exists(dir / "config" / "autostart"));
    EXPECT_EQ(marks.marks, std::vector<std::string>{"disabled"});
}

}  // namespace
}  // namespace ostrel::gui
