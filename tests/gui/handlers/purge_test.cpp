// "Remove everything" and "disconnect" from the page over a scratch machine: every machine-wide
// root and the systemd tools moved under the test's folder, a real sign-in, and files of the
// user's own that neither may touch. The purge probes the proxy's first port, so the suite runs
// in a network namespace of its own.
#include "gui/handlers/purge.hpp"

#include <algorithm>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "gui/support/credential_files.hpp"
#include "gui/support/page_harness.hpp"
#include "support/build_path.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
using J = json::Value;

// Runs the purge and disconnect handlers against a scratch machine and checks what is gone, what
// is kept and what the page is told. The constructor redirects the tool path and the machine-wide
// roots first, so that a later sign-in and removal work only below the test's folder. The first
// two tests sign in, send a page request, wait for its answer and then compare the user's files
// with the texts written at the start. The third dispatches finished events built by hand, so no
// removal runs, and the last calls the function that words the leftovers directly.
class ProxyPortsPurge : public testing::PageHarness {
protected:
    ProxyPortsPurge() {
        // The first-use run a first sign-in starts would begin a sync of its own, whose in-flight
        // token could replace the one a test holds before the purge.
        handlers.first_run_start = nullptr;
        std::filesystem::create_directories(dir / "bin");
        std::filesystem::create_symlink(testing::build_path("tests/fake-systemctl"), dir / "bin" / "systemctl");
        std::filesystem::create_directories(dir / "run");
        // The XDG base directory rules ask for a runtime folder that only its owner may enter,
        // which is mode 0700.
        std::filesystem::permissions(dir / "run", std::filesystem::perms::owner_all);
        home.set("XDG_RUNTIME_DIR", (dir / "run").string());
        // This replaces PATH instead of extending it. A tool looked up by name is either the
        // linked fake or not found, and the computer's own systemctl is out of reach.
        home.set("PATH", (dir / "bin").string());
        // Each root gets a folder of its own below `machine`; the one for "MACHINE_DATA_DIR", for
        // example, becomes `machine/data`. The folders are only named here, not created.
        for (const auto& [name, sub] : std::vector<std::pair<std::string, std::string>>{
                 {"MACHINE_POLICY_DIR", "policy"},
                 {"CLAUDE_CODE_MANAGED_DIR", "claude-code"},
                 {"OPENCODE_MANAGED_DIR", "opencode"},
                 {"CODEX_MANAGED_DIR", "codex"},
                 {"MACHINE_DATA_DIR", "data"},
                 {"SYSTEM_UNIT_DIR", "units"},
             })
            home.set(brand::env_var(name), (dir / "machine" / sub).string());

        // The user's own files: beside the program's, and inside the host apps' folders.
        for (const auto& [path, text] : own_files) testing::write_file_in(dir / path, text);
    }

    // A failed ASSERT leaves only this helper, which has to return void for that, and the calling
    // test goes on.
    void sign_in() {
        const auto pat = std::string(buildinfo::pat_prefix()) + "0123456789abcdef0123456789abcdef.purge";
        // Id 90 stays clear of id 1, which the tests use for the request they are about.
        const auto answer = answer_to(90, "login", J{{"token", pat}, {"gateway", "https://gw.example"}});
        ASSERT_TRUE(answer.at("ok").get<bool>()) << answer.dump();
        ASSERT_TRUE(settle_gateway_probe());
        // Proves that the credential is there to begin with; otherwise a later check that it is
        // gone would prove nothing.
        ASSERT_TRUE(std::filesystem::exists(testing::signed_in_pat_file()));
    }

    void expect_own_files_untouched() const {
        for (const auto& [path, text] : own_files) EXPECT_EQ(testing::read_file(dir / path), text) << path;
    }

    // These members are filled before the constructor's body runs, although they stand below it,
    // so the body can write them out. Each pair is a path relative to the scratch folder and the
    // exact text expected there afterwards.
    const std::vector<std::pair<std::string, std::string>> own_files = {
        {"notes.txt", "my own notes\n"},
        {".claude/settings.json", "{\n  \"theme\": \"dark\",\n  \"cleanupPeriodDays\": 30\n}\n"},
        {".claude/CLAUDE.md", "# my instructions\n"},
        {".codex/AGENTS.md", "be brief\n"},
        {"config/opencode/notes.md", "mine\n"},
    };
};

TEST_F(ProxyPortsPurge, APurgeCancelsSyncAndSignInFirstAndRemovesTheSignInButNotTheUsersFiles) {
    sign_in();
    state::set_setup_complete(app().state(), true);
    state::set_pending_device_action(app().state(), payload::DeviceAction::Purge);
    // The test keeps both tokens, because after the purge they are its only way to see that the
    // work in flight was told to stop.
    const auto sync = state::start_in_flight(app().state(), state::InFlightKind::Sync);
    const auto login = state::start_in_flight(app().state(), state::InFlightKind::Login);

    const auto answer = answer_to(1, "system.purge", J::object());
    EXPECT_TRUE(sync->is_cancelled());
    EXPECT_TRUE(login->is_cancelled());
    EXPECT_EQ(answer, (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Removing everything the ostrel installed on this computer…"));
    EXPECT_TRUE(line_shown("Removed everything. The ostrel is back to a fresh install."));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_pat_file()));
    EXPECT_FALSE(std::filesystem::exists(testing::signed_in_config_file()));
    // The pending action was set by hand above, so finding it empty here is the work of the purge.
    const auto now = state::snapshot(app().state());
    EXPECT_FALSE(now.pending_device_action);
    EXPECT_FALSE(now.pat_present);
    EXPECT_FALSE(now.agents_onboarded);
    expect_own_files_untouched();
}

