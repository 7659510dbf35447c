#include "sync/apply/node_deps.hpp"

#include <sys/stat.h>

#include <thread>

#include <gtest/gtest.h>

#include "digest.hpp"
#include "support/temp_dir.hpp"
#include "sysproc.hpp"

namespace ostrel::sync::apply::node_deps {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
const auto write_file = testing::write_file_in;
using Kind = NodeInstallOutcome::Kind;

class NodeDepsTest : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(bin);
        write_file(plugin / "package.json", R"({"name": "p", "version": "1.0.0"})");
    }

    // A fake package manager on PATH running `body` (a shell script) in the plugin folder.
    void tool(const std::string& name, const std::string& body) {
        write_file(bin / name, "#!/bin/sh\n" + body + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    Options options(std::chrono::milliseconds deadline = kInstallDeadline) {
        return {platform::Environment({{"PATH", bin.string()}}), deadline};
    }

    testing::TempDir dir;
    fs::path bin = dir / "bin";
    fs::path plugin = dir / "plugin";
};

TEST_F(NodeDepsTest, LockFilesAreFoundInOrderAndDigestCoversBothFiles) {
    EXPECT_EQ(find_lock_file(plugin), std::nullopt);
    write_file(plugin / "package-lock.json", "{}");
    EXPECT_EQ(find_lock_file(plugin), "package-lock.json");
    write_file(plugin / "bun.lock", "lock");
    EXPECT_EQ(find_lock_file(plugin), "bun.lock");
    std::string input = "package.json";
    input += '\0';
    input += read_file(plugin / "package.json");
    input += '\0';
    input += "bun.lock";
    input += '\0';
    input += "lock";
    input += '\0';
    EXPECT_EQ(dependency_digest(plugin, "bun.lock"), sha256_hex(input));
}

TEST_F(NodeDepsTest, NoLockFileIsNothingToDo) {
    tool("npm", "exit 1");
    EXPECT_EQ(install(plugin, options()).kind, Kind::NothingToDo);
}

TEST_F(NodeDepsTest, BunWinsAndGetsItsArgumentsThenTheMarkerSkipsTheNextRun) {
    write_file(plugin / "bun.lock", "lock");
    write_file(plugin / "package-lock.json", "{}");
    tool("bun", "mkdir -p node_modules; printf '%s|' \"$@\" > node_modules/args; echo ran >> ../runs");
    auto outcome = install(plugin, options());
    EXPECT_EQ(outcome.kind, Kind::Installed) << outcome.warning;
    EXPECT_EQ(outcome.tool, "bun");
    EXPECT_EQ(read_file(plugin / "node_modules/args"), "install|--frozen-lockfile|--ignore-scripts|");
    EXPECT_EQ(read_file(plugin / "node_modules" / kMarker), *dependency_digest(plugin, "bun.lock"));
    outcome = install(plugin, options());
    EXPECT_EQ(outcome.kind, Kind::AlreadyInstalled);
    EXPECT_EQ(read_file(dir / "runs"), "ran\n");
}

TEST_F(NodeDepsTest, NpmArgumentsAndAFailureKeepTheLast400CharactersOfStderr) {
    write_file(plugin / "package-lock.json", "{}");
    tool("npm", "printf '%s|' \"$@\" > args; printf '  head'; i=0; while [ $i -lt 100 ]; do printf 'é123' >&2; i=$((i+1)); done; "
                "printf 'END  \\n' >&2; exit 1");
    const auto outcome = install(plugin, options());
    EXPECT_EQ(read_file(plugin / "args"), "ci|--ignore-scripts|--no-audit|--no-fund|");
    ASSERT_EQ(outcome.kind, Kind::NotInstalled);
    // 403 characters once trimmed: the first three go.
    std::string kept = "3";
    for (int i = 0; i < 99; ++i) kept += "é123";
    EXPECT_EQ(outcome.warning, "npm exited with exit status: 1: " + kept + "END");
}

TEST_F(NodeDepsTest, AToolMissingFromPathIsAWarning) {
    write_file(plugin / "package-lock.json", "{}");
    const auto outcome = install(plugin, options());
    EXPECT_EQ(outcome.kind, Kind::NotInstalled);
    EXPECT_EQ(outcome.warning, "npm is not on PATH, so package-lock.json was not installed");
}

TEST_F(NodeDepsTest, PastTheDeadlineTheToolAndWhatItStartedAreStopped) {
    write_file(plugin / "bun.lockb", "lock");
    tool("bun", "sleep 300 & echo $! > grandchild.pid; sleep 300");
    const auto outcome = install(plugin, options(1s));
    EXPECT_EQ(outcome.kind, Kind::NotInstalled);
    EXPECT_EQ(outcome.warning, "bun exceeded the 1s install deadline and was stopped");
    const auto pid = std::stoi(read_file(plugin / "grandchild.pid"));
    const auto running = [&] {
        const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(running());
}

TEST_F(NodeDepsTest, MatchingPackagesAreCarriedOverToTheNewVersion) {
    write_file(plugin / "package-lock.json", "{}");
    const auto fresh = dir / "fresh";
    write_file(fresh / "package.json", read_file(plugin / "package.json"));
    write_file(fresh / "package-lock.json", "{}");
    write_file(plugin / "node_modules/dep/index.js", "x");
    write_file(plugin / "node_modules" / kMarker, *dependency_digest(plugin, "package-lock.json"));
    carry_node_modules(plugin, fresh);
    EXPECT_EQ(read_file(fresh / "node_modules/dep/index.js"), "x");
    EXPECT_EQ(install(fresh, options()).kind, Kind::AlreadyInstalled);

    // A changed lock file keeps nothing of the previous packages.
    const auto other = dir / "other";
    write_file(other / "package.json", read_file(plugin / "package.json"));
    write_file(other / "package-lock.json", "{\"changed\": true}");
    carry_node_modules(fresh, other);
    EXPECT_TRUE(fs::exists(fresh / "node_modules/dep/index.js"));
    EXPECT_FALSE(fs::exists(other / "node_modules"));
}

TEST_F(NodeDepsTest, RealNpmInstallsADependencyFreeLockFile) {
    const auto npm = sysproc::find_on_path("npm");
    if (!npm) GTEST_SKIP() << "npm is not on PATH; the real install is not tried";
    write_file(plugin / "package-lock.json",
               R"({"name": "p", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": {"": {"name": "p", "version": "1.0.0"}}})");
    const auto outcome = install(plugin, Options{});
    EXPECT_EQ(outcome.kind, Kind::Installed) << outcome.warning;
    EXPECT_EQ(read_file(plugin / "node_modules" / kMarker), *dependency_digest(plugin, "package-lock.json"));
}

}  // namespace
}  // namespace ostrel::sync::apply::node_deps
