// The drive loop in a real `ostrel proxy` process under a scratch HOME, against the test
// gateway's store and event stream. The proxy serves the real port range, hence the suite name.
#include <sys/stat.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "basedirs.hpp"
#include "brand_record.hpp"
#include "drive/run.hpp"
#include "drive/scan.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/gateway_ostrel_routes.hpp"
#include "support/proxy_process.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::drive::run {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Polls `done` until it holds, for at most a minute; no outcome depends on how long it took.
template <class Predicate>
bool eventually(Predicate done) {
    // The steady clock keeps the deadline unaffected by changes to the system time.
    for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
        if (done()) return true;
        std::this_thread::sleep_for(50ms);
    }
    // One last check, for a condition that came true during the final sleep.
    return done();
}

// Joins a test gateway, a scratch home and real child processes. Tests act on the gateway or the
// drive folder and then poll for the effect, since the proxy works in a process of its own.
class ProxyPortsDriveLoop : public ::testing::Test {
protected:
    void SetUp() override {
        // The gateway starts first because its base URL goes into the config file below.
        gateway.start();
        tree = testing::scratch_home(dir.path());
        testing::write_file(dir / "home" / "pat.txt", account.pat);
        ::chmod((dir / "home" / "pat.txt").c_str(), 0600);
        const auto config = dir / "config" / std::string(app::brand_record.short_slug);
        fs::create_directories(config);
        testing::write_file(config / std::string(app::brand_record.config_file_name),
                            fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway.base_url()));
        // Worked out from the same variables the child processes receive, so that test and proxy
        // look at the same folder.
        folder = basedirs::drive_dir(platform::Environment({tree.begin(), tree.end()}), app::brand_record).value();
    }

    std::vector<std::string> environment() const {
        std::vector<std::string> vars;
        for (const auto& [key, value] : tree) vars.push_back(key + "=" + value);
        return vars;
    }

    // Waits for the banner before returning. A missing banner records a failure but still hands
    // back the process, so the caller's later checks run as well.
    std::unique_ptr<testing::ProxyProcess> start(std::string name) {
        auto proxy = std::make_unique<testing::ProxyProcess>(dir, environment(), std::move(name));
        EXPECT_TRUE(proxy->wait_for_banner()) << proxy->stderr_text();
        return proxy;
    }

    // `ostrel drive status` in a process of its own: its exit code and output.
    std::pair<int, std::string> drive_status() {
        const auto out = dir / "status.out";
        testing::ChildProcess child({testing::executable(), "drive", "status"}, (dir / "status.err").string(),
                                    out.string(), {}, environment());
        const auto status = child.wait(60s);
        // A timeout or death by signal gives -1, which cannot be mistaken for a real exit status.
        if (!status || !WIFEXITED(*status)) return {-1, ""};
        return {WEXITSTATUS(*status), testing::read_file(out)};
    }

    // The error code overload returns false for a missing file instead of throwing, which lets
    // this be polled before the file exists. A partly written file does not match either.
    bool holds(const fs::path& path, std::string_view bytes) const {
        std::error_code ec;
        return fs::is_regular_file(path, ec) && testing::read_file(path) == bytes;
    }

    // A "document.shared" frame on the proxy's event stream, which calls for a cycle.
    void announce_share(const std::string& document_id) {
        // Waits for the proxy to open its event stream, so the frame has a listener.
        ASSERT_TRUE(events.wait_for_streams(1, 60s));
        events.push_frame("document.shared", {{"document_id", document_id},
                                              {"subject_kind", "user"},
                                              {"subject_value", "canary-serving-user"},
                                              {"level", "edit"},
                                              {"by", "00000000-0000-4000-8000-000000000042"}});
    }

    // Counts commit requests as the gateway receives them, whether or not they were answered. The
    // kill test relies on this.
    std::size_t commits() const {
        std::size_t n = 0;
        for (const auto& request : store.received())
            if (request.path == testing::kDriveCommitPath) ++n;
        return n;
    }

    // Members are built in the order declared: the account and gateway before `auth`, which takes
    // both, and `auth` before the two route sets that use it. Keep that order. The user name is
    // the one announce_share puts in its frame.
    testing::AuthAccount account = [] {
        testing::AuthAccount a;
        a.user = "canary-serving-user";
        return a;
    }();
    testing::TestGateway gateway;
    testing::AuthRoutes auth{gateway, account};
    testing::DriveRoutes store{gateway, auth};
    testing::OstrelRoutes events{gateway, auth};
    testing::TempDir dir;
    std::map<std::string, std::string> tree;
    fs::path folder;
};

