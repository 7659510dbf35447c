// The first-use run's sync setters on a real state store: each starting block, the call, and
// the fields it must leave.
#include "gui/state/first_run.hpp"

#include <functional>

#include <gtest/gtest.h>

#include "gui/state/state_home.hpp"

namespace ostrel::gui::state {
namespace {

// Each table row shapes the run block by hand, lets one setter act on the shared state and
// compares the whole block afterwards, so a field changed beyond the listed ones fails the row
// too. The expected value starts as a snapshot of the shaped block and gets the row's edits, which
// keeps a row down to the fields that differ. The rows share one state, and each begins a new run
// before shaping it.
class FirstRunSetters : public testing::GuiStateHome {};

TEST_F(FirstRunSetters, EachSetterChangesTheRunAsOneStep) {
    struct Case {
        const char* name;
        std::function<void(FirstRunBlock&)> start;
        std::function<void(GuiState&)> call;
        std::function<void(FirstRunBlock&)> expect;  // applied to the starting block
    };
    const std::vector<Case> cases = {
        {"a succeeded sync", [](FirstRunBlock& r) { r.sync = FirstRunStatus::Installing; },
         [](GuiState& s) { record_first_run_sync(s, true); },
         [](FirstRunBlock& r) {
             r.sync = FirstRunStatus::Done;
             r.sync_result = SyncResult::Succeeded;
         }},
        {"a failed sync", [](FirstRunBlock& r) { r.sync = FirstRunStatus::Installing; },
         [](GuiState& s) { record_first_run_sync(s, false); },
         [](FirstRunBlock& r) {
             r.sync = FirstRunStatus::Failed;
             r.sync_result = SyncResult::Failed;
         }},
        {"a repeat that succeeds after a failure stays failed",
         [](FirstRunBlock& r) {
             // With the repeat in flight, the success moves sync to Done and lowers the flag, but
             // the stored Failed stays: the expectation leaves sync_result alone.
             r.sync = FirstRunStatus::Installing;
             r.sync_result = SyncResult::Failed;
             r.sync_in_flight = true;
         },
         [](GuiState& s) { record_first_run_sync(s, true); },
         [](FirstRunBlock& r) {
             r.sync = FirstRunStatus::Done;
             r.sync_in_flight = false;
         }},
        {"a repeat that fails after a success fails",
         [](FirstRunBlock& r) {
             r.sync = FirstRunStatus::Installing;
             r.sync_result = SyncResult::Succeeded;
             r.sync_in_flight = true;
         },
         [](GuiState& s) { record_first_run_sync(s, false); },
         [](FirstRunBlock& r) {
             r.sync = FirstRunStatus::Failed;
             // The failure replaces the stored success, so in either order a first sync and its
             // repeat end as Failed when one of them failed.
             r.sync_result = SyncResult::Failed;
             r.sync_in_flight = false;
         }},
        {"a success without a repeat in flight replaces a failure",
         [](FirstRunBlock& r) { r.sync_result = SyncResult::Failed; },
         [](GuiState& s) { record_first_run_sync(s, true); },
         [](FirstRunBlock& r) {
             r.sync = FirstRunStatus::Done;
             // Here sync_in_flight is false, so the earlier failure is not held and the new result
             // overwrites it.
             r.sync_result = SyncResult::Succeeded;
         }},
        {"the repeat begins", [](FirstRunBlock& r) { r.reapply_needed = true; },
         [](GuiState& s) { begin_first_use_reapply(s); },
         [](FirstRunBlock& r) {
             // Beginning the repeat uses up the request and raises the flag in the same call.
             r.reapply_needed = false;
             r.sync_in_flight = true;
         }},
        {"an install before the sync started needs no repeat", [](FirstRunBlock&) {},
         [](GuiState& s) { mark_first_run_reapply(s); }, [](FirstRunBlock&) {}},
        {"an install while the sync runs needs one", [](FirstRunBlock& r) { r.sync = FirstRunStatus::Installing; },
         [](GuiState& s) { mark_first_run_reapply(s); }, [](FirstRunBlock& r) { r.reapply_needed = true; }},
        {"an install after the sync failed needs one", [](FirstRunBlock& r) { r.sync = FirstRunStatus::Failed; },
         [](GuiState& s) { mark_first_run_reapply(s); }, [](FirstRunBlock& r) { r.reapply_needed = true; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Puts sync back to Pending, which the row about an install before the sync relies on.
        begin_first_run(*shared, {{HostKind::Codex, "Codex"}}, 100);
        {
            // The inner block ends the guard's life before the snapshot and the setter call below.
            auto guard = write_lock(*shared);
            c.start(guard.state.first_run);
        }
        auto expected = snapshot(*shared).first_run;
        c.expect(expected);
        c.call(*shared);
        EXPECT_EQ(snapshot(*shared).first_run, expected);
    }
}

}  // namespace
}  // namespace ostrel::gui::state
