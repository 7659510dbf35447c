// The update handlers against the test gateway's release and download routes in a scratch HOME:
// checks from the page, the tray and the automatic job; installs with progress from a download
// served in chunks, a release republished mid-install, a checksum mismatch and nothing pending;
// the restart through a stand-in executable. Installs and the automatic job replace a scratch
// executable, never the test program.
#include "gui/handlers/update.hpp"

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "brand.hpp"
#include "digest.hpp"
#include "gui/handlers/auto_update.hpp"
#include "gui/support/page_harness.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/http_client.hpp"
#include "support/log_capture.hpp"
#include "support/test_gateway.hpp"
#include "update/automatic.hpp"
#include "update/install.hpp"
#include "update/restart.hpp"

namespace ostrel::gui {
namespace {

namespace e = ui_event;
namespace fs = std::filesystem;
namespace u = handlers::update;
using ipc_runtime::OstrelError;
using J = json::Value;

// Cached as the gateway token by the fixture, then expected in the Authorization header of checks
// and downloads. The page check test also searches the page's scripts for it, so it must be a text
// that occurs nowhere else.
constexpr std::string_view kUpdateBearer = "update-bearer-canary-0123456789";
// Has to compare as newer than the running build, or the checks that publish it would answer
// "current".
const std::string kNewer = "9.9.9";
const std::string kNotes = "https://notes.example/9.9.9";
// Forty bytes, downloaded in four pieces of ten.
const std::string kRelease = "#!/bin/sh\n# the release 9.9.9 build\n\n\n\n\n";

std::string app_name() { return std::string(brand::current().display_name); }
std::string running_version() { return std::string(brand::current().version); }

// Shared ground for the update tests. A test publishes a release record, sets the download
// separately when it needs one, sends a request from the page or dispatches an event as the tray
// would, and then reads the state, the replies, the notifications and the scratch executable.
class GuiUpdate : public testing::PageHarness {
protected:
    // The order matters: the gateway must be started before its base URL goes into the
    // configuration, and the scratch executable must exist before an install replaces it. Its text
    // "previous build" is what failed installs are later checked against.
    GuiUpdate() {
        routes.install(gateway);
        gateway.start();
        configure_signed_gateway(gateway.base_url());
        cache_gateway_token(std::string(kUpdateBearer), 3600);
        fs::create_directories(exe.parent_path());
        testing::write_file(exe, "previous build");
        fs::permissions(exe, fs::perms(0755));
        options.placement = ostrel::update::Placement{exe, dir / "updates"};
        // The lambda reads the member at call time, so a test or a derived fixture can assign
        // another path or an error to `located` after construction and the next restart sees it.
        options.locate_executable = [this] { return located; };
        // The program's table, with the options that keep installs and restarts in the scratch
        // folder.
        handlers.handle_request = [this](GuiApp& app, UiEvent event) -> std::optional<UiEvent> {
            // The payload is moved out of the event here, so this branch has to return and must
            // not fall through to the program's table with an emptied event.
            if (auto* install = std::get_if<e::UpdateInstallRequested>(&event.value)) {
                u::on_update_install_requested(app, std::move(*install), options);
                return std::nullopt;
            }
            if (event.as<e::UpdateRestartRequested>()) {
                u::on_update_restart_requested(app, options);
                return std::nullopt;
            }
            // Everything else, such as checks, progress and finished events, takes the program's
            // own path.
            return handlers::handle_request(app, std::move(event));
        };
    }

    // Hash and size are computed from `bytes`, so the record is consistent in itself. What the
    // download route serves is set on its own, which lets a test make the two disagree. Without
    // notes the key is left out, not sent as null.
    void publish(const std::string& version, const std::string& bytes,
                 std::optional<std::string> notes = std::nullopt) {
        J release = {{"version", version}, {"sha256", sha256_hex(bytes)}, {"size", bytes.size()}};
        if (notes) release["notes_url"] = *notes;
        routes.set_release(release);
    }

    u::UpdateUiState update_state() { return state::snapshot(app().state()).update; }
    void set_state(u::UpdateUiState value) { state::set_update_state(app().state(), std::move(value)); }

