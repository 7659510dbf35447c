// Self-update with real processes: a copy of the built program updates itself from the test
// gateway, and a relaunched copy finishes the swap at its start-up.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "digest.hpp"
#include "support/child_process.hpp"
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

const fs::path kBinary = OSTREL_BINARY_DIR "/app/ostrel";

std::vector<std::string> as_list(const platform::Environment& env, const std::vector<std::string>& names) {
    std::vector<std::string> out{"PATH=/usr/bin:/bin"};
    for (const auto& name : names)
        if (auto value = env.get(name)) out.push_back(name + "=" + *value);
    return out;
}

class SelfUpdateProcess : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(dir / "bin");
        fs::copy_file(kBinary, exe);
        fs::permissions(exe, fs::perms(0755));
        // The release is the same program with a trailer, so the swap shows in the bytes.
        release = testing::read_file(kBinary) + "\n#release 0.75.0\n";
        routes.set_release({{"version", "0.75.0"}, {"sha256", sha256_hex(release)}, {"size", release.size()},
                            {"notes_url", "https://example.test/notes"}});
        routes.set_download(testing::Response{.status = 200, .headers = {}, .body = release});
        routes.install(gateway);
        gateway.start();
        home.config(gateway.base_url(), "", false);
    }

    platform::Environment env() const {
        return home.env({{"XDG_DATA_HOME", (home.dir / "data").string()},
                         {"XDG_STATE_HOME", (home.dir / "state").string()},
                         {"XDG_RUNTIME_DIR", (home.dir / "runtime").string()},
                         {brand::env_var("PAT"), "pat-canary-0123456789"}});
    }

    std::vector<std::string> child_env() const {
        return as_list(env(), {"HOME", "XDG_CACHE_HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_STATE_HOME",
                               "XDG_RUNTIME_DIR", brand::env_var("CONFIG"), brand::env_var("PAT")});
    }

    int run_exe(const std::vector<std::string>& args) {
        std::vector<std::string> argv{exe.string()};
        argv.insert(argv.end(), args.begin(), args.end());
        testing::ChildProcess child(argv, (dir / "stderr").string(), (dir / "stdout").string(), {}, child_env(),
                                    dir.path().string());
        const auto status = child.wait(120s);
        if (!status || !WIFEXITED(*status)) return -1;
        return WEXITSTATUS(*status);
    }

    testing::TempDir dir;
    fs::path exe = dir / "bin" / "ostrel";
    std::string release;
    testing::ManifestRoutes routes;
    testing::TestGateway gateway;
    testing::CredentialHome home;
};

TEST_F(SelfUpdateProcess, UpdateYesReplacesTheExecutableAndTheNextStartRemovesTheOldOne) {
    fs::create_directories(home.dir / "home");
    ASSERT_EQ(run_exe({"update", "-y"}), 0) << testing::read_file(dir / "stderr");
    const auto out = testing::read_file(dir / "stdout");
    EXPECT_NE(out.find(fmt::format("{} 0.75.0 is available (installed: {})", brand::current().app_slug,
                                   brand::current().version)),
              std::string::npos)
        << out;
    EXPECT_NE(out.find("release notes: https://example.test/notes"), std::string::npos) << out;
    EXPECT_NE(out.find(fmt::format("updated to 0.75.0 — {} (restart to run it)", exe.string())), std::string::npos) << out;
    EXPECT_EQ(testing::read_file(exe), release);
    EXPECT_EQ(testing::mode_of(exe) & 07777, 0755u);
    EXPECT_TRUE(fs::exists(install::old_path(exe)));
    const auto updates = basedirs::updates_dir(env());
    ASSERT_TRUE(updates);
    EXPECT_TRUE(testing::names_in(*updates).empty());
    const auto err = testing::read_file(dir / "stderr");
    EXPECT_EQ(err.find("pat-canary"), std::string::npos);
    EXPECT_EQ(out.find("pat-canary"), std::string::npos);

    // The new build starts and removes the previous one.
    // Same version inside, so the release is still newer: --check says so with 1.
    ASSERT_EQ(run_exe({"update", "--check"}), 1) << testing::read_file(dir / "stderr");
    EXPECT_FALSE(fs::exists(install::old_path(exe)));
}

TEST_F(SelfUpdateProcess, RelaunchedCopyStartsDetachedAndClearsTheHandOff) {
    testing::write_file(install::old_path(exe), "previous build");
    // The relaunched process inherits this process's environment: point it at the test folders.
    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
    for (const auto& entry : child_env()) {
        const auto name = entry.substr(0, entry.find('='));
        const char* old = ::getenv(name.c_str());
        saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(name.c_str(), entry.substr(name.size() + 1).c_str(), 1);
    }
    const auto marker = restart_handoff_path(env());
    ASSERT_TRUE(marker);

    testing::LogCapture logs;
    const auto relaunched = relaunch(exe, env());
    for (const auto& [name, value] : saved) value ? (void)::setenv(name.c_str(), value->c_str(), 1) : (void)::unsetenv(name.c_str());
    ASSERT_TRUE(relaunched) << relaunched.error().text();
    const auto events = logs.with_message("update: relaunched");
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].field("path"), exe.string());
    const pid_t pid = std::stoi(*events[0].field("pid"));

    // Its session, read while it is still ours to reap (a zombie keeps its stat).
    std::ifstream stat_file(fmt::format("/proc/{}/stat", pid));
    const std::string stat((std::istreambuf_iterator<char>(stat_file)), {});
    std::istringstream fields(stat.substr(stat.rfind(')') + 2));
    std::string state;
    long ppid = 0, pgrp = 0, session = 0;
    fields >> state >> ppid >> pgrp >> session;
    EXPECT_EQ(session, pid);
    int status = 0;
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
    EXPECT_EQ(testing::read_file(*marker), std::to_string(::getpid()));

    fs::remove(*marker);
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
    EXPECT_EQ(::waitpid(std::stoi(*launched[0].field("pid")), &status, 0), std::stoi(*launched[0].field("pid")));
}

}  // namespace
}  // namespace ostrel::update
