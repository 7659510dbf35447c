// Host resolution for the GUI's host actions, through the app harness: an adapter host has its
// row pushed and goes on; every other host is answered here (or left unanswered without a
// reply target) with its activity line.
#include <gtest/gtest.h>

#include "gui/dispatch.hpp"
#include "gui/hosts/resolve.hpp"
#include "gui/hosts/rows.hpp"
#include "gui/loop/gui_app_home.hpp"
#include "registrations.hpp"

namespace ostrel::gui::hosts {
namespace {

using ipc_runtime::ErrorCode;
using ipc_runtime::ErrorScope;
using ipc_runtime::OstrelError;
using Lines = std::vector<std::string>;
using Scripts = std::vector<std::string>;

// Shared by note_mount, the reply targets and the expected reply scripts, so that all three speak
// of the same page mount.
constexpr std::uint64_t kMount = 3;

class HostRefresh : public testing::GuiAppHome {
protected:
    HostRefresh() {
        // This build's registrations: the kinds it leaves out among them.
        app::register_entry();
        // Puts Claude Code's managed settings under the scratch directory, so the rows do not
        // depend on what is installed on the machine running the test.
        home.set(brand::env_var("CLAUDE_CODE_MANAGED_DIR"), (dir / "machine" / "claude-code").string());
        handlers = dispatch::program_handlers();
        // Only Codex and Hermes get an adapter. Claude Code and Codex CLI have none and so take
        // the path where refresh_host answers by itself.
        adapters = {&codex, &hermes};
    }

    // The adapter is null when refresh_host has dealt with the host itself; the lines are just
    // those written during the call.
    struct Outcome {
        const integration::HostApp* adapter;
        Lines lines;
    };
    Outcome refresh(HostKind kind, const ReplyTo& reply_to) {
        return record([&] { return resolve::refresh_host(app(), kind, "restart", reply_to); });
    }
    // Notes the mount, runs the call and returns the activity lines it added. The count taken
    // beforehand cuts off older lines, so one test can record several calls; scripts are not cut
    // off and have to be cleared by the test.
    template <class F>
    Outcome record(F&& call) {
        app().note_mount(kMount);
        const auto before = activity_lines().size();
        const auto* adapter = call();
        const auto lines = activity_lines();
        return {adapter, Lines(lines.begin() + static_cast<std::ptrdiff_t>(before), lines.end())};
    }
    static ReplyTo reply(std::uint64_t id) { return ReplyTarget{kMount, id}; }
    // Builds the exact script that answers a request, from a value or from an error, for
    // comparison with what was sent.
    static std::string replied(std::uint64_t id, const std::expected<json::Value, OstrelError>& answer) {
        return emit::reply_script(kMount, id, emit::reply_payload(answer));
    }