    // A request from the tray or a timer: no reply target; delivered until the state leaves `from`.
    bool run_until_state_leaves(UiEvent request, const u::UpdateUiState& from) {
        // The whole state is compared, so a request whose outcome equals `from` would never count
        // as done. Callers take the first different state as the outcome, so `from` must be the
        // state held at the time of the call.
        dispatch::gui_dispatch(app(), std::move(request));
        return deliver_until([&] { return update_state() != from; });
    }

    // Waits for what no UI event announces (a job's end, another process's file); false when it
    // does not hold within a minute.
    template <class Pred>
    static bool eventually(Pred holds) {
        // A steady clock keeps the limit independent of changes to the system time. The condition
        // is tested before the deadline, so it runs at least once. The loop only sleeps and
        // delivers no UI events, so a condition that depends on a delivered event belongs in
        // deliver_until instead.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (!holds()) {
            if (std::chrono::steady_clock::now() > give_up) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Builds the expected reply with the same function that shapes replies in the program, so the
    // tests compare the full error object and not just its message.
    static J internal_error(const std::string& message) {
        return emit::reply_payload(std::unexpected(OstrelError::internal(message)));
    }

    testing::TestGateway gateway;
    testing::ManifestRoutes routes;
    fs::path exe = dir / "bin" / "ostrel";
    u::Options options;
    // Initialised from `exe`, so it must stay declared after it: members are initialised in the
    // order of their declaration.
    std::expected<fs::path, ostrel::update::UpdateError> located = exe;
};

// Runs three successful checks against different releases, then one against a failing gateway. The
// reply and the stored state are compared as whole values, so an extra or missing field, such as a
// null notes_url, fails the test.
TEST_F(GuiUpdate, APageCheckAnswersTheStateOrTheFailureAndSetsIt) {
    const testing::LogCapture capture;
    struct Case {
        std::string name;
        std::function<void()> publish;
        J answer;
        u::UpdateUiState state;
    };
    const std::vector<Case> cases = {
        {"current", [&] { publish(running_version(), "same"); }, J{{"phase", "current"}}, {u::Current{}}},
        {"available with notes",
         [&] { publish(kNewer, kRelease, kNotes); },
         J{{"phase", "available"}, {"version", kNewer}, {"notes_url", kNotes}},
         {u::Available{kNewer, kNotes}}},
        {"available without notes",
         [&] { publish(kNewer, kRelease); },
         J{{"phase", "available"}, {"version", kNewer}},
         {u::Available{kNewer, std::nullopt}}},
    };
    // Replies are looked up by id, so each request takes a fresh one; the failing check further
    // down goes on counting from here.
    std::uint64_t id = 0;
    for (const auto& c : cases) {
        c.publish();
        const auto answer = answer_to(++id, "update.check", J::object());
        EXPECT_EQ(answer, (J{{"ok", true}, {"value", c.answer}})) << c.name;
        EXPECT_EQ(update_state(), c.state) << c.name;
    }
    const auto asked = gateway.requests_to("/v1/ostrel/latest");
    // One gateway request for each case shows that a check asks again and does not reuse the
    // previous answer.
    ASSERT_EQ(asked.size(), cases.size());
    EXPECT_NE(asked[0].query.find("platform=linux"), std::string::npos) << asked[0].query;
    EXPECT_EQ(asked[0].headers.get("authorization"), "Bearer " + std::string(kUpdateBearer));

    // A page check is not the tray's: no line, no notification.
    EXPECT_TRUE(toolkit.notifications.empty());
    EXPECT_FALSE(line_shown("up to date (v" + running_version() + ")"));
    EXPECT_TRUE(page_events("error").empty());

    // The gateway failing: the page gets the text, the state and the activity log show it.
    gateway.route("GET", "/v1/ostrel/latest",
                  [](const testing::RecordedRequest&) { return testing::Response::json(500, {{"error", "boom"}}); });
    const auto failed = answer_to(++id, "update.check", J::object());
    ASSERT_FALSE(failed.at("ok").get<bool>()) << failed.dump();
    // Only the start of the message is fixed here. The full text is taken from the reply and then
    // required, unchanged, in the error event, the state and the activity line.
    const auto message = failed.at("error").at("message").get<std::string>();
    EXPECT_TRUE(message.starts_with("update check failed: ")) << message;
    EXPECT_EQ(failed, internal_error(message));
    EXPECT_EQ(page_events("error").back().payload, J(OstrelError::internal(message)));
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Failed{message}}));
    // The activity line puts its prefix before the whole message, including the words the message
    // itself starts with.
    EXPECT_TRUE(line_shown("update check failed: " + message));
    // A failed check leaves two records: a general one that names the operation, and one for the
    // check that tells whether the automatic job asked.
    const auto warned = capture.with_message("update operation failed");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("operation"), "update check");
    ASSERT_EQ(capture.with_message("update check failed").size(), 1u);
    EXPECT_EQ(capture.with_message("update check failed")[0].field("automatic"), "false");
    EXPECT_TRUE(toolkit.notifications.empty());
    for (const auto& script : scripts) EXPECT_EQ(script.find(kUpdateBearer), std::string::npos);
}

