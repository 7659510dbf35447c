// The small window commands that answer at once, through the program's table over real files in
// a scratch HOME: the Cowork session picker, the agent profile's folder and the removal guidance.
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "gui/command/general.hpp"
#include "gui/support/page_harness.hpp"
#include "support/fake_opener.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gui {
namespace {

namespace fs = std::filesystem;
using J = json::Value;

J general_ok(J value) { return J{{"ok", true}, {"value", std::move(value)}}; }
J general_refused(ipc_runtime::ErrorScope scope, ipc_runtime::ErrorCode code, std::string message) {
    return emit::reply_payload(std::unexpected(ipc_runtime::OstrelError::of(scope, code, std::move(message))));
}

// The file's text; empty when it is not there.
std::string general_file_text(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    EXPECT_TRUE(text) << path;
    return text && *text ? **text : std::string{};
}

class GeneralCommands : public testing::PageHarness {
protected:
    fs::path sessions_root() const { return dir / "config" / "Claude-3p" / "local-agent-mode-sessions"; }

    // A session folder <root>/<account>/<org>, with a plugins folder when asked, written at `at`.
    fs::path session(const std::string& account, const std::string& org, bool plugins, std::int64_t at) {
        const auto folder = sessions_root() / account / org;
        fs::create_directories(plugins ? folder / "cowork_plugins" : folder);
        const std::chrono::sys_seconds written{std::chrono::seconds{at}};
        fs::last_write_time(folder, fs::file_time_type::clock::from_sys(written));
        return folder;
    }
    std::int64_t mtime_unix(const fs::path& folder) const {
        const auto system = fs::file_time_type::clock::to_sys(fs::last_write_time(folder));
        return std::chrono::duration_cast<std::chrono::seconds>(system.time_since_epoch()).count();
    }

    J ask(std::string_view cmd, const J& args) {
        const auto id = ++next_id;
        send(id, cmd, args);
        return reply(id).value_or(J());
    }

