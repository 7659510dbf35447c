// The update command's flags, confirmation and progress display.
#include "cli/update.hpp"

#include <sstream>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ostrel::cli::update {
namespace {

TEST(UpdateFlags, AcceptsRepeatsAndNamesTheFirstStranger) {
    const std::vector<std::string> both = {"--check", "-y", "--yes", "--check"};
    // The result is a variant: it holds Flags when the arguments are known, or the unknown
    // argument as a string.
    EXPECT_EQ(std::get<Flags>(parse_flags(both)), (Flags{true, true}));
    EXPECT_EQ(std::get<Flags>(parse_flags({})), (Flags{false, false}));
    const std::vector<std::string> stranger = {"-y", "--force", "--bogus"};
    // -y comes first but is known, so --force is returned and --bogus goes unreported.
    EXPECT_EQ(std::get<std::string>(parse_flags(stranger)), "--force");
}

TEST(UpdateConfirm, OnlyYesInstalls) {
    // Case and surrounding blanks do not matter, while "yeah" shows that a leading y is not
    // enough. The last entry is end of input without any line, which declines like a bare newline.
    const std::vector<std::pair<std::string, bool>> answers = {
        {"y\n", true}, {" YES \n", true}, {"Yes", true}, {"n\n", false}, {"\n", false}, {"yeah\n", false}, {"", false}};
    for (const auto& [line, agreed] : answers) {
        std::istringstream in(line);
        std::ostringstream out;
        EXPECT_EQ(confirm("0.75.0", Prompt{in, out, true}), agreed) << line;
        EXPECT_EQ(out.str(), "install 0.75.0? [y/N] ");
    }
}

TEST(UpdateConfirm, WithoutATerminalDeclinesWithAWarning) {
    std::istringstream in("y\n");
    std::ostringstream out;
    testing::LogCapture logs;
    // A "y" is waiting in the stream, so the refusal comes from the false flag alone.
    EXPECT_FALSE(confirm("0.75.0", Prompt{in, out, false}));
    EXPECT_EQ(logs.with_message("not a terminal; re-run with --yes to install unattended").size(), 1u);
    EXPECT_TRUE(out.str().empty());
}

TEST(UpdateProgress, RewritesOneLineAndEndsItAtFullPercent) {
    ProgressState state;
    std::ostringstream err;
    // The second 42 draws nothing because the percentage is unchanged, and 120 adds nothing after
    // the line ended at 100.
    for (const auto received : {0, 10, 42, 42, 43, 100, 120}) show_progress(state, received, 100, err);
    EXPECT_EQ(err.str(), "\rdownloading…   0%\rdownloading…  10%\rdownloading…  42%\rdownloading…  43%"
                         "\rdownloading… 100%\n");

    ProgressState unknown;
    std::ostringstream once;
    // A total of 0 keeps the percentage at 0, so three calls draw one line and no newline.
    for (const auto received : {5, 50, 500}) show_progress(unknown, received, 0, once);
    EXPECT_EQ(once.str(), "\rdownloading…   0%");
}

}  // namespace
}  // namespace ostrel::cli::update