// Compares three outcomes without a reply target: a successful tray check, the same success marked
// as automatic, and a failing tray check. Only the tray's own checks may notify.
TEST_F(GuiUpdate, ATrayCheckAnnouncesItsOutcomeAndTheAutomaticOneStaysQuiet) {
    publish(running_version(), "same");
    ASSERT_TRUE(run_until_state_leaves(UiEvent{e::UpdateCheckRequested{}}, {u::Unknown{}}));
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Current{}}));
    const auto line = "up to date (v" + running_version() + ")";
    EXPECT_TRUE(line_shown(line));
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{app_name() + " is up to date | You are on the latest version, v" +
                                       running_version() + "."});
    EXPECT_TRUE(replies().empty());

    // The same outcome of the automatic job: state only.
    toolkit.notifications.clear();
    // The first check left the state at Current, so without this reset the assertion after the
    // dispatch would hold even if the event did nothing.
    set_state({u::Unknown{}});
    // The finished event is dispatched directly, with no reply target and the automatic flag set,
    // so no gateway request takes part in this step.
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateCheckFinished{J{{"phase", "current"}}, std::nullopt, true}});
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Current{}}));
    EXPECT_TRUE(toolkit.notifications.empty());
    const auto lines = activity_lines();
    // The one line counted is the tray check's; a second would mean that the automatic outcome had
    // been announced too.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), line), 1);

    // A tray check that fails notifies with the text.
    gateway.route("GET", "/v1/ostrel/latest",
                  [](const testing::RecordedRequest&) { return testing::Response::json(500, {{"error", "boom"}}); });
    ASSERT_TRUE(run_until_state_leaves(UiEvent{e::UpdateCheckRequested{}}, {u::Current{}}));
    const auto after = update_state();
    // The failure text comes from the state, because the notification has to carry exactly that
    // message.
    const auto* failed = std::get_if<u::Failed>(&after.phase);
    ASSERT_NE(failed, nullptr);
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{app_name() + " could not check for updates | " + failed->message});
    EXPECT_TRUE(replies().empty());
    EXPECT_TRUE(page_events("error").empty());
}

