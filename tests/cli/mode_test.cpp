#include "cli/mode.hpp"

#include <gtest/gtest.h>

namespace ostrel::cli {
namespace {

TEST(Mode, GuiOnlyWithoutArgumentsAndWithoutConsole) {
    struct Case {
        std::vector<std::string> args;
        bool no_console;
        ModeChoice choice;
    };
    const Case cases[] = {
        {{"ostrel"}, true, {Mode::Gui, false}},
        {{"ostrel"}, false, {Mode::Command, true}},  // from a terminal: the default command
        {{"ostrel", "gui"}, false, {Mode::Command, false}},
        {{"ostrel", "proxy"}, true, {Mode::Command, false}},
        {{"ostrel", "run"}, true, {Mode::Command, true}},
        {{"ostrel", "status"}, false, {Mode::Command, true}},
        {{"ostrel", "Proxy"}, false, {Mode::Command, true}},
        {{"ostrel", "sync", "proxy"}, false, {Mode::Command, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.back() + (c.no_console ? " without console" : " from a terminal"));
        EXPECT_EQ(choose_mode(c.args, c.no_console), c.choice);
    }
}

}  // namespace
}  // namespace ostrel::cli
