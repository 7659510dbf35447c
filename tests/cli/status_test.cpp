// `status`, `logout` and `clean` as the built executable in a temporary HOME/XDG tree: the
// lines each prints, in order, and what stays on disk; then the OAuth client's part through the
// dispatcher, with a context whose credential store holds the client's secret.
#include "cli/status.hpp"

#include <sys/stat.h>

#include <fmt/format.h>

#include "auth/plugin_oauth/store.hpp"
#include "auth/plugin_oauth/token.hpp"
#include "brand.hpp"
#include "cli/command_process.hpp"
#include "cli/dispatch.hpp"
#include "config/store/store.hpp"
#include "support/scoped_home.hpp"
#include "support/stdout_capture.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;

// Runs the built executable with `tree` as its environment and compares what it prints with paths
// worked out here. The path helpers must therefore give the same locations as the executable does,
// which is why they take their names from app::brand_record.
class LocalState : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        // Moves the organisation's plugin folder under the temporary folder, so that the counts in
        // `status` come only from what a test plants.
        tree[brand::env_var("ORG_PLUGINS_SYSTEM", app::brand_record)] = org_plugins().string();
    }

    fs::path org_plugins() const { return dir / "machine" / "org-plugins"; }
    fs::path pat_file() const { return config_folder() / std::string(app::brand_record.pat_file_name); }
    fs::path state() const { return dir / "state" / std::string(app::brand_record.brand_dir); }
    fs::path oauth_client() const { return dir / "cache" / std::string(app::brand_record.brand_dir) / "oauth_client.json"; }
    fs::path session() const {
        return dir / "config" / "Claude-3p" / "local-agent-mode-sessions" / "account-1" / "org-1";
    }

    // Plants a signed-in state without running `login`: the configuration names the PAT file, and
    // the file holds the account's token, readable and writable by its owner alone. Tests that
    // need the credential lines to say present call this first.
    void sign_in() const {
        write_config(fmt::format("[pat]\nfile = \"{}\"\n", pat_file().string()));
        testing::write_file(pat_file(), account.pat);
        ::chmod(pat_file().c_str(), 0600);
    }

    // The three credential files, none present.
    std::string credential_lines(bool config, bool pat, bool client) const {
        // The paths are printed whether or not the files exist, and fmt writes the flags as true
        // or false, so one format serves every combination.
        return fmt::format("config file: {}\n  present: {}\nsecret file: {}\n  present: {}\noauth client creds: {}\n"
                           "  present: {}\n",
                           config_file().string(), config, pat_file().string(), pat, oauth_client().string(), client);
    }
};