// The test holds the sending end of the download and releases ten bytes at a time, which makes
// each progress step observable. The reply, the notification and the replaced executable are
// expected only after the stream has ended.
TEST_F(GuiUpdate, InstallFollowsTheChunkedDownloadAndEndsReady) {
    publish(kNewer, kRelease, kNotes);
    // The install request names no version. This check leaves the state at Available, and that is
    // where the install takes its version from.
    ASSERT_EQ(answer_to(1, "update.check", J::object()).at("ok"), true);
    auto live = std::make_shared<testing::LiveStream>();
    routes.set_download(testing::Response::stream("application/octet-stream", live));

    send(2, "update.install", J::object());
    deliver();
    // The request itself moves the state before any byte arrives.
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Downloading{kNewer, 0}}));
    // No bytes are pushed until the stream is open, with a limit of 60 seconds.
    ASSERT_TRUE(live->wait_open(std::chrono::seconds(60)));
    for (std::uint8_t step = 1; step <= 3; ++step) {
        // Step 1 sends bytes 0 to 9, step 2 bytes 10 to 19 and step 3 bytes 20 to 29. Of forty
        // bytes that makes 25, 50 and 75 percent.
        live->push(kRelease.substr((step - 1) * 10, 10));
        const u::UpdateUiState expected{u::Downloading{kNewer, static_cast<std::uint8_t>(step * 25)}};
        // The next piece waits until this percentage has been seen; pushed together, pieces could
        // arrive as one read and skip a step.
        ASSERT_TRUE(deliver_until([&] { return update_state() == expected; })) << int(step);
        EXPECT_FALSE(reply(2));
    }
    // The last ten bytes. The state goes on to Ready after them, so the test does not wait for a
    // separate 100 percent.
    live->push(kRelease.substr(30));
    live->end();
    ASSERT_TRUE(deliver_until([&] { return reply(2).has_value(); }));

    EXPECT_EQ(reply(2), (J{{"ok", true}, {"value", {{"version", kNewer}, {"path", exe.string()}}}}));
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Ready{kNewer}}));
    EXPECT_EQ(testing::read_file(exe), kRelease);
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{app_name() + " " + kNewer +
                                       " is ready to install | Restart from the account menu to finish the update."});
    const auto downloads = gateway.requests_to("/v1/ostrel/download/linux");
    ASSERT_EQ(downloads.size(), 1u);
    EXPECT_EQ(downloads[0].headers.get("authorization"), "Bearer " + std::string(kUpdateBearer));
    EXPECT_TRUE(page_events("error").empty());
}

// Covers the arithmetic on its own, then the rule that a progress event counts only when its
// version is the one being downloaded.
TEST_F(GuiUpdate, ProgressIsTheFlooredShareAndOnlyMovesThePendingVersion) {
    struct Case {
        std::uint64_t done;
        std::uint64_t total;
        std::uint8_t percent;
    };
    // A total of zero gives 0, and more bytes than the total, 31 of 30, is capped at 100. 29 of 30
    // is 96.67 and gives 96; 999 of 1000 gives 99, so 100 never shows early. With the largest
    // 64-bit values a plain multiplication by 100 would overflow, and a double would round the
    // last case up to 100.
    const std::vector<Case> cases = {
        {30'000'000, 0, 0}, {31, 30, 100}, {0, 30, 0},   {29, 30, 96},
        {1, 3, 33},         {30, 30, 100}, {999, 1000, 99}, {UINT64_MAX, UINT64_MAX, 100},
        {UINT64_MAX - 1, UINT64_MAX, 99},
    };
    for (const auto& c : cases)
        EXPECT_EQ(u::progress_percent(c.done, c.total), c.percent) << c.done << " of " << c.total;

    set_state({u::Downloading{kNewer, 10}});
    // A late event for 9.9.8 must leave the download of 9.9.9 at 10 percent, although 50 is the
    // higher number.
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateProgress{"9.9.8", 50}});
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Downloading{kNewer, 10}}));
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateProgress{kNewer, 60}});
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Downloading{kNewer, 60}}));
}

// The install reads the release record again and compares its version with the one the check
// found. A difference ends it before any download.
TEST_F(GuiUpdate, AReleaseRepublishedBetweenCheckAndInstallFailsTheInstall) {
    publish(kNewer, kRelease);
    ASSERT_EQ(answer_to(1, "update.check", J::object()).at("ok"), true);
    // The bytes stay the same and only the version changes, so a checksum cannot be the cause of
    // the failure.
    publish("9.9.10", kRelease);
    // A working download is on offer, so the missing download request below is the install's
    // decision and not the result of an absent route.
    routes.set_download(testing::Response{.status = 200, .headers = {}, .body = kRelease});

    const auto text = "the published version changed from 9.9.9 to 9.9.10 mid-install; try again";
    EXPECT_EQ(answer_to(2, "update.install", J::object()), internal_error(text));
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Failed{text}}));
    EXPECT_TRUE(line_shown(std::string("update failed: ") + text));
    // One request from the check and one from the install's second look at the record.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/latest").size(), 2u);
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/download/linux").empty());
    EXPECT_EQ(testing::read_file(exe), "previous build");
}

