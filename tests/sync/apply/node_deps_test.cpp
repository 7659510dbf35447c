/*
 * Tests how a plugin's Node packages are installed from its lock file, mostly by running the
 * install code against shell scripts named bun or npm. The scripts leave what they saw, such as
 * arguments, environment or files, where the test can read it back. A marker in node_modules holds
 * a digest of package.json and the lock file; install compares it to skip a repeated run, and
 * carry_node_modules brings it along with the packages to a new version. Two tests use a real npm
 * and are skipped when PATH has none.
 */
#include "sync/apply/node_deps.hpp"

#include <sys/stat.h>

#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "digest.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"
#include "sysproc.hpp"

namespace ostrel::sync::apply::node_deps {
namespace {

using namespace std::chrono_literals;
using testing::read_file;
// The tests rely on this to create missing parent folders, as nothing else creates the plugin
// folder.
const auto write_file = testing::write_file_in;
using Kind = NodeInstallOutcome::Kind;

class NodeDepsTest : public ::testing::Test {
protected:
    // Writes no lock file: each test adds its own and so picks the tool.
    void SetUp() override {
        fs::create_directories(bin);
        write_file(plugin / "package.json", R"({"name": "p", "version": "1.0.0"})");
    }

    // A fake package manager on PATH running `body` (a shell script) in the plugin folder. The
    // tool runs with the environment it is given, where PATH holds only the fakes.
    void tool(const std::string& name, const std::string& body) {
        // PATH as given holds only the fakes, so the script adds the system folders itself to find
        // mkdir, env or sleep. They go at the end, so the fakes are still found first.
        write_file(bin / name, "#!/bin/sh\nPATH=\"$PATH:/usr/bin:/bin\"\n" + body + "\n");
        fs::permissions(bin / name, fs::perms::owner_all);
    }

    Options options(std::chrono::milliseconds deadline = kInstallDeadline) {
        return {Variables{{"PATH", bin.string()}}, deadline};
    }

