// GuiError's texts, causes and cancellation, one row per variant shape.
#include "gui/error.hpp"

#include <gtest/gtest.h>

namespace ostrel::gui {
namespace {

// One expected rendering: `text` is checked against both text() and the fmt output, and an unset
// `source` means the error must report no cause at all.
struct GuiErrorRow {
    GuiError error;
    std::string text;
    std::optional<std::string> source;
};

TEST(GuiErrorText, EachVariantRendersItsTextAndChainsToItsCause) {
    const auto disk = io::error(io::ErrorKind::Other, "disk full");
    const config::ConfigFileError unreadable{config::ConfigFileError::Read{"/c/ostrel.toml", disk}};
    const update::UpdateError no_dir{update::UpdateError::NoUpdateDir{}};
    const sync::SyncError unresolvable{sync::SyncError::PathUnresolvable{}};
    // Texts taken from a nested error are read from that error, so a row fixes only what GuiError
    // adds. ConfigRead adds nothing and skips a level, giving "disk full" as its cause, while Sync
    // and Update add a prefix and give the nested error's whole text as theirs.
    const std::vector<GuiErrorRow> rows = {
        // The payload's own text; the cause is the payload's own cause.
        {{GuiError::ConfigRead{unreadable}}, unreadable.text(), "disk full"},
        {{GuiError::Io{disk}}, "io: disk full", "disk full"},
        {{GuiError::NotAuthenticated{}}, "not authenticated", std::nullopt},
        {{GuiError::Cancelled{}}, "cancelled", std::nullopt},
        {{GuiError::Sync{unresolvable}}, "sync: " + unresolvable.text(), unresolvable.text()},
        {{GuiError::Update{no_dir}}, "update: " + no_dir.text(), no_dir.text()},
        {{GuiError::Profile{"credential cache", "locked"}}, "profile: credential cache: locked", "locked"},
        {{GuiError::HostApp{"remove codex", "denied"}}, "remove codex: denied", "denied"},
        {{GuiError::TrayMenu{"no menu"}}, "tray menu: no menu", "no menu"},
        {{GuiError::TrayBuild{"no watcher"}}, "tray build: no watcher", "no watcher"},
        {{GuiError::IconImage{"bad png"}}, "icon decode: bad png", "bad png"},
        {{GuiError::Icon{"too large"}}, "icon: too large", "too large"},
        {{GuiError::Window{"create", "no display"}}, "window: create: no display", "no display"},
    };
    // EXPECT rather than ASSERT, so one wrong row does not hide the rows after it.
    for (const auto& row : rows) {
        EXPECT_EQ(row.error.text(), row.text);
        EXPECT_EQ(row.error.source(), row.source) << row.text;
        EXPECT_EQ(fmt::format("{}", row.error), row.text);
    }
}

// Auth is the one wrapper looked through here: a sign-in that was itself cancelled counts, while
// the same wrapper around GatewayMoved does not.
TEST(GuiErrorText, CancelledOrASignInCancelledCountsAsCancelled) {
    EXPECT_TRUE((GuiError{GuiError::Cancelled{}}).is_cancelled());
    EXPECT_TRUE((GuiError{GuiError::Auth{auth::setup::SignInSetupError{auth::setup::SignInSetupError::Cancelled{}}}})
                    .is_cancelled());
    EXPECT_FALSE((GuiError{GuiError::Auth{auth::setup::SignInSetupError{auth::setup::SignInSetupError::GatewayMoved{}}}})
                     .is_cancelled());
    EXPECT_FALSE((GuiError{GuiError::NotAuthenticated{}}).is_cancelled());
}

}  // namespace
}  // namespace ostrel::gui
