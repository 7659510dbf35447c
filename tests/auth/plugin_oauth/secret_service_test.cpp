// The secret store against a real Secret Service (gnome-keyring on a private session bus) and
// without any session bus. Each test re-runs itself in a child process whose environment it
// controls completely, so the user's own session and keyring are never touched.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "auth/plugin_oauth/store.hpp"
#include "brand.hpp"
#include "platform/path_search.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::auth::plugin_oauth {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr auto kRoleVariable = "OSTREL_TEST_SECRET_SERVICE_ROLE";

std::string role() {
    const char* value = std::getenv(kRoleVariable);
    return value ? value : "";
}

fs::path find_program(std::string_view name) {
    for (const auto& dir : platform::search_path()) {
        if (::access((dir / name).c_str(), X_OK) == 0) return dir / name;
    }
    return {};
}

std::string current_test_filter() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return fmt::format("--gtest_filter={}.{}", info->test_suite_name(), info->name());
}

// Runs this very test again as `child_role` with a fresh HOME and XDG folders under `dir` and
// nothing else of this process's environment but PATH and the sanitizer settings; `before`
// comes first in the child's command line (a private bus, for instance).
void run_as_child(const testing::TempDir& dir, std::string_view child_role, std::vector<std::string> before) {
    for (const auto* sub : {"home", "data", "config", "cache", "run"}) fs::create_directories(dir / sub);
    fs::permissions(dir / "run", fs::perms::owner_all);
    std::vector<std::string> argv = {"/usr/bin/env", "-i"};
    for (const auto* name : {"PATH", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
        if (const char* value = std::getenv(name)) argv.push_back(fmt::format("{}={}", name, value));
    }
    argv.push_back("HOME=" + (dir / "home").string());
    argv.push_back("XDG_DATA_HOME=" + (dir / "data").string());
    argv.push_back("XDG_CONFIG_HOME=" + (dir / "config").string());
    argv.push_back("XDG_CACHE_HOME=" + (dir / "cache").string());
    argv.push_back("XDG_RUNTIME_DIR=" + (dir / "run").string());
    argv.push_back(fmt::format("{}={}", kRoleVariable, child_role));
    argv.insert(argv.end(), before.begin(), before.end());
    argv.push_back(fs::read_symlink("/proc/self/exe").string());
    argv.push_back(current_test_filter());

    const auto out = dir / "child.out";
    testing::ChildProcess child(argv, out.string(), out.string());
    const auto status = child.wait(90s);
    ASSERT_TRUE(status.has_value()) << "the child did not finish:\n" << testing::read_file(out);
    EXPECT_TRUE(WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::read_file(out);
    // The child's own gtest run must have run the test rather than filtered it away.
    EXPECT_NE(testing::read_file(out).find("[  PASSED  ] 1 test"), std::string::npos) << testing::read_file(out);
}

gateway::OstrelOAuthClientResponse stored_client(std::string id, std::string secret) {
    return {std::move(id), std::move(secret), {"hook:govern"}, "https://gw.example/oauth/token"};
}

// Creates and unlocks the login keyring of this HOME with a known password.
void unlock_keyring(const fs::path& daemon, const testing::TempDir& dir) {
    testing::write_file(dir / "password", "test-keyring-password");
    testing::ChildProcess unlock({daemon.string(), "--unlock", "--components=secrets"}, (dir / "unlock.err").string(),
                                 (dir / "unlock.out").string(), (dir / "password").string());
    const auto status = unlock.wait(30s);
    ASSERT_TRUE(status && WIFEXITED(*status) && WEXITSTATUS(*status) == 0) << testing::read_file(dir / "unlock.err");
}

TEST(SecretServiceTest, SecretsMakeARoundTripThroughTheSecretService) {
    if (role() != "keyring") {
        const auto bus = find_program("dbus-run-session");
        const auto daemon = find_program("gnome-keyring-daemon");
        ASSERT_FALSE(bus.empty()) << "dbus-run-session is missing: run scripts/install-packages";
        ASSERT_FALSE(daemon.empty()) << "gnome-keyring-daemon is missing: run scripts/install-packages";
        const testing::TempDir dir;
        run_as_child(dir, "keyring", {bus.string(), "--"});
        return;
    }

    const testing::TempDir scratch;
    unlock_keyring(find_program("gnome-keyring-daemon"), scratch);
    auto opened = platform::default_credential_store();
    ASSERT_TRUE(opened.has_value()) << opened.error().text;
    const auto* keyring = *opened;
    const auto service = brand::current().oauth_client_name;

    SecretStore store;
    EXPECT_EQ(store.backend(), secret_store::Backend::Keyring);
    EXPECT_EQ(store.debug(), "SecretStore { backend: Keyring }");

    ASSERT_TRUE(save_client(store, stored_client("hook-client-a", "secret-a"), "https://gw.example"));
    // The item is found by the brand's service and the client id, and nothing else.
    EXPECT_EQ(keyring->get(service, "hook-client-a").value(), "secret-a");
    EXPECT_EQ(keyring->get("another.service", "hook-client-a").value(), std::nullopt);
    const auto loaded = load_client(store);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->client_secret, "secret-a");
    EXPECT_EQ(testing::read_file(*oauth_client_path()).find("secret-a"), std::string::npos);

    // A new client replaces the old one, whose item goes.
    ASSERT_TRUE(save_client(store, stored_client("hook-client-b", "secret-b"), "https://gw.example"));
    EXPECT_EQ(keyring->get(service, "hook-client-a").value(), std::nullopt);
    EXPECT_EQ(keyring->get(service, "hook-client-b").value(), "secret-b");

    // An item cleared by hand leaves the file without a client.
    ASSERT_TRUE(keyring->remove(service, "hook-client-b"));
    EXPECT_EQ(load_client(store).value(), std::nullopt);

    ASSERT_TRUE(save_client(store, stored_client("hook-client-c", "secret-c"), "https://gw.example"));
    ASSERT_TRUE(delete_client(store).has_value());
    EXPECT_EQ(keyring->get(service, "hook-client-c").value(), std::nullopt);
    EXPECT_FALSE(fs::exists(*oauth_client_path()));
}

TEST(SecretServiceTest, WithoutASessionBusSecretsStayInMemory) {
    if (role() != "no-bus") {
        const testing::TempDir dir;
        run_as_child(dir, "no-bus", {});
        return;
    }

    const testing::LogCapture logs;
    SecretStore store;
    EXPECT_TRUE(secret_store::is_memory_only(store));
    const auto warned = logs.events();
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].target, "ostrel::auth::keystore");
    EXPECT_TRUE(warned[0].message.starts_with("no OS credential store available;"));
    EXPECT_FALSE(warned[0].field("error").value_or("").empty());

    ASSERT_TRUE(save_client(store, stored_client("hook-client-m", "secret-m"), "https://gw.example"));
    const auto loaded = load_client(store);
    ASSERT_TRUE(loaded.has_value() && loaded->has_value());
    EXPECT_EQ((*loaded)->client_secret, "secret-m");
    EXPECT_EQ(store.debug(), "SecretStore { backend: Memory { entries: 1 } }");
}

}  // namespace
}  // namespace ostrel::auth::plugin_oauth