// The record carries the hash of kRelease while the route serves other bytes. The error text has
// to reach the reply, the state and the activity line in the same wording, and the old executable
// has to stay.
TEST_F(GuiUpdate, AChecksumMismatchReachesThePageUnchangedAndLeavesTheExecutable) {
    const testing::LogCapture capture;
    publish(kNewer, kRelease);
    ASSERT_EQ(answer_to(1, "update.check", J::object()).at("ok"), true);
    // These are 39 bytes against the published 40, yet the failure is expected to be reported as a
    // checksum mismatch and not as a wrong size.
    const std::string tampered = "#!/bin/sh\n# not the published bytes\n\n\n\n";
    routes.set_download(testing::Response{.status = 200, .headers = {}, .body = tampered});

    const auto text = "checksum mismatch: expected " + sha256_hex(kRelease) + ", got " + sha256_hex(tampered);
    EXPECT_EQ(answer_to(2, "update.install", J::object()), internal_error(text));
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Failed{text}}));
    EXPECT_TRUE(line_shown("update failed: " + text));
    const auto logged = capture.with_message("update install failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].level, obs::Level::Error);
    EXPECT_EQ(logged[0].field("automatic"), "false");
    EXPECT_EQ(testing::read_file(exe), "previous build");
    // Nothing of the rejected download may stay behind in the staging folder.
    EXPECT_TRUE(testing::names_in(dir / "updates").empty());
    EXPECT_TRUE(toolkit.notifications.empty());
}

TEST_F(GuiUpdate, InstallWithoutAPendingVersionAnswersAndChangesNothing) {
    // The last entry is Available but holds text that is not a version, and it is refused in the
    // same way as the states without any version.
    const std::vector<u::UpdateUiState> states = {
        {u::Unknown{}}, {u::Current{}}, {u::Failed{"boom"}}, {u::Available{"not-a-version", std::nullopt}}};
    std::uint64_t id = 0;
    for (const auto& before : states) {
        set_state(before);
        // Compared after the request: a refused install must not even publish the unchanged state
        // again.
        const auto publications_before = publications;
        send(++id, "update.install", J::object());
        deliver();
        EXPECT_EQ(reply(id), internal_error("no update is pending")) << u::phase_word(before);
        EXPECT_EQ(update_state(), before);
        EXPECT_EQ(publications, publications_before);
    }
    // From the tray: nobody to answer, nothing else either.
    scripts.clear();
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateInstallRequested{}});
    deliver();
    EXPECT_TRUE(scripts.empty());
    EXPECT_TRUE(gateway.requests().empty());
    // No background job was started for any of the refused requests.
    EXPECT_EQ(context->task_owner().running(), 0u);
}

// The automatic job over a guard that places the download in the scratch folder.
class GuiAutoUpdate : public GuiUpdate {
protected:
    // Writes the sync record that sets automatic updates to "staged" for this gateway, before the
    // guard is made. Doubled braces in the format string stand for single ones in the JSON. The
    // guard gets the same placement as the manual installs, so the job replaces the scratch
    // executable too.
    GuiAutoUpdate() {
        const auto record = *basedirs::metadata_dir() / "last-sync.json";
        fs::create_directories(record.parent_path());
        testing::write_file(record, fmt::format(R"({{"gateway": "{}", "auto_update": "staged"}})", gateway.base_url()));
        ostrel::update::automatic::Surroundings surroundings;
        surroundings.placement = ostrel::update::Placement{exe, dir / "updates"};
        guard = std::make_shared<ostrel::update::automatic::Guard>(std::move(surroundings));
    }

    // Takes a ticket from the guard and hands it over to the job. The ASSERT leaves only this
    // helper, so after a refused ticket the calling test goes on and fails at its own wait.
    void run_job() {
        auto ticket = ostrel::update::automatic::begin_run(guard, ostrel::update::automatic::UpdateTrigger::Wake);
        ASSERT_TRUE(ticket) << ticket.error().text();
        handlers::auto_update::start_auto_update(app(), std::move(*ticket));
    }

    // Has to be awaited before another run begins, since the state can reach its final value while
    // the job still holds the guard.
    bool jobs_ended() const {
        return eventually([&] { return context->task_owner().running() == 0; });
    }

    std::shared_ptr<ostrel::update::automatic::Guard> guard;
};

