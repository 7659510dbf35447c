// Self-update with real processes: a copy of the built program updates itself from the test
// gateway, and a relaunched copy finishes the swap at its start-up.
#include <sys/stat.h>
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "brand_record.hpp"
#include "digest.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"
#include "update.hpp"
#include "update/install.hpp"
#include "update/restart.hpp"

namespace ostrel::update {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The executable runs as the brand it registers, with that brand's variables and folders.
const brand::Brand& kBrand = app::brand_record;

// Turns the chosen variables into NAME=value entries. A name that env does not hold is left out,
// not set to empty, and PATH is fixed. With HOME=/tmp/h and the name HOME the result is
// PATH=/usr/bin:/bin and HOME=/tmp/h.
std::vector<std::string> as_list(const platform::Environment& env, const std::vector<std::string>& names) {
    std::vector<std::string> out{"PATH=/usr/bin:/bin"};
    for (const auto& name : names)
        if (auto value = env.get(name)) out.push_back(name + "=" + *value);
    return out;
}

// Each test works on its own copy of the built program, because an update replaces the file that
// is being run and the built one must stay intact for the other tests.
class SelfUpdateProcess : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        fs::copy_file(ostrel::testing::executable(), exe);
        fs::permissions(exe, fs::perms(0755));
        // The routes are in place before the gateway starts, and the configuration is written last
        // because it holds the gateway's address.
        routes.install(gateway);
        gateway.start();
        home.config(gateway.base_url(), "", false);
    }

    // Serves the child process and the calls made inside the test alike, so that both work out the
    // same folders. The last two names depend on the brand and are built from it.
    platform::Environment env() const {
        return home.env({{"XDG_DATA_HOME", (home.dir / "data").string()},
                         {"XDG_STATE_HOME", (home.dir / "state").string()},
                         {"XDG_RUNTIME_DIR", (home.dir / "runtime").string()},
                         {brand::env_var("CONFIG", kBrand), home.config_path().string()},
                         {brand::env_var("PAT", kBrand), account.pat}});
    }

    // A variable added to env() reaches the child only if its name is listed here as well.
    std::vector<std::string> child_env() const {
        return as_list(env(), {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                               "XDG_RUNTIME_DIR", brand::env_var("CONFIG", kBrand), brand::env_var("PAT", kBrand)});
    }

    // Returns the exit code, or -1 if the child has not ended within 120 seconds or was killed by
    // a signal. Real exit codes run from 0 to 255, so -1 cannot be mistaken for one. The output
    // goes to files in dir, which the tests read afterwards.
    int run_exe(const std::vector<std::string>& args) {
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ChildProcess child(argv, (dir / "stderr").string(), (dir / "stdout").string(), {}, child_env(),
                                    dir.path().string());
        const auto status = child.wait(120s);
        // The raw wait status holds an exit code only if WIFEXITED says so, so this check has to
        // come first.
        if (!status || !WIFEXITED(*status)) return -1;
        return WEXITSTATUS(*status);
    }

    testing::TempDir dir;
    fs::path exe = dir / "bin" / "ostrel";
    testing::ManifestRoutes routes;
    testing::TestGateway gateway;
    testing::AuthAccount account;
    // Is built from gateway and account, so both must be declared above it.
    testing::AuthRoutes auth{gateway, account};
    testing::CredentialHome home;
};