    std::uint64_t next_id = 0;
};

TEST_F(GeneralCommands, SessionsListOnlyThoseWithPluginsNewestFirstKeepingTheOrderOfEqualTimes) {
    const auto old = session("acct-a", "org-old", true, 1'000);
    const auto bare = session("acct-a", "org-bare", false, 9'000);
    const auto newest = session("acct-b", "org-new", true, 5'000);
    const auto twin = session("acct-b", "org-twin", true, 1'000);
    const auto ancient = session("acct-c", "org-ancient", true, -5'000);
    // Equal times keep the listing's (directory) order, whatever it is.
    const auto listed = integration::cowork_plugins::resolve::list_sessions(context->environment());
    ASSERT_TRUE(listed && *listed);
    std::vector<fs::path> equal_order;
    for (const auto& entry : **listed)
        if (entry.path == old || entry.path == twin) equal_order.push_back(entry.path);
    ASSERT_EQ(equal_order.size(), 2u);

    J expected = J::array();
    for (const auto& folder : {newest, equal_order[0], equal_order[1]})
        expected.push_back(J{{"path", folder.string()},
                             {"org", folder.filename().string()},
                             {"modified_unix", mtime_unix(folder)}});
    // A time before 1970 is written as 0.
    expected.push_back(J{{"path", ancient.string()}, {"org", "org-ancient"}, {"modified_unix", 0}});
    EXPECT_EQ(ask("cowork.sessions", J::object()), general_ok(J{{"sessions", expected}}));
    (void)bare;
}

TEST_F(GeneralCommands, ChoosingAListedSessionPinsItAndStartsASyncWithoutAReplyTarget) {
    const auto folder = session("acct", "org-1", true, 1'000);
    EXPECT_EQ(ask("cowork.chooseSession", J{{"path", folder.string()}}), general_ok(J{{"ok", true}}));
    EXPECT_NE(general_file_text(*basedirs::config_file_path()).find(folder.string()), std::string::npos);
    const auto events = sink.take_all();
    ASSERT_EQ(events.size(), 1u);
    const auto* sync = events[0].as<ui_event::SyncRequested>();
    ASSERT_NE(sync, nullptr);
    EXPECT_FALSE(sync->reply_to);
    const auto lines = activity_lines();
    EXPECT_NE(std::find(lines.begin(), lines.end(), "Cowork session chosen — syncing to enable the org plugins"),
              lines.end());
}

TEST_F(GeneralCommands, ANearMissOfAListedSessionIsRefusedAndChangesNothing) {
    const auto folder = session("acct", "Org-1", true, 1'000);
    const auto bare = session("acct", "org-2", false, 1'000);
    auto upper = folder.string();
    upper.replace(upper.size() - 5, 5, "ORG-1");
    for (const auto& near : {upper, folder.string() + "/", (folder.parent_path() / "." / "Org-1").string(),
                             bare.string()}) {
        EXPECT_EQ(ask("cowork.chooseSession", J{{"path", near}}),
                  general_refused(ipc_runtime::ErrorScope::Internal, ipc_runtime::ErrorCode::InvalidArgs,
                                  near + " is not one of this computer's Cowork org sessions"))
            << near;
    }
    EXPECT_EQ(general_file_text(*basedirs::config_file_path()), "");
    EXPECT_TRUE(sink.take_all().empty());
}

TEST_F(GeneralCommands, RevealProfileShowsTheFolderOfTheLastGeneratedProfile) {
    const auto profile = dir / "profiles" / "codex.mobileconfig";
    state::set_last_generated_profile(app().state(), HostKind::Codex,
                                      integration::GeneratedProfile{profile.string(), 10, "p", "q"});
    EXPECT_EQ(ask("agent.revealProfile", J{{"hostId", "codex"}}), general_ok(J{{"path", profile.string()}}));
    EXPECT_EQ(toolkit.opened, std::vector<std::string>{profile.parent_path().string()});

    toolkit.open_failure = "no file manager";
    EXPECT_EQ(ask("agent.revealProfile", J{{"hostId", "codex"}}),
              general_refused(ipc_runtime::ErrorScope::Host, ipc_runtime::ErrorCode::Internal,
                              "could not show " + profile.string()));

    state::set_last_generated_profile(app().state(), HostKind::ClaudeCode,
                                      integration::GeneratedProfile{"bare-name", 10, "p", "q"});
    EXPECT_EQ(ask("agent.revealProfile", J{{"hostId", "claude-code"}}),
              general_refused(ipc_runtime::ErrorScope::Host, ipc_runtime::ErrorCode::Internal,
                              "could not show bare-name"));
    EXPECT_EQ(toolkit.opened.size(), 2u);
}

TEST_F(GeneralCommands, RemovalGuidanceNamesTheRunningExecutableUnchanged) {
    const auto binary = command::general::running_binary();
    ASSERT_TRUE(binary);
    EXPECT_EQ(ask("application.removalGuidance", J::object()),
              general_ok(J{{"method", "standalone"}, {"path", binary->string()}}));
}

TEST_F(GeneralCommands, ExternalLinksReachTheOpenerUnchangedOnlyWhenAllowed) {
    const testing::FakeOpener opener;
    home.set("PATH", opener.dir.path().string());
    const auto answered = [&](std::uint64_t id) { return [this, id] { return reply(id).has_value(); }; };

    for (const auto* hostile : {"javascript:alert(1)", "file:///etc/passwd", "data:text/html,x",
                                "https://user:pw@example.com/"}) {
        const auto id = ++next_id;
        send(id, "openExternalUrl", J{{"url", hostile}});
        const auto answer = reply(id);
        ASSERT_TRUE(answer) << hostile;
        EXPECT_EQ(answer->at("ok"), false) << hostile;
        EXPECT_EQ(answer->at("error").at("code"), "invalid_args") << hostile;
    }
    EXPECT_FALSE(opener.await_file("opened", std::chrono::milliseconds(200)));

    const std::string link = "https://docs.example.com/a%20b?q=1&r=x#frag";
    const auto id = ++next_id;
    send(id, "openExternalUrl", J{{"url", link}});
    ASSERT_TRUE(deliver_until(answered(id)));
    EXPECT_EQ(reply(id), general_ok(J::object()));
    EXPECT_EQ(opener.await_file("opened"), link + "\n");

    opener.fail_with(3);
    const auto failing = ++next_id;
    send(failing, "openExternalUrl", J{{"url", "https://example.com/"}});
    ASSERT_TRUE(deliver_until(answered(failing)));
    EXPECT_EQ(reply(failing), general_refused(ipc_runtime::ErrorScope::Internal, ipc_runtime::ErrorCode::Internal,
                                              "open url failed: xdg-open exited with status 3"));
}

TEST_F(GeneralCommands, QuitFromThePageLeavesTheEventLoop) {
    const testing::LogCapture capture;
    EXPECT_EQ(ask("quit", J::object()), general_ok(J::object()));
    EXPECT_EQ(toolkit.quits, 0);
    deliver();
    EXPECT_EQ(toolkit.quits, 1);
    const auto logged = capture.with_message("gui quit requested; leaving the event loop");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].target, "nimbrel_ostrel::gui::handlers::quit");
}

TEST(GuiInstallKind, ScoopOnlyOnWindowsUnderTheProgramsScoopAppsFolderInAnyCase) {
    struct Row {
        std::string path;
        std::string os;
        std::string kind;
    };
    const std::vector<Row> rows = {
        {"C:\\Users\\a\\scoop\\apps\\ostrel\\current\\ostrel.exe", "windows", "scoop"},
        {"C:\\Users\\a\\SCOOP\\Apps\\Ostrel\\1.2.0\\ostrel.exe", "windows", "scoop"},
        {"C:/Users/a/scoop/apps/ostrel/current/ostrel.exe", "windows", "scoop"},
        {"C:\\Users\\a\\scoop\\apps\\other\\current\\ostrel.exe", "windows", "standalone"},
        {"C:\\scoop\\ostrel\\ostrel.exe", "windows", "standalone"},
        {"C:\\Program Files\\ostrel\\ostrel.exe", "windows", "standalone"},
        {"/home/a/scoop/apps/ostrel/current/ostrel", "linux", "standalone"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(command::general::install_kind(row.path, row.os), row.kind) << row.path << " " << row.os;
}

}  // namespace
}  // namespace ostrel::gui
