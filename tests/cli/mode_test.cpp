/*
 * Checks how choose_mode picks between the GUI and a command, from one table of argument lists
 * with console and display flags.
 */
#include "cli/mode.hpp"

#include <gtest/gtest.h>

namespace ostrel::cli {
namespace {

TEST(Mode, GuiOnlyWithoutArgumentsWithoutConsoleAndWithADisplay) {
    struct Case {
        std::vector<std::string> args;
        bool no_console;
        bool display;
        // The second value is false for the GUI and for `gui` and `proxy`, true for the other
        // commands. `Proxy` and `sync proxy` show that the match is by case and on the first word
        // after the program name.
        ModeChoice choice;
    };
    const Case cases[] = {
        {{"ostrel"}, true, true, {Mode::Gui, false}},
        {{"ostrel"}, false, true, {Mode::Command, true}},   // from a terminal: the default command
        {{"ostrel"}, true, false, {Mode::Command, true}},   // cron, CI: the default command
        {{"ostrel"}, false, false, {Mode::Command, true}},
        {{"ostrel", "gui"}, false, true, {Mode::Command, false}},
        {{"ostrel", "gui"}, true, false, {Mode::Command, false}},
        {{"ostrel", "proxy"}, true, true, {Mode::Command, false}},
        {{"ostrel", "run"}, true, true, {Mode::Command, true}},
        {{"ostrel", "status"}, false, true, {Mode::Command, true}},
        {{"ostrel", "Proxy"}, false, true, {Mode::Command, true}},
        {{"ostrel", "sync", "proxy"}, false, true, {Mode::Command, true}},
    };
    for (const auto& c : cases) {
        // Names the row by its last word, so the bare start is traced as `ostrel`.
        SCOPED_TRACE(c.args.back() + (c.no_console ? " without console" : " from a terminal") +
                     (c.display ? "" : ", no display"));
        EXPECT_EQ(choose_mode(c.args, c.no_console, c.display), c.choice);
    }
}

}  // namespace
}  // namespace ostrel::cli