TEST_F(SelfUpdateProcess, UpdateYesReplacesTheExecutableAndTheNextStartRemovesTheOldOne) {
    // The release is the same program with a trailer, so the swap shows in the bytes.
    const auto release = testing::read_file(ostrel::testing::executable()) + "\n#release 0.75.0\n";
    // Digest and size are taken over the whole file, trailer included. Loading an ELF program
    // ignores bytes after its image, so the enlarged file still runs, as the second start below
    // needs.
    routes.set_release({{"version", "0.75.0"}, {"sha256", sha256_hex(release)}, {"size", release.size()},
                        {"notes_url", "https://example.test/notes"}});
    routes.set_download(testing::Response{.status = 200, .headers = {}, .body = release});
    ASSERT_EQ(run_exe({"update", "-y"}), 0) << testing::read_file(dir / "stderr");
    const auto out = testing::read_file(dir / "stdout");
    EXPECT_NE(out.find(fmt::format("{} 0.75.0 is available (installed: {})", kBrand.app_slug, kBrand.version)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("release notes: https://example.test/notes"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("updated to 0.75.0 — {} (restart to run it)", exe.string())), std::string::npos) << out;
    EXPECT_EQ(testing::read_file(exe), release);
    EXPECT_EQ(testing::mode_of(exe) & 07777, 0755u);
    // The updating process leaves the old build beside the new one; removing it is the job of the
    // next start, checked at the end.
    EXPECT_TRUE(fs::exists(install::old_path(exe)));
    // Worked out from the same environment the child was given, so this is the folder in which the
    // child staged the release.
    const auto updates = basedirs::updates_dir(env(), kBrand);
    ASSERT_TRUE(updates);
    EXPECT_TRUE(testing::names_in(*updates).empty());
    const auto err = testing::read_file(dir / "stderr");
    EXPECT_EQ(err.find(account.pat), std::string::npos);
    EXPECT_EQ(out.find(account.pat), std::string::npos);

    // The new build starts and removes the previous one.
    // Same version inside, so the release is still newer: --check says so with 1.
    ASSERT_EQ(run_exe({"update", "--check"}), 1) << testing::read_file(dir / "stderr");
    EXPECT_FALSE(fs::exists(install::old_path(exe)));
}

// Every outcome but the installed one leaves the executable as it was.
TEST_F(SelfUpdateProcess, UpdateCommandReportsEachOutcomeWithItsExitCode) {
    struct Case {
        std::vector<std::string> args;
        nlohmann::json release;
        testing::Response download;
        int exit;
        std::vector<std::string> out;  // lines standard output holds, in order
        std::string err;               // what standard error holds
    };
    const auto newer = nlohmann::json{{"version", "0.75.0"}, {"sha256", std::string(64, 'a')}, {"size", 1}};
    const auto refused = testing::Response::json(403, {{"error", "forbidden"}, {"message", "not for your org"}});
    const auto slug = std::string(kBrand.app_slug);
    const auto available = fmt::format("{} 0.75.0 is available (installed: {})", slug, kBrand.version);
    // The expected codes are 0 when the build is current or the question goes unanswered for want
    // of a terminal, 1 when --check finds a release, and 3 when the check or the download fails.
    // Each case has the gateway refuse downloads, so an install that should not happen cannot
    // succeed unnoticed.
    const std::vector<Case> cases = {
        {{"update"},
         {{"version", kBrand.version}, {"sha256", std::string(64, 'a')}, {"size", 1}},
         refused,
         0,
         {fmt::format("{} {} is up to date", slug, kBrand.version)},
         ""},
        {{"update", "--check"}, newer, refused, 1, {available}, ""},
        {{"update"}, newer, refused, 0, {available, "cancelled"}, "not a terminal; re-run with --yes to install unattended"},
        {{"update", "--yes"}, {{"version", "v0.75.0"}, {"sha256", std::string(64, 'a')}, {"size", 1}}, refused, 3, {},
         "update check failed: gateway advertised an unparseable version v0.75.0: "},
        {{"update", "--yes"}, {{"version", 75}}, refused, 3, {}, "update check failed: "},
        {{"update", "--yes"}, newer, refused, 3, {available},
         "update failed: gateway rejected the download: status=403 Forbidden: not for your org"},
    };
    // Putting another file under the name gives it another inode number, so this detects a
    // replacement even when the bytes are equal. The word struct is needed because stat also names
    // the function.
    const auto inode = [](const fs::path& path) {
        struct stat st {};
        return ::stat(path.c_str(), &st) == 0 ? st.st_ino : ino_t{0};
    };
    // Taken once, before the loop, so each case is compared with the file as it was at the start.
    const auto before = inode(exe);
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} / {}", fmt::join(c.args, " "), c.release.dump()));
        routes.set_release(c.release);
        routes.set_download(c.download);
        EXPECT_EQ(run_exe(c.args), c.exit);
        // Standard output is compared as a whole, so an extra line fails the case, while standard
        // error only has to contain the expected text.
        std::string expected;
        for (const auto& line : c.out) expected += line + "\n";
        EXPECT_EQ(testing::read_file(dir / "stdout"), expected);
        const auto err = testing::read_file(dir / "stderr");
        EXPECT_NE(err.find(c.err), std::string::npos) << err;
        // This holds for the last case too, where the download is asked for and refused: the
        // progress text must wait until the gateway has accepted the request.
        EXPECT_EQ(err.find("downloading"), std::string::npos) << err;
        EXPECT_EQ(inode(exe), before);
        EXPECT_FALSE(fs::exists(install::old_path(exe)));
    }
}

