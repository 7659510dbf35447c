// The tray's texts and item states over state snapshots, and the drive line over drive statuses.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gui/tray/labels.hpp"

namespace ostrel::gui::tray {
namespace {

using payload::GatewayStatus;
namespace u = handlers::update;

// Sets only the two fields the labels choose between; the rest of the identity keeps its defaults.
state::VerifiedIdentity identity_with(std::optional<std::string> email, std::optional<std::string> user_id) {
    state::VerifiedIdentity identity;
    identity.email = std::move(email);
    identity.user_id = std::move(user_id);
    return identity;
}

// One state snapshot and the two answers expected from it. The name is printed on failure, as
// several cases share a label.
struct StatusCase {
    std::string name;
    GatewayStatus status;
    std::optional<state::VerifiedIdentity> identity;
    bool pat_present = false;
    std::string label;
    bool sign_out = false;
};

// The two answers follow different rules. The label looks at the gateway first and at the identity
// or token only once it is reachable, so a known identity still reads "Checking gateway…" while
// probing. Sign-out ignores the gateway: an identity, even one with neither email nor user id, or
// a stored token is enough to enable it.
TEST(TrayLabels, StatusLineAndSignOutFollowTheGatewayAndTheIdentity) {
    const GatewayStatus reachable{GatewayStatus::Reachable{5}};
    const std::vector<StatusCase> cases = {
        {"unknown", GatewayStatus{}, std::nullopt, false, "Checking gateway…", false},
        {"probing with identity", GatewayStatus{GatewayStatus::Probing{}}, identity_with("a@b.c", "u1"), false,
         "Checking gateway…", true},
        {"unreachable", GatewayStatus{GatewayStatus::Unreachable{"refused"}}, identity_with("a@b.c", std::nullopt),
         true, "Gateway unreachable", true},
        {"email first", reachable, identity_with("a@b.c", "u1"), false, "Signed in as a@b.c", true},
        {"user id without email", reachable, identity_with(std::nullopt, "u1"), false, "Signed in as u1", true},
        {"neither", reachable, identity_with(std::nullopt, std::nullopt), false, "Signed in as (verified)", true},
        {"token file only", reachable, std::nullopt, true, "PAT stored — verifying…", true},
        {"nothing", reachable, std::nullopt, false, "Not signed in", false},
    };
    for (const auto& c : cases) {
        // A new state for every case, so that no identity or token carries over from the one
        // before.
        state::AppState state;
        state.gateway_status = c.status;
        state.verified_identity = c.identity;
        state.pat_present = c.pat_present;
        EXPECT_EQ(status_label(state), c.label) << c.name;
        EXPECT_EQ(sign_out_enabled(state), c.sign_out) << c.name;
    }
}

// The tooltip is the status line, a line break and the last-sync line, so a change to either text
// changes it too. A missing summary reads "never".
TEST(TrayLabels, LastSyncLineAndTooltip) {
    state::AppState state;
    EXPECT_EQ(last_sync_label(state), "Last sync: never");
    EXPECT_EQ(tooltip(state), "Checking gateway…\nLast sync: never");
    state.last_sync_summary = "3 hosts, 12:04";
    state.gateway_status = GatewayStatus{GatewayStatus::Unreachable{"dns"}};
    EXPECT_EQ(last_sync_label(state), "Last sync: 3 hosts, 12:04");
    EXPECT_EQ(tooltip(state), "Gateway unreachable\nLast sync: 3 hosts, 12:04");
}

struct UpdateCase {
    u::UpdateUiState update;
    std::string label;
    bool enabled = true;
    std::string_view event;
};

// Downloading and Installing still carry a check request as their event. What marks them as not
// clickable is the enabled flag, so code that posts the event has to respect that flag.
TEST(TrayLabels, UpdateItemForEveryPhase) {
    const std::vector<UpdateCase> cases = {
        {{u::Unknown{}}, "Check for updates", true, "UpdateCheckRequested"},
        {{u::Current{}}, "Check for updates", true, "UpdateCheckRequested"},
        {{u::Available{"1.2.3", std::nullopt}}, "Update to v1.2.3", true, "UpdateInstallRequested"},
        {{u::Downloading{"1.2.3", 42}}, "Downloading v1.2.3… 42%", false, "UpdateCheckRequested"},
        {{u::Installing{"1.2.3"}}, "Installing v1.2.3…", false, "UpdateCheckRequested"},
        {{u::Ready{"1.2.3"}}, "Restart to finish updating", true, "UpdateRestartRequested"},
        {{u::Failed{"boom"}}, "Update check failed — retry", true, "UpdateCheckRequested"},
    };
    for (const auto& c : cases) {
        const auto item = update_item(c.update);
        // Used only to say in a failure message which phase went wrong.
        const auto phase = std::string(u::phase_word(c.update));
        EXPECT_EQ(item.label, c.label) << phase;
        EXPECT_EQ(item.enabled, c.enabled) << phase;
        EXPECT_EQ(item.event.name(), c.event) << phase;
    }
    // The requests the menu posts carry no reply target: nobody waits on a menu click.
    const auto check = update_item({u::Failed{"x"}}).event;
    // The cast gives null for another event type; stopping here keeps the next line from following
    // a null pointer.
    ASSERT_NE(check.as<ui_event::UpdateCheckRequested>(), nullptr);
    EXPECT_FALSE(check.as<ui_event::UpdateCheckRequested>()->reply_to);
}

// Absent and Undetermined are both unchecked but not the same: an absent task can be switched on,
// while an unknown state leaves the item disabled.
TEST(TrayLabels, SyncAndStartAtLoginItems) {
    EXPECT_EQ(sync_item(false).label, "Sync now");
    EXPECT_TRUE(sync_item(false).enabled);
    EXPECT_EQ(sync_item(true).label, "Syncing…");
    EXPECT_FALSE(sync_item(true).enabled);

    using context::TaskPresence;
    EXPECT_TRUE(autostart_item(TaskPresence::Present).enabled);
    EXPECT_TRUE(autostart_item(TaskPresence::Present).checked);
    EXPECT_TRUE(autostart_item(TaskPresence::Absent).enabled);
    EXPECT_FALSE(autostart_item(TaskPresence::Absent).checked);
    EXPECT_FALSE(autostart_item(TaskPresence::Undetermined).enabled);
    EXPECT_FALSE(autostart_item(TaskPresence::Undetermined).checked);
}

struct DriveCase {
    std::string name;
    drive::status::DriveStatus status;
    std::uint64_t editing = 0;
    std::string line;
};

// Each status is a copy of an earlier one with one more reason added, so a case also carries the
// weaker reasons it must win over. The failing status, for example, still has a conflict and 2
// pending uploads, yet its line speaks only of the failure.
TEST(TrayLabels, DriveLineByPrecedence) {
    drive::status::DriveStatus synced;
    synced.enabled = true;
    // A default time is enough, as the expected lines tell only whether a pass was done and show
    // no time.
    synced.synced_at = rfc3339::Time{};
    auto never_synced = synced;
    // Enabled with nothing pending, but without a finished pass: this must read as syncing, not as
    // synced.
    never_synced.synced_at.reset();
    auto pending = synced;
    pending.pending_uploads = 2;
    auto conflicts = pending;
    conflicts.conflicts.push_back(drive::conflict::ConflictNotice{
        "notes.md", "notes (conflict).md",
        identifiers::DocumentRevisionId::parse("7d0f3c2e-95a1-4c57-9a43-2f7f0a1e8b10").value(), rfc3339::Time{}});
    auto failing = conflicts;
    failing.last_error = "gateway said 500";
    auto off = failing;
    // Keeps the error, the conflict and the uploads, to show that a disabled drive hides them all.
    off.enabled = false;

    // The editing count is added to whichever line was chosen and does not affect the choice. A
    // count of 0 adds nothing; 2 turns "Drive: synced" into "Drive: synced · 2 editing".
    const std::vector<DriveCase> cases = {
        {"off wins over everything", off, 0, "Drive: off"},
        {"error over conflicts", failing, 0, "Drive: sync failing"},
        {"conflicts over pending", conflicts, 0, "Drive: conflicts to review"},
        {"uploads waiting", pending, 0, "Drive: syncing"},
        {"no pass done yet", never_synced, 0, "Drive: syncing"},
        {"synced", synced, 0, "Drive: synced"},
        {"two editing while synced", synced, 2, "Drive: synced · 2 editing"},
        {"editing while failing", failing, 1, "Drive: sync failing · 1 editing"},
    };
    for (const auto& c : cases) EXPECT_EQ(drive_line(c.status, c.editing), c.line) << c.name;
}

}  // namespace
}  // namespace ostrel::gui::tray