TEST_F(ProxyPortsPurge, ADisconnectKeepsTheSignInAndTheUsersFiles) {
    sign_in();
    state::set_pending_device_action(app().state(), payload::DeviceAction::Disconnect);
    // Read before the request, so that the comparison below also catches a token file that was
    // rewritten with other content.
    const auto pat_text = testing::read_file(testing::signed_in_pat_file());

    const auto answer = answer_to(1, "system.disconnect", J::object());
    EXPECT_EQ(answer, (J{{"ok", true}, {"value", J::object()}}));
    EXPECT_TRUE(line_shown("Disconnecting this computer…"));
    EXPECT_TRUE(line_shown("This computer is disconnected. Your sign-in and settings were kept."));
    EXPECT_EQ(testing::read_file(testing::signed_in_pat_file()), pat_text);
    EXPECT_TRUE(std::filesystem::exists(testing::signed_in_config_file()));
    EXPECT_FALSE(state::snapshot(app().state()).pending_device_action);
    expect_own_files_untouched();
}

TEST_F(ProxyPortsPurge, LeftoversAndFailuresAnswerAnErrorAndKeepThePendingAction) {
    app().note_mount(kPageMount);
    struct RemovalCase {
        UiEvent finished;
        std::string message;
    };
    // The first case is a finished disconnect that carries a list of leftovers, and it still has
    // to answer as an error, with its two entries joined by "; ". The other two carry a failure,
    // whose own text follows "Remove everything failed: " or "Disconnect failed: ".
    const std::vector<RemovalCase> cases = {
        {UiEvent{e::DisconnectFinished{std::vector<std::string>{"codex: profile removal failed: busy",
                                                                "Claude Code CLI cleanup failed: locked"},
                                       ReplyTarget{kPageMount, 1}}},
         "Cleanup finished with items that could not be removed: codex: profile removal failed: busy; Claude Code CLI "
         "cleanup failed: locked"},
        {UiEvent{e::PurgeFinished{std::unexpected(GuiError{GuiError::HostApp{"uninstall", "clean local state: denied"}}),
                                  ReplyTarget{kPageMount, 2}}},
         "Remove everything failed: uninstall: clean local state: denied"},
        {UiEvent{e::DisconnectFinished{std::unexpected(GuiError{GuiError::Io{io::other("disconnect task join: gone")}}),
                                       ReplyTarget{kPageMount, 3}}},
         "Disconnect failed: io: disconnect task join: gone"},
    };
    // Counts 1, 2, 3 in step with the ids inside the reply targets above, so a case that is added
    // or moved needs its id changed to match its position.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        ++id;
        SCOPED_TRACE(c.message);
        // Set again in each round, because handling the event clears the onboarded flag and the
        // next round needs it set to see that happen.
        state::set_setup_complete(app().state(), true);
        state::set_pending_device_action(app().state(), payload::DeviceAction::Disconnect);
        const auto before = publications;
        dispatch::gui_dispatch(app(), c.finished);
        const J error{{"scope", "identity"}, {"code", "internal"}, {"message", c.message}};
        EXPECT_EQ(reply(id), (J{{"ok", false}, {"error", error}}));
        EXPECT_EQ(page_events("error").back().payload, error);
        EXPECT_TRUE(line_shown(c.message));
        EXPECT_EQ(state::snapshot(app().state()).pending_device_action, payload::DeviceAction::Disconnect);
        EXPECT_FALSE(state::snapshot(app().state()).agents_onboarded);
        // Asks only that the state was published again, not how many times.
        EXPECT_GT(publications, before);
    }
}

// The report's warnings come first and unchanged, followed by one sentence made from the other
// instance's folder and port. One warning and one other instance therefore give two entries.
TEST_F(ProxyPortsPurge, AnotherAccountsInstanceIsALeftoverNamedByItsFolderAndPort) {
    integration::uninstall::PurgeReport report;
    report.uninstall.warnings = {"hermes: profile removal failed: busy"};
    report.other_install = proxy::identity::WhoAmI{};
    report.other_install->config_dir = "/home/other/.config/ostrel";
    report.other_install->port = 48217;
    EXPECT_EQ(handlers::purge::purge_leftovers(report),
              (std::vector<std::string>{"hermes: profile removal failed: busy",
                                        "another account on this computer is running the ostrel from "
                                        "/home/other/.config/ostrel; it was not touched, and it keeps port 48217 "
                                        "until it is quit"}));
}

}  // namespace
}  // namespace ostrel::gui