TEST_F(SelfUpdateProcess, RelaunchedCopyStartsDetachedAndClearsTheHandOff) {
    // Gives the relaunched copy something to clean up, so that its start-up work can be seen
    // afterwards.
    testing::write_file(install::old_path(exe), "previous build");
    // The relaunched process inherits this process's environment: point it at the test folders.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& entry : child_env()) {
        // The name ends at the first equals sign, so a value may contain further ones.
        const auto name = entry.substr(0, entry.find('='));
        const char* old = ::getenv(name.c_str());
        // The optional keeps an unset variable apart from an empty one; the first must be unset
        // again later, not set to nothing.
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
    const auto marker = restart_handoff_path(env(), kBrand);
    ASSERT_TRUE(marker);

    testing::LogCapture logs;
    const auto relaunched = relaunch(exe, env(), kBrand);
    // The child already has its copy of the environment. This process gets its own back before the
    // result is asserted, because a failed ASSERT returns at once.
    for (const auto& [name, value] : saved) value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    ASSERT_TRUE(relaunched) << relaunched.error().text();
    const auto events = logs.with_message("update: relaunched");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("path"), exe.string());
    const pid_t pid = std::stoi(*events[0].field("pid"));

    // Its session, read while it is still ours to reap (a zombie keeps its stat).
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    // The second field of the stat line is the program name in parentheses and may itself hold
    // spaces or brackets, so reading starts after the last one. In "4242 (ostrel) S 1 4242 4242"
    // that is the S, and the fields are state, parent, process group and session.
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    // A session numbered like the process means that it leads a session of its own and is detached
    // from the terminal of the program that started it.
    EXPECT_EQ(session, pid);
    int status = 0;
    // Waiting for the end also ensures that the start-up clean-up is over before the two files are
    // looked for.
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_FALSE(fs::exists(*marker));
    EXPECT_FALSE(fs::exists(install::old_path(exe)));
}

TEST_F(SelfUpdateProcess, HandOffMarkerHoldsThePidAndItsFailureDoesNotStopTheRelaunch) {
    const auto marker = restart_handoff_path(env());
    ASSERT_TRUE(marker);
    const auto missing = relaunch(dir / "missing", env());
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().text().starts_with("relaunch failed: ")) << missing.error().text();
    // The marker holds this process's number although the launch failed, so it is written before
    // the new program is started.
    EXPECT_EQ(testing::read_file(*marker), std::to_string(::getpid()));

    fs::remove(*marker);
    // A folder in the marker's place makes writing the marker fail, even for root. The relaunch
    // must go on with a warning.
    fs::create_directories(*marker / "blocked");
    testing::LogCapture logs;
    ASSERT_TRUE(relaunch("/bin/true", env()));
    const auto warned = logs.events();
    const auto prefix = fmt::format("restart handoff {}: ", marker->string());
    EXPECT_TRUE(std::any_of(warned.begin(), warned.end(),
                            [&](const testing::CapturedEvent& event) { return event.message.starts_with(prefix); }));
    const auto launched = logs.with_message("update: relaunched");
    ASSERT_EQ(launched.size(), 1u);
    int status = 0;
    // Reaps the child, which would otherwise stay a zombie until the test program ends.
    EXPECT_EQ(::waitpid(std::stoi(*launched[0].field("pid")), &status, 0), std::stoi(*launched[0].field("pid")));
}

}  // namespace
}  // namespace ostrel::update