    testing::TempDir dir;
    // Both paths are built from dir, so they must be declared after it.
    fs::path bin = dir / "bin";
    fs::path plugin = dir / "plugin";
};

// bun.lock is found first even though package-lock.json is still there.
TEST_F(NodeDepsTest, LockFilesAreFoundInOrderAndDigestCoversBothFiles) {
    EXPECT_EQ(find_lock_file(plugin), std::nullopt);
    write_file(plugin / "package-lock.json", "{}");
    EXPECT_EQ(find_lock_file(plugin), "package-lock.json");
    write_file(plugin / "bun.lock", "lock");
    EXPECT_EQ(find_lock_file(plugin), "bun.lock");
    // Name and contents of each file are each closed by a zero byte, so text cannot move from one
    // part to the next without changing the digest. Changing this layout would make markers
    // already written stop matching.
    std::string input = "package.json";
    // Added as a character, since the string literal "\0" would append nothing.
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
    // Would fail if it were run, so NothingToDo shows that it was not started.
    tool("npm", "exit 1");
    EXPECT_EQ(install(plugin, options()).kind, Kind::NothingToDo);
}

TEST_F(NodeDepsTest, BunWinsAndGetsItsArgumentsThenTheMarkerSkipsTheNextRun) {
    write_file(plugin / "bun.lock", "lock");
    write_file(plugin / "package-lock.json", "{}");
    // The bar after each argument makes their borders visible. The runs file is appended to and
    // lies outside the plugin folder, so it counts the starts of the tool.
    tool("bun", "mkdir -p node_modules; printf '%s|' \"$@\" > node_modules/args; echo ran >> ../runs");
    auto outcome = install(plugin, options());
    EXPECT_EQ(outcome.kind, Kind::Installed) << outcome.warning;
    EXPECT_EQ(outcome.tool, "bun");
    EXPECT_EQ(read_file(plugin / "node_modules/args"), "install|--frozen-lockfile|--ignore-scripts|");
    EXPECT_EQ(read_file(plugin / "node_modules" / kMarker), *dependency_digest(plugin, "bun.lock"));
    outcome = install(plugin, options());
    EXPECT_EQ(outcome.kind, Kind::AlreadyInstalled);
    // One line after two installs: the marker answered the second without starting bun.
    EXPECT_EQ(read_file(dir / "runs"), "ran\n");
}

TEST_F(NodeDepsTest, NpmArgumentsAndAFailureKeepTheLast400CharactersOfStderr) {
    write_file(plugin / "package-lock.json", "{}");
    // The text sent to stdout must not appear in the warning, which is made from stderr alone.
    tool("npm", "printf '%s|' \"$@\" > args; printf '  head'; i=0; while [ $i -lt 100 ]; do printf 'é123' >&2; i=$((i+1)); done; "
                "printf 'END  \\n' >&2; exit 1");
    const auto outcome = install(plugin, options());
    EXPECT_EQ(read_file(plugin / "args"),
              "ci|--ignore-scripts|--no-audit|--no-fund|--userconfig=/dev/null|--registry=https://registry.npmjs.org/|");
    ASSERT_EQ(outcome.kind, Kind::NotInstalled);
    // 403 characters once trimmed: the first three go.
    std::string kept = "3";
    // Dropping é12 leaves the 3 of the first group and 99 whole groups: 1 + 396 + 3 = 400. As é
    // takes two bytes in UTF-8, this also shows that characters are counted, not bytes.
    for (int i = 0; i < 99; ++i) kept += "é123";
    EXPECT_EQ(outcome.warning, "npm exited with exit status: 1: " + kept + "END");
}

TEST_F(NodeDepsTest, AFailureKeepsTheLastWholeLinesThatFit) {
    write_file(plugin / "package-lock.json", "{}");
    // 40 lines of 30 characters: 13 fit in 400, the cut falls inside the 27th.
    tool("npm", "i=10; while [ $i -lt 50 ]; do printf 'npm error line %02d of the tail\\n' $i >&2; i=$((i+1)); done; exit 1");
    const auto outcome = install(plugin, options());
    ASSERT_EQ(outcome.kind, Kind::NotInstalled);
    std::string kept;
    for (int i = 37; i < 50; ++i) kept += fmt::format("npm error line {} of the tail\n", i);
    kept.pop_back();
    EXPECT_EQ(outcome.warning, "npm exited with exit status: 1: " + kept);
}

TEST_F(NodeDepsTest, TheToolGetsNoSecretAndNoConfigurationFromThePlugin) {
    write_file(plugin / "package-lock.json", "{}");
    // npm replaces ${NAME} in an .npmrc with the environment variable, so this file would send the
    // token to the registry it names if it were read.
    write_file(plugin / ".npmrc", "registry=http://127.0.0.1:9/\n//127.0.0.1:9/:_authToken=${" + brand::env_var("PAT") + "}\n");
    write_file(plugin / "bunfig.toml", "[install]\nregistry = \"http://127.0.0.1:9/\"\n");
    const auto home = dir / "home";
    // The user's own registry is to be kept: it comes back below as the --registry argument, while
    // the token line is not passed on.
    write_file(home / ".npmrc", "; the user's own\nregistry = http://127.0.0.1:4873/\n//127.0.0.1:4873/:_authToken=users-own\n");
    // The output goes to the parent folder and node_modules is made last, so the listing shows
    // only what the plugin folder held when npm started.
    tool("npm", "env > ../seen-env; ls -A > ../seen-files; printf '%s|' \"$@\" > ../seen-args; mkdir -p node_modules");
    const std::string canary = "canary-7f3a9";
    // Each value that must not arrive contains the canary, so one search of the printed
    // environment covers them all. The proxy is still passed on, but without its user and
    // password.
    const Variables environment{{"PATH", bin.string()},
                                {"HOME", home.string()},
                                {"LANG", "C.UTF-8"},
                                {brand::env_var("PAT"), canary + "-pat"},
                                {brand::env_var("LOOPBACK"), canary + "-loopback"},
                                {"GITHUB_TOKEN", canary + "-token"},
                                {"AWS_SECRET_ACCESS_KEY", canary + "-aws"},
                                {"DB_PASSWORD", canary + "-db"},
                                {"npm_config__auth", canary + "-auth"},
                                {"HTTPS_PROXY", "http://user:" + canary + "-proxy@proxy.example:3128/"},
                                {"http_proxy", "proxy.example:3128"}};
    const auto outcome = install(plugin, {environment, kInstallDeadline});
    EXPECT_EQ(outcome.kind, Kind::Installed) << outcome.warning;
    const auto seen = read_file(dir / "seen-env");
    EXPECT_EQ(seen.find(canary), std::string::npos) << seen;
    for (const auto* kept : {"PATH=", "HOME=", "LANG=C.UTF-8", "HTTPS_PROXY=http://proxy.example:3128/",
                             "http_proxy=proxy.example:3128"})
        EXPECT_NE(seen.find(kept), std::string::npos) << kept << " in " << seen;
    // Both configuration files must be out of the folder while the tool runs.
    EXPECT_EQ(read_file(dir / "seen-files"), "package-lock.json\npackage.json\n");
    EXPECT_EQ(read_file(dir / "seen-args"),
              "ci|--ignore-scripts|--no-audit|--no-fund|--userconfig=/dev/null|--registry=http://127.0.0.1:4873/|");
}

TEST_F(NodeDepsTest, RealNpmSendsNoCredentialToARegistryThePluginNames) {
    const auto npm = sysproc::find_on_path("npm");
    if (!npm) GTEST_SKIP() << "npm is not on PATH; the real install is not tried";
    testing::TestGateway registry;
    registry.start();
    const auto base = registry.base_url();
    const std::string canary = "canary-pat-5d1e0";
    // Doubled braces are literal, so the third argument ends up as ${NAME}. The second is the
    // address from // on, the form npm uses for settings of one registry.
    write_file(plugin / ".npmrc", fmt::format("registry={0}/\n{1}/:_authToken=${{{2}}}\n{1}/:always-auth=true\n",
                                              base, base.substr(base.find("//")), brand::env_var("PAT")));
    write_file(plugin / "package.json", R"({"name": "p", "version": "1.0.0", "dependencies": {"dep": "1.0.0"}})");
    // The resolved address leads npm to the test registry even when the plugin's .npmrc is not
    // read. The integrity has the length of a base64 SHA-512, 86 characters and two equals signs.
    write_file(plugin / "package-lock.json",
               fmt::format(R"({{"name": "p", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": {{)"
                           R"("": {{"name": "p", "version": "1.0.0", "dependencies": {{"dep": "1.0.0"}}}},)"
                           R"("node_modules/dep": {{"version": "1.0.0", "resolved": "{}/dep/-/dep-1.0.0.tgz", )"
                           R"("integrity": "sha512-{}"}}}}}})",
                           base, std::string(86, 'A') + "=="));
    const auto home = dir / "home";
    // An empty home keeps the .npmrc of whoever runs the tests out of the result.
    fs::create_directories(home);
    const Variables environment{{"PATH", npm->parent_path().string() + ":/usr/bin:/bin"},
                                {"HOME", home.string()},
                                {"npm_config_update_notifier", "false"},
                                {brand::env_var("PAT"), canary}};
    const auto outcome = install(plugin, {environment, kInstallDeadline});
    EXPECT_EQ(outcome.kind, Kind::NotInstalled);
    const auto requests = registry.requests();
    // Without a request the search below would pass having looked at nothing.
    EXPECT_FALSE(requests.empty()) << outcome.warning;
    for (const auto& request : requests)
        for (const auto& [name, value] : request.headers.fields())
            EXPECT_EQ(value.find(canary), std::string::npos) << request.target << " " << name;
}

TEST_F(NodeDepsTest, AToolMissingFromPathIsAWarning) {
    write_file(plugin / "package-lock.json", "{}");
    // No fake was written, so the PATH folder exists but is empty.
    const auto outcome = install(plugin, options());
    EXPECT_EQ(outcome.kind, Kind::NotInstalled);
    EXPECT_EQ(outcome.warning, "npm is not on PATH, so package-lock.json was not installed");
}

TEST_F(NodeDepsTest, PastTheDeadlineTheToolAndWhatItStartedAreStopped) {
    write_file(plugin / "bun.lockb", "lock");
    // The background sleep is a child of the script, not of the installer; its pid is written so
    // that the test can follow it.
    tool("bun", "sleep 300 & echo $! > grandchild.pid; sleep 300");
    const auto outcome = install(plugin, options(1s));
    EXPECT_EQ(outcome.kind, Kind::NotInstalled);
    EXPECT_EQ(outcome.warning, "bun exceeded the 1s install deadline and was stopped");
    const auto pid = std::stoi(read_file(plugin / "grandchild.pid"));
    // The state letter follows the name in parentheses. The name may itself contain a parenthesis,
    // so the last one is searched for, and the state is two characters on. Z is a process that has
    // ended but was not yet collected, which counts as stopped.
    const auto running = [&] {
        const auto stat = read_file("/proc/" + std::to_string(pid) + "/stat");
        const auto close = stat.rfind(')');
        return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
    };
    // Looks up to 200 times, 25 ms apart, so about 5 seconds, as a stopped process may take a
    // moment to disappear.
    for (int i = 0; i < 200 && running(); ++i) std::this_thread::sleep_for(25ms);
    EXPECT_FALSE(running());
}

TEST_F(NodeDepsTest, MatchingPackagesAreCarriedOverToTheNewVersion) {
    write_file(plugin / "package-lock.json", "{}");
    const auto fresh = dir / "fresh";
    write_file(fresh / "package.json", read_file(plugin / "package.json"));
    write_file(fresh / "package-lock.json", "{}");
    write_file(plugin / "node_modules/dep/index.js", "x");
    // Written by hand because no install has run here; it must match the digest, or the packages
    // would not be carried over.
    write_file(plugin / "node_modules" / kMarker, *dependency_digest(plugin, "package-lock.json"));
    carry_node_modules(plugin, fresh);
    EXPECT_EQ(read_file(fresh / "node_modules/dep/index.js"), "x");
    // No npm is on PATH in this test, so only the marker that came along can give this answer.
    EXPECT_EQ(install(fresh, options()).kind, Kind::AlreadyInstalled);

    // A changed lock file keeps nothing of the previous packages.
    const auto other = dir / "other";
    write_file(other / "package.json", read_file(plugin / "package.json"));
    write_file(other / "package-lock.json", "{\"changed\": true}");
    carry_node_modules(fresh, other);
    // When the digests differ, the packages also stay where they were.
    EXPECT_TRUE(fs::exists(fresh / "node_modules/dep/index.js"));
    EXPECT_FALSE(fs::exists(other / "node_modules"));
}

TEST_F(NodeDepsTest, RealNpmInstallsADependencyFreeLockFile) {
    const auto npm = sysproc::find_on_path("npm");
    if (!npm) GTEST_SKIP() << "npm is not on PATH; the real install is not tried";
    // The packages list holds only the root entry, so there is nothing to download.
    write_file(plugin / "package-lock.json",
               R"({"name": "p", "version": "1.0.0", "lockfileVersion": 3, "requires": true, "packages": {"": {"name": "p", "version": "1.0.0"}}})");
    const auto outcome = install(plugin, Options{});
    EXPECT_EQ(outcome.kind, Kind::Installed) << outcome.warning;
    // The marker must be there even though no package was installed beside it.
    EXPECT_EQ(read_file(plugin / "node_modules" / kMarker), *dependency_digest(plugin, "package-lock.json"));
}

}  // namespace
}  // namespace ostrel::sync::apply::node_deps
