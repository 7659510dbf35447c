/*
 * Checks that an alert reaches both the log and a dialog, and that a dialog's failure ends up in
 * the log. alert writes its event first and then calls show on the dialog it is given, so the
 * tests pass in dialogs that inspect the log or fail on purpose. The StderrDialog tests exchange
 * the process's standard error for a single call and then put it back.
 */
#include "user_alert.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/recording_dialog.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::user_alert {
namespace {

using testing::LogCapture;
using testing::RecordingDialog;

// The alert is logged before the dialog blocks, so its text is on record even if the dialog
// never returns.
class LogCheckingDialog final : public Dialog {
public:
    // Keeps only a reference, so the capture must outlive the dialog.
    explicit LogCheckingDialog(const LogCapture& log) : log_(log) {}
    std::expected<void, std::string> show(std::string_view, std::string_view) override {
        logged_before_show = log_.with_message("alerting user").size();
        return {};
    }
    std::size_t logged_before_show = 0;

private:
    const LogCapture& log_;
};

TEST(UserAlert, LogsTheAlertBeforeShowingIt) {
    LogCapture log;
    LogCheckingDialog dialog(log);
    alert("Nimbrel is already running", "Quit it first.", dialog);

    // The count was taken inside show; 0 would mean that the event came only after the dialog.
    EXPECT_EQ(dialog.logged_before_show, 1u);
    const auto events = log.with_message("alerting user");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::user_alert");
    EXPECT_EQ(events[0].field("title"), "Nimbrel is already running");
    EXPECT_EQ(events[0].field("message"), "Quit it first.");
}

TEST(UserAlert, ADialogThatCannotBeShownIsReported) {
    LogCapture log;
    // The text given here is the failure that show reports, and it must turn up in the logged
    // message.
    RecordingDialog dialog("no display");
    alert("title", "message", dialog);

    EXPECT_EQ(dialog.shown(), (std::vector<RecordingDialog::Shown>{{"title", "message"}}));
    const auto events = log.with_message("native error dialog failed: no display");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].level, obs::Level::Warn);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel");
}

// Shows the alert on a StderrDialog whose standard error is `fd` for the call.
std::expected<void, std::string> show_with_stderr(int fd) {
    // Keeps a second descriptor for the real standard error, since dup2 and close below give up
    // the original. Nothing may return between here and the restoring dup2.
    const int saved = ::dup(STDERR_FILENO);
    // A negative fd asks for standard error to be closed, not redirected.
    if (fd >= 0) ::dup2(fd, STDERR_FILENO);
    else ::close(STDERR_FILENO);
    // The result is held until standard error is back, so that a failing check in the caller can
    // still print.
    const auto shown = StderrDialog().show("Nimbrel is already running", "It is not responding.");
    ::dup2(saved, STDERR_FILENO);
    ::close(saved);
    return shown;
}

TEST(UserAlert, StderrDialogWritesTitleAndMessage) {
    testing::TempDir dir;
    const auto file = dir / "stderr.txt";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const auto shown = show_with_stderr(fd);
    ::close(fd);

    EXPECT_TRUE(shown.has_value());
    EXPECT_EQ(testing::read_file(file), "Nimbrel is already running: It is not responding.\n");
}

TEST(UserAlert, StderrDialogReportsAWriteFailure) {
    const auto shown = show_with_stderr(-1);  // standard error closed
    ASSERT_FALSE(shown.has_value());
    // Writing to a closed descriptor fails with EBADF, which is number 9 on Linux.
    EXPECT_EQ(shown.error(), "Bad file descriptor (os error 9)");
}

}  // namespace
}  // namespace ostrel::user_alert