TEST_F(GuiAutoUpdate, FindingThisBuildCurrentChangesOnlyTheState) {
    publish(running_version(), "same");
    run_job();
    ASSERT_TRUE(deliver_until([&] { return update_state() != u::UpdateUiState{u::Unknown{}}; }));
    EXPECT_EQ(update_state(), (u::UpdateUiState{u::Current{}}));
    EXPECT_TRUE(toolkit.notifications.empty());
    EXPECT_FALSE(line_shown("up to date (v" + running_version() + ")"));
    EXPECT_TRUE(page_events("error").empty());
    EXPECT_TRUE(replies().empty());
    // The guard is free again once the job ended.
    ASSERT_TRUE(jobs_ended());
    EXPECT_TRUE(ostrel::update::automatic::begin_run(guard, ostrel::update::automatic::UpdateTrigger::Wake));
}

// Runs the job twice: the first run stages the release, the second fails. In both, the update is
// left for the next launch and nothing is relaunched.
TEST_F(GuiAutoUpdate, ANewerReleaseIsAnnouncedStagedAndReadyWithoutARelaunch) {
    const testing::LogCapture capture;
    publish(kNewer, kRelease);
    routes.set_download(testing::Response{.status = 200, .headers = {}, .body = kRelease});
    run_job();
    ASSERT_TRUE(deliver_until([&] { return update_state() == u::UpdateUiState{u::Ready{kNewer}}; }));
    EXPECT_TRUE(line_shown(kNewer + " is available; staging it for the next restart"));
    EXPECT_EQ(testing::read_file(exe), kRelease);
    EXPECT_EQ(capture.with_message("automatic update staged; the next launch runs it").size(), 1u);
    EXPECT_EQ(toolkit.notifications,
              std::vector<std::string>{app_name() + " " + kNewer +
                                       " is ready to install | Restart from the account menu to finish the update."});
    // The new executable is already in place, but the running instance must stay open.
    EXPECT_EQ(toolkit.quits, 0);
    EXPECT_TRUE(replies().empty());

    // A failed staging ends failed, logged as automatic.
    publish("9.9.10", kRelease + "x");
    ASSERT_TRUE(jobs_ended());
    run_job();
    // The route still serves kRelease, while the new record holds the hash of kRelease plus one
    // more byte, so this staging ends in a checksum mismatch.
    ASSERT_TRUE(deliver_until([&] { return std::holds_alternative<u::Failed>(update_state().phase); }));
    const auto logged = capture.with_message("update install failed");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("automatic"), "true");
    EXPECT_TRUE(std::get<u::Failed>(update_state().phase).message.starts_with("checksum mismatch: "));
}

// ---- the restart ----

class GuiUpdateRestart : public GuiUpdate {
protected:
    // The script writes to its own path with ".ran" appended, because $0 is the path it was
    // started by. That file is the proof that the relaunch happened.
    GuiUpdateRestart() {
        testing::write_file(stand_in, "#!/bin/sh\necho relaunched > \"$0.ran\"\n");
        fs::permissions(stand_in, fs::perms(0755));
        located = stand_in;
    }

    fs::path stand_in = dir / "bin" / "stand-in";
};

TEST_F(GuiUpdateRestart, RelaunchesTheLocatedExecutableThenQuits) {
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateRestartRequested{}});
    EXPECT_EQ(toolkit.quits, 1);
    const auto ran = fs::path(stand_in.string() + ".ran");
    // The shell creates the file before echo writes to it, so existence alone could be seen too
    // early; the content is compared as well.
    ASSERT_TRUE(eventually([&] { return fs::exists(ran) && testing::read_file(ran) == "relaunched\n"; }));
    // The hand-off marker names this process for the new one to wait on.
    const auto marker = ostrel::update::restart_handoff_path(context->environment());
    ASSERT_TRUE(marker);
    EXPECT_EQ(testing::read_file(*marker), std::to_string(::getpid()));
}