    testing::FakeAdapter codex{HostKind::Codex, "Codex"};
    testing::FakeAdapter hermes{HostKind::Hermes, "Hermes"};
};

const json::Value kSyncOnlyAnswer{{"host_id", "claude-code"},
                                  {"changed", false},
                                  {"reason", "sync-only"},
                                  {"detail", "Governed through the gateway; skills and plugins sync from here."}};

TEST_F(HostRefresh, AnAdapterHostHasItsRowPushedAndGoesOn) {
    for (const auto& target : {reply(1), ReplyTo{}}) {
        scripts.clear();
        const auto outcome = refresh(HostKind::Codex, target);
        EXPECT_EQ(outcome.adapter, &codex);
        EXPECT_EQ(outcome.lines, Lines{});
        // The expected row is built from the state after the call, so this checks that the right
        // row is pushed once, not what the row says.
        const auto row = host_row(state::snapshot(app().state()), HostKind::Codex, row_sources(app()));
        ASSERT_TRUE(row);
        EXPECT_EQ(scripts, Scripts{emit::emit_script("host.changed", json::Value(*row))}) << "no reply: the caller answers";
    }
}

TEST_F(HostRefresh, OtherHostsAreAnsweredHereAndOnlyWithAReplyTarget) {
    const auto sync_only_line =
        "[claude-code] restart: nothing to do — Claude Code is governed through the gateway and installs nothing on "
        "this computer";
    auto outcome = refresh(HostKind::ClaudeCode, reply(1));
    EXPECT_EQ(outcome.adapter, nullptr);
    EXPECT_EQ(outcome.lines, Lines{sync_only_line});
    EXPECT_EQ(scripts, Scripts{replied(1, kSyncOnlyAnswer)});

    // Without a target the activity line is still written, but no script goes out.
    scripts.clear();
    outcome = refresh(HostKind::ClaudeCode, std::nullopt);
    EXPECT_EQ(outcome.lines, Lines{sync_only_line});
    EXPECT_EQ(scripts, Scripts{});

    const auto not_offered_line = "[codex-cli] restart: nothing to do — this agent is not offered on this installation";
    // No clearing is needed before this call, because the one before it sent nothing.
    outcome = refresh(HostKind::CodexCli, reply(2));
    EXPECT_EQ(outcome.adapter, nullptr);
    EXPECT_EQ(outcome.lines, Lines{not_offered_line});
    // A kind this build leaves out is an ordinary answer with "changed" false and not an error,
    // and it carries no detail.
    EXPECT_EQ(scripts, Scripts{replied(2, json::Value{{"host_id", "codex-cli"}, {"changed", false}, {"reason", "not-offered"}})});

    scripts.clear();
    outcome = refresh(HostKind::CodexCli, std::nullopt);
    EXPECT_EQ(outcome.lines, Lines{not_offered_line});
    EXPECT_EQ(scripts, Scripts{});
}

TEST_F(HostRefresh, AKindMissingFromTheCatalogueIsUnknown) {
    // Hermes is neither among these adapters nor in the kinds passed as left out, so it counts as
    // unknown rather than as not offered.
    const std::vector<const integration::HostApp*> without_hermes = {&codex};
    const auto unknown = [&](const ReplyTo& target) {
        return record([&] {
            return resolve::refresh_host(app(), HostKind::Hermes, "re-verify", target, without_hermes, {HostKind::CodexCli});
        });
    };
    const auto error = OstrelError::of(ErrorScope::Host, ErrorCode::NotFound, "unknown host: hermes");
    auto outcome = unknown(reply(4));
    EXPECT_EQ(outcome.adapter, nullptr);
    EXPECT_EQ(outcome.lines, Lines{"re-verify: unknown host 'hermes'"});
    // The error event comes before the reply, and both carry the same error.
    EXPECT_EQ(scripts, (Scripts{emit::emit_script("error", json::Value(error)), replied(4, std::unexpected(error))}));

    scripts.clear();
    outcome = unknown(std::nullopt);
    EXPECT_EQ(outcome.lines, Lines{"re-verify: unknown host 'hermes'"});
    EXPECT_EQ(scripts, Scripts{}) << "nothing is sent without a reply target";

    // The same catalogue with Hermes in it resolves the adapter.
    outcome = record([&] {
        return resolve::refresh_host(app(), HostKind::Hermes, "re-verify", reply(5), {&codex, &hermes}, {HostKind::CodexCli});
    });
    EXPECT_EQ(outcome.adapter, &hermes);
}

// Goes through the dispatcher instead of calling refresh_host, to show that an open ends in the
// same sync-only answer. The action's name, here "open", is the part of the activity line that
// differs.
TEST_F(HostRefresh, TheDispatcherAnswersAnOpenOfClaudeCodeAsSyncOnly) {
    app().note_mount(kMount);
    dispatch::gui_dispatch(app(), UiEvent{ui_event::AgentOpen{HostKind::ClaudeCode, reply(9)}});
    EXPECT_EQ(scripts, Scripts{replied(9, kSyncOnlyAnswer)});
    EXPECT_EQ(activity_lines().back(),
              "[claude-code] open: nothing to do — Claude Code is governed through the gateway and installs nothing on "
              "this computer");
}

TEST_F(HostRefresh, TheTablesRowEntryServesHostChanged) {
    app().emit_host_changed(HostKind::ClaudeCode);
    const auto row = governed_row(state::snapshot(app().state()), HostKind::ClaudeCode, row_sources(app()));
    ASSERT_TRUE(row);
    EXPECT_EQ(scripts, Scripts{emit::emit_script("host.changed", json::Value(*row))});
    scripts.clear();
    // A host without a row still gets its event, with null as the payload.
    app().emit_host_changed(HostKind::CodexCli);
    EXPECT_EQ(scripts, Scripts{emit::emit_script("host.changed", json::Value(nullptr))}) << "not offered: no row";
}

}  // namespace
}  // namespace ostrel::gui::hosts