// Missing state is a normal answer and not an error: the exit code is 0, each absent item has its
// own wording, and there is no identity line.
TEST_F(LocalState, StatusOnAMachineNeverSignedIn) {
    const auto outcome = run({"status"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, credential_lines(false, false, false) +
                               fmt::format("org-plugins: {}\n  last sync: (never)\n  plugins: 0\n  skills: 0\n"
                                           "  agents: 0\ncowork session: (not detected)\n",
                                           org_plugins().string()));
}

TEST_F(LocalState, StatusCountsOnlyRealPluginSkillAndAgentEntries) {
    sign_in();
    // Two plugins; a dot folder, a plain file and a link are not plugins.
    testing::write_file_in(org_plugins() / "beta" / "skills" / "review" / "SKILL.md", "x");
    // Skills expected are review, one and two, which makes 3. This dot folder does not count, and
    // neither does ghost, whose plugin folder is itself hidden.
    fs::create_directories(org_plugins() / "beta" / "skills" / ".hidden");
    testing::write_file_in(org_plugins() / "beta" / "agents" / "helper.md", "x");
    testing::write_file_in(org_plugins() / "beta" / "agents" / "notes.txt", "x");
    // Only helper.md counts as an agent: notes.txt has another extension, and this entry has the
    // right one but is a folder.
    fs::create_directories(org_plugins() / "beta" / "agents" / "folder.md");
    // A skill is counted by its folder; one and two hold no SKILL.md and still count.
    fs::create_directories(org_plugins() / "alpha" / "skills" / "one");
    fs::create_directories(org_plugins() / "alpha" / "skills" / "two");
    fs::create_directories(org_plugins() / ".staging" / "skills" / "ghost");
    testing::write_file(org_plugins() / "README", "x");
    // If the link were followed, alpha would count twice, giving 3 plugins and 5 skills instead of
    // 2 and 3.
    fs::create_directory_symlink(org_plugins() / "alpha", org_plugins() / "linked");
    const auto metadata = state() / "metadata";
    testing::write_file_in(metadata / "last-sync.json", "{}");
    testing::write_file_in(metadata / "user.json", R"({"email": "ada@example.test", "name": "Ada"})");
    fs::create_directories(session() / "cowork_plugins");
    // The settings are an empty object, yet an enable key is expected for each of the two plugins,
    // alpha first although beta was planted first.
    testing::write_file(session() / "cowork_settings.json", "{}");

    const auto outcome = run({"status"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              credential_lines(true, true, false) +
                  fmt::format("org-plugins: {}\n  last sync: {}\n  identity: ada@example.test\n  plugins: 2\n"
                              "  skills: 3\n  agents: 1\ncowork session: {}\n  cowork_settings.json: {}\n"
                              "  enable key: alpha@org-provisioned\n  enable key: beta@org-provisioned\n",
                              org_plugins().string(), (metadata / "last-sync.json").string(), session().string(),
                              (session() / "cowork_settings.json").string()));
}

TEST_F(LocalState, StatusShowsASessionWithoutSettingsAndAMalformedUserRecordNotAtAll) {
    testing::write_file_in(state() / "metadata" / "user.json", "{\"email\": 7}");
    fs::create_directories(session() / "cowork_plugins");
    const auto outcome = run({"status"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // The two lines are searched for as one piece, so an identity line printed between them for
    // the numeric email would break the match.
    EXPECT_NE(outcome.out.find(fmt::format("  last sync: (never)\n  plugins: 0\n")), std::string::npos) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(
        fmt::format("cowork session: {}\n  cowork_settings.json: (not written)\n", session().string())))
        << outcome.out;
}

TEST_F(LocalState, StatusWithoutAConfigurationFolderFails) {
    // Both have to go, because by the XDG convention the configuration folder falls back to one
    // below HOME when XDG_CONFIG_HOME is unset.
    for (const auto* name : {"HOME", "XDG_CONFIG_HOME"}) tree.erase(name);
    const auto outcome = run({"status"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("status failed: "), std::string::npos) << outcome.err;
}

TEST_F(LocalState, LogoutRemovesThePatAndSaysSoEveryTime) {
    sign_in();
    const auto lines = fmt::format("Removed PAT.\n  config: {}\n  secret: {}\n", config_file().string(), pat_file().string());
    // The second round has no PAT file left to remove and must still give the same lines and exit
    // code, unlike `clean`, which words a repeat differently.
    for (int round = 0; round < 2; ++round) {
        const auto outcome = run({"logout"});
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(outcome.out, lines);
        EXPECT_FALSE(fs::exists(pat_file()));
        // The gateway stays configured; only the credential entries go.
        const auto config = testing::read_file(config_file());
        EXPECT_NE(config.find(gateway.base_url()), std::string::npos) << config;
        EXPECT_EQ(config.find("[pat]"), std::string::npos) << config;
    }
}

TEST_F(LocalState, CleanTwiceReportsAlreadyCleanTheSecondTime) {
    sign_in();
    testing::write_file_in(state() / "metadata" / "last-sync.json", "{}");
    const auto first = run({"clean"});
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, fmt::format("Removed config: {}\nRemoved PAT:    {}\nToken cache cleared.\n"
                                     "No OAuth client credentials (already clean).\n"
                                     "Ostrel is back to a fresh splash on next launch.\n",
                                     config_file().string(), pat_file().string()));
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_FALSE(fs::exists(pat_file()));
    // The sync record goes as well, although no line of the report mentions it.
    EXPECT_FALSE(fs::exists(state() / "metadata" / "last-sync.json"));

    const auto second = run({"clean"});
    EXPECT_EQ(second.code, 0) << second.err;
    EXPECT_EQ(second.out, fmt::format("No config at {} (already clean)\nNo PAT at    {} (already clean)\n"
                                      "Token cache cleared.\nNo OAuth client credentials (already clean).\n"
                                      "Ostrel is back to a fresh splash on next launch.\n",
                                      config_file().string(), pat_file().string()));
}

TEST_F(LocalState, ARemovalThatFailsIsReportedWithExitOne) {
    // A PAT path that is a folder with something in it cannot be removed as a file.
    write_config();
    testing::write_file_in(pat_file() / "keep", "x");
    // Both commands can share one set-up because neither can remove the folder, so `clean` meets
    // the same obstacle after `logout` has failed. Standard output must stay empty, so that no
    // removal is announced by a command that fails.
    for (const auto& command : {std::string("logout"), std::string("clean")}) {
        const auto outcome = run({command});
        EXPECT_EQ(outcome.code, 1) << command << outcome.out;
        EXPECT_EQ(outcome.out, "") << command;
        EXPECT_NE(outcome.err.find(command + " failed: "), std::string::npos) << outcome.err;
    }
    EXPECT_TRUE(fs::exists(pat_file() / "keep"));
}

// Calls the dispatcher inside the test process, because the client's secret is held in this
// process's memory, where a separately started executable could not find it.
class OAuthClientState : public ::testing::Test {
protected:
    void SetUp() override {
        // No desktop keyring of the machine's user is reached: the secret lives in this process.
        home.set("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
        home.set(brand::env_var("ORG_PLUGINS_SYSTEM"), (dir / "org-plugins").string());
        auto built = context::OstrelContext::create(context::ProxyMode::Attach, store);
        // A fatal failure in SetUp makes GoogleTest skip the test body, so `app` is not used while
        // it is still null.
        ASSERT_TRUE(built);
        app = *built;
    }

    // Runs one command with standard output caught in a file and returns its exit code and text.
    // The secret is looked for here, so each command sent through this helper is checked for a
    // leak.
    std::pair<std::uint8_t, std::string> dispatch_command(const std::string& word) {
        const std::vector<std::string> args{"ostrel", word};
        auto done = testing::with_stdout_to(dir / "stdout", [&] { return dispatch(word, args, app); });
        EXPECT_EQ(done.second.find(kSecret), std::string::npos) << done.second;
        return done;
    }

    static constexpr std::string_view kSecret = "client-secret-canary-5f1e";
    // `home` and `store` are initialised from `dir`, so it has to be declared before them.
    testing::TempDir dir;
    testing::ScopedHome home{dir};
    std::shared_ptr<config::store::RegistryPolicyStore> store = std::make_shared<config::store::RegistryPolicyStore>(
        config::store::StoreLayout{dir / "machine", dir / "user", "SOFTWARE\\Policies\\test"});
    std::shared_ptr<context::OstrelContext> app;
};

TEST_F(OAuthClientState, StatusShowsTheClientButNeverItsSecretAndCleanRemovesBoth) {
    auto& secrets = app->plugin_oauth().secrets();
    // The secret is filed under the same id that the client file below gives as client_id, which
    // ties the two together for `clean`. The store belongs to the context that dispatch receives,
    // so the command sees this entry.
    ASSERT_TRUE(secrets.set_secret("client-1", kSecret));
    const auto file = *auth::plugin_oauth::oauth_client_path();
    testing::write_file_in(file, R"({"client_id": "client-1", "token_endpoint": "https://gw.test/oauth/token",)"
                                 R"( "scopes": ["hooks:write", "mcp"]})");

    const auto [code, out] = dispatch_command("status");
    EXPECT_EQ(code, 0);
    // The scopes are a JSON array in the file and come out on one line, joined by spaces.
    EXPECT_NE(out.find(fmt::format("oauth client creds: {}\n  present: true\n  client_id: client-1\n"
                                   "  token endpoint: https://gw.test/oauth/token\n  scopes: hooks:write mcp\n",
                                   file.string())),
              std::string::npos)
        << out;

    const auto [cleaned, report] = dispatch_command("clean");
    EXPECT_EQ(cleaned, 0);
    EXPECT_NE(report.find("Token cache cleared.\nOAuth client credentials cleared.\n"), std::string::npos) << report;
    EXPECT_FALSE(std::filesystem::exists(file));
    const auto left = secrets.secret("client-1");
    // The lookup has two layers: the outer one says that the store could be read, the inner one
    // whether a secret was there. Checking both keeps a failed read from passing as a removed
    // secret.
    ASSERT_TRUE(left);
    EXPECT_FALSE(*left);
}

}  // namespace
}  // namespace ostrel::cli