// Covers both ways a relaunch can fail: no path is found, or the path found cannot be started.
// Either way the instance must not quit, since nothing would replace it.
TEST_F(GuiUpdateRestart, AnExecutableThatCannotBeFoundOrStartedKeepsThisInstanceRunning) {
    const testing::LogCapture capture;
    located = std::unexpected(ostrel::update::UpdateError{ostrel::update::UpdateError::LocateExe{io::other("gone")}});
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateRestartRequested{}});
    EXPECT_EQ(toolkit.quits, 0);
    EXPECT_EQ(activity_lines().back(), "restart failed: could not locate the running executable: gone");
    EXPECT_EQ(capture.with_message("update: cannot resolve the installed path to relaunch").size(), 1u);

    // Locating succeeds this time, but no such file exists, so the failure comes from starting it.
    located = dir / "bin" / "missing";
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateRestartRequested{}});
    EXPECT_EQ(toolkit.quits, 0);
    const auto line = activity_lines().back();
    EXPECT_TRUE(line.starts_with("restart failed: relaunch failed: ")) << line;
    EXPECT_TRUE(line.ends_with("; the update is installed — reopen manually")) << line;
    EXPECT_EQ(capture.with_message("update: relaunch failed; leaving this instance running").size(), 1u);
}

// Serving the proxy on its real ports, with a drain deadline shortened for the test.
class ProxyPortsGuiUpdateRestart : public GuiUpdateRestart {
protected:
    ProxyPortsGuiUpdateRestart() {
        // Replaces the harness's context with one that serves the proxy, before the test body
        // runs. The check below is an EXPECT because a gtest ASSERT returns from the function,
        // which a constructor does not allow.
        context = make_context(context::ProxyMode::Serve);
        EXPECT_TRUE(context->proxy().serving()) << fmt::format("{}", context->proxy());
        options.drain_deadline = std::chrono::milliseconds(300);
    }

    // Only waits for the file to appear; its content is covered by the test without a proxy.
    bool relaunched() {
        const auto ran = fs::path(stand_in.string() + ".ran");
        return eventually([&] { return fs::exists(ran); });
    }

    // One test requires this line and the other requires its absence. A change of the wording
    // would break the first, so the second cannot go on passing unnoticed.
    static constexpr std::string_view kDrainLine = "restart: proxy requests were still in flight at the drain deadline";
    // Initialised after the base fixture has started the gateway and before the constructor body
    // above, so these routes exist when the serving context is made.
    testing::AuthRoutes auth{gateway};
};

TEST_F(ProxyPortsGuiUpdateRestart, AnIdleProxyIsStoppedAndTheRestartGoesOn) {
    dispatch::gui_dispatch(app(), UiEvent{e::UpdateRestartRequested{}});
    EXPECT_EQ(toolkit.quits, 1);
    EXPECT_TRUE(relaunched());
    EXPECT_FALSE(line_shown(kDrainLine));
    // The port is free for the relaunched instance.
    EXPECT_THROW(testing::http_request(context->proxy().loopback.port, "GET", "/healthz"), std::exception);
}

// A streamed answer that never ends keeps one request open, so the drain runs into its 300
// millisecond limit. The restart must note this and still go on.
TEST_F(ProxyPortsGuiUpdateRestart, ARequestStillInFlightAtTheDeadlineIsNotedAndTheRestartGoesOn) {
    auto live = std::make_shared<testing::LiveStream>();
    gateway.route("POST", "/v1/messages", [live](const testing::RecordedRequest&) {
        return testing::Response::stream("text/event-stream", live);
    });
    const auto secret = context->proxy().loopback.load_secret();
    ASSERT_TRUE(secret) << secret.error().text();
    testing::HttpConnection client(context->proxy().loopback.port);
    const testing::Headers master = {{"authorization", "Bearer " + *secret}};
    // Returns with the response head while the body is still open, so the request is known to be
    // in flight before the restart begins.
    const auto head = client.open("POST", "/v1/messages", master, R"({"stream":true})");
    ASSERT_EQ(head.status, 200u);

    dispatch::gui_dispatch(app(), UiEvent{e::UpdateRestartRequested{}});
    EXPECT_TRUE(line_shown(kDrainLine));
    EXPECT_EQ(toolkit.quits, 1);
    EXPECT_TRUE(relaunched());
    // Ended only after the checks; ending it earlier would let the drain finish in time and the
    // line would not appear.
    live->end();
}

}  // namespace
}  // namespace ostrel::gui