TEST_F(ProxyPortsDriveLoop, TheServingProxyKeepsTheFolderInStepByItself) {
    // Created before the proxy starts, so the file must arrive without any event being pushed.
    const auto document_id = store.web_create("notes/a.md", "alpha");
    auto proxy = start("proxy");
    ASSERT_TRUE(eventually([&] { return holds(folder / "notes" / "a.md", "alpha"); })) << proxy->stderr_text();
    // The file's arrival does not prove that its entry is saved, so this waits for the state as
    // well before asking for the status. A state that cannot be loaded counts as empty and the
    // polling goes on.
    ASSERT_TRUE(eventually([&] { return load_state(state_path(folder)).value_or(DriveState{}).entries.contains("notes/a.md"); }));

    const auto [code, shown] = drive_status();
    EXPECT_EQ(code, 0) << testing::read_file(dir / "status.err");
    EXPECT_NE(shown.find(fmt::format("drive folder: {}", folder.string())), std::string::npos) << shown;
    EXPECT_NE(shown.find("pending uploads: 0"), std::string::npos) << shown;
    EXPECT_NE(shown.find("conflicts: 0"), std::string::npos) << shown;

    // A document shared with the user calls for a cycle, which commits the file written meanwhile.
    testing::write_file(folder / "b.md", "bravo");
    // `b.md` is written before the frame is pushed, so the cycle it calls for can find the file.
    // The document named is the old one; it serves just as the trigger.
    announce_share(document_id);
    ASSERT_TRUE(eventually([&] { return store.document_at("b.md").has_value(); })) << proxy->stderr_text();
    EXPECT_EQ(store.blob(store.document_at("b.md")->content_sha256), "bravo");
    // No exit code means the proxy is still running.
    EXPECT_FALSE(proxy->exit_code());
}

// Stops the proxy at the point where the gateway has received a commit but the proxy has had no
// answer, then checks that a second process brings folder, state and gateway back into line.
TEST_F(ProxyPortsDriveLoop, AProxyKilledDuringACommitLeavesWholeFilesAndTheNextStartCatchesUp) {
    const auto document_id = store.web_create("a.md", "alpha");
    {
        auto proxy = start("first");
        ASSERT_TRUE(eventually([&] { return holds(folder / "a.md", "alpha"); })) << proxy->stderr_text();
        // Set before `b.md` is written, because any cycle after that could send the commit.
        store.leave_next_commit_unanswered();
        testing::write_file(folder / "b.md", std::string(64 * 1024, 'b'));
        announce_share(document_id);
        ASSERT_TRUE(eventually([&] { return commits() == 1; })) << proxy->stderr_text();
        // SIGKILL cannot be caught, so the process gets no chance to clean up or save its state.
        // The block then ends and destroys the first proxy before the second one starts.
        proxy->child.signal(SIGKILL);
        EXPECT_EQ(proxy->exit_code(10s), -1);
    }
    auto proxy = start("second");
    // The first cycle of the new start adopts the commit whose answer never came.
    ASSERT_TRUE(eventually([&] {
        const auto state = load_state(state_path(folder));
        return state && state->entries.contains("b.md");
    })) << proxy->stderr_text();

    EXPECT_TRUE(holds(folder / "a.md", "alpha"));
    EXPECT_TRUE(holds(folder / "b.md", std::string(64 * 1024, 'b')));
    const auto state = load_state(state_path(folder));
    ASSERT_TRUE(state) << state.error().text();
    const auto head = store.document_at("b.md");
    ASSERT_TRUE(head);
    // The entry must name the gateway's head revision. One that lagged behind would leave the
    // state at odds with the store even though the file's bytes are right.
    EXPECT_EQ(state->entries.at("b.md").revision_id.str(), head->head_revision_id);
    // Runs the scan on folder and state together: an empty result means each listed file has an
    // entry with its content.
    const auto changes = scan::local_changes(folder, *state);
    ASSERT_TRUE(changes) << changes.error().text();
    EXPECT_TRUE(changes->changed.empty()) << "the state matches the folder";
    // load_state puts `.corrupt-` in the name of a state file it moves aside, so such a name would
    // show that the kill had left a broken state behind.
    for (const auto& entry : fs::recursive_directory_iterator(folder))
        EXPECT_EQ(entry.path().filename().string().find(".corrupt-"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace ostrel::drive::run
