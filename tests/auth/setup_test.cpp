/*
 * Runs the sign-in setup operations on real files in a temporary folder and checks what they leave
 * on disk, in the returned result and in the log. The fixture builds an Environment whose base
 * folders lie in that temporary folder, and its path helpers work out the expected locations from
 * the brand. A typical test seeds files, starts a log capture, runs one operation with that
 * environment and reads the files back. Some tests make a step fail on purpose, because what is
 * left behind shows how far the operation got and so fixes the order of its steps. The token
 * format tests need no files and run without the fixture.
 */
#include "auth/setup.hpp"

#include <cerrno>
#include <sys/stat.h>
#include <sys/wait.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "auth/plugin_oauth/memory_store.hpp"
#include "auth/plugin_oauth/store.hpp"
#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/edit.hpp"
#include "config/file.hpp"
#include "io/error.hpp"
#include "support/forked_child.hpp"
#include "support/log_capture.hpp"
#include "support/proc_locks.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::auth::setup {
namespace {

using namespace std::chrono_literals;
using testing::mode_of;
using testing::names_in;
using testing::read_file;
using testing::write_file;
using E = SignInSetupError;

// Goes into the [session] tables that tests write by hand. Generations made by session_setup are
// random, so they are matched by pattern instead.
constexpr std::string_view kGeneration = "67e55044-10b1-426f-9247-bb680e5fe0c8";

// The prefix comes from the build, so tests derive it here and do not spell it out in tokens or
// expected messages.
std::string prefix() { return std::string(buildinfo::pat_prefix()); }

// A well-formed token of `size` bytes: the prefix, letters, a "." and four more letters.
std::string token_of(std::size_t size) { return prefix() + std::string(size - prefix().size() - 5, 'a') + ".bbbb"; }

// Each test gets a new fixture object, so no file, secret or environment value carries over from
// one test to the next. Loops inside a test do share the folder and have to write their starting
// files again in each round.
class SignInSetup : public ::testing::Test {
protected:
    // The paths are computed from dir while env is being built. That works because dir is declared
    // before env, and members are initialised in the order of their declaration, not in the order
    // of the initialiser list.
    SignInSetup()
        : env(std::map<std::string, std::string, std::less<>>{
              {"HOME", (dir / "home").string()},
              {"XDG_CONFIG_HOME", (dir / "config").string()},
              {"XDG_STATE_HOME", (dir / "state").string()},
              {"XDG_CACHE_HOME", (dir / "cache").string()},
          }) {}

    // The PAT file and the default config file share this folder, which does not exist until an
    // operation or write_config creates it. Tests rely on that to tell a refused call from one
    // that began to write.
    fs::path setup_dir() const { return dir / "config" / std::string(brand::current().short_slug); }
    fs::path config_file() const { return setup_dir() / std::string(brand::current().config_file_name); }
    fs::path pat_file() const { return setup_dir() / std::string(brand::current().pat_file_name); }
    fs::path metadata() const { return dir / "state" / std::string(brand::current().brand_dir) / "metadata"; }
    fs::path cache_file() const { return dir / "cache" / std::string(brand::current().brand_dir) / "cache.json"; }
    // The OAuth client file sits beside cache.json. Removing the cache file and removing the
    // client are therefore separate effects in the same folder, and tests check them one by one.
    fs::path oauth_client_file() const { return cache_file().parent_path() / "oauth_client.json"; }

    // Replaces the whole config file, creating the folder first so that a test can start from a
    // given text without having signed in.
    void write_config(std::string_view text) const {
        fs::create_directories(setup_dir());
        write_file(config_file(), text);
    }
    void write_cache() const {
        fs::create_directories(cache_file().parent_path());
        write_file(cache_file(), "{}");
    }
    // The synced-state files and one file of the metadata folder that is not synced state.
    void seed_metadata() const {
        fs::create_directories(metadata());
        for (const auto* name : {"mcp-servers.json", "last-sync.json", "user.json", "keep.json"})
            write_file(metadata() / name, "{}");
    }
    // True if even one of the three files is left. This is not the opposite of
    // synced_state_complete: after a removal that stopped half-way, with user.json still there,
    // this is true and the other is false. Tests therefore use this one to prove a full wipe and
    // the other to prove that nothing was touched.
    bool synced_state_left() const {
        return fs::exists(metadata() / "mcp-servers.json") || fs::exists(metadata() / "last-sync.json") ||
               fs::exists(metadata() / "user.json");
    }
    bool synced_state_complete() const {
        return fs::exists(metadata() / "mcp-servers.json") && fs::exists(metadata() / "last-sync.json") &&
               fs::exists(metadata() / "user.json");
    }
    // Reads the config back through the real loader, so a test also proves that the written file
    // parses. A function that returns a value cannot use ASSERT, so a failed load is recorded with
    // EXPECT and an empty Config lets the caller go on. The error text is evaluated only when the
    // expectation fails, which is why error() is not reached on a loaded config.
    config::Config loaded_config() const {
        auto config = config::Config::load_from(config_file());
        EXPECT_TRUE(config) << config.error().text();
        return config.value_or(config::Config{});
    }

    // Returns void because ASSERT needs it. A failed ASSERT leaves only this helper, and the
    // calling test goes on, already marked as failed.
    void save_oauth_client() {
        const gateway::OstrelOAuthClientResponse client{"hook-client", "client-secret", {"hook:track"},
                                                        "https://a.example/oauth/token"};
        const auto saved = plugin_oauth::save_client(secrets, client, "https://a.example", env);
        ASSERT_TRUE(saved) << saved.error().text();
    }

    // Must stay the first member, since env is built from its path. Members are destroyed in
    // reverse order, so the folder also outlives the other two.
    testing::TempDir dir;
    platform::Environment env;
    plugin_oauth::SecretStore secrets{testing::no_credential_store()};
};

struct FormatCase {
    const char* name;
    std::string token;
    std::optional<std::size_t> failure;  // the PatFormatError alternative, none when accepted
};

// Inputs with more than one fault fix the order of the checks. The prefix followed by "abc" is too
// short and has no separator, and it must report the separator, index 1. The lengths 39 and 40
// mark the boundary: 39 bytes is refused as too short, index 2, and 40 is accepted.
TEST(PatFormat, ChecksPrefixThenSeparatorThenLength) {
    std::string shouted = prefix();
    // toupper is undefined for negative values other than EOF, so each char goes through unsigned
    // char first.
    for (auto& c : shouted) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Without a letter in the prefix the upper-case row would hold a valid token and its expected
    // failure would make no sense.
    ASSERT_NE(shouted, prefix());
    const std::vector<FormatCase> cases = {
        {"forty bytes", token_of(40), std::nullopt},
        {"long", token_of(120), std::nullopt},
        {"prefix in upper case", shouted + token_of(40).substr(8), 0},
        {"no prefix", "xx" + token_of(40), 0},
        {"prefix later in the text", "." + token_of(40), 0},
        {"no separator although long", prefix() + std::string(60, 'a'), 1},
        {"short without separator", prefix() + "abc", 1},
        {"thirty-nine bytes", token_of(39), 2},
    };
    for (const auto& c : cases) {
        const auto checked = check_pat_format(c.token);
        if (!c.failure) {
            EXPECT_TRUE(checked) << c.name << ": " << checked.error().text();
        } else if (checked) {
            ADD_FAILURE() << c.name << ": accepted";
        } else {
            // The index is the position of the alternative in the error's variant: 0 for the
            // prefix, 1 for the separator, 2 for the length. Reordering the alternatives changes
            // the meaning of the table above.
            EXPECT_EQ(checked.error().value.index(), *c.failure) << c.name << ": " << checked.error().text();
        }
    }
}

TEST(PatFormat, Texts) {
    EXPECT_EQ(PatFormatError{PatFormatError::Prefix{}}.text(), "token must start with `" + prefix() + "`");
    EXPECT_EQ(PatFormatError{PatFormatError::Separator{}}.text(),
              "token must contain a `.` separator (" + prefix() + "<prefix>.<secret>)");
    EXPECT_EQ(PatFormatError{PatFormatError::TooShort{}}.text(),
              "token looks too short \u2014 did the copy get truncated?");
    // A token error wrapped in the setup error keeps its text unchanged, with nothing put in
    // front.
    EXPECT_EQ(E{E::Token{{PatFormatError::TooShort{}}}}.text(), PatFormatError{PatFormatError::TooShort{}}.text());
}

// The config variable moves the config file alone. The setup folder and the PAT file stay under
// XDG_CONFIG_HOME, so with an override the two files end up in different folders.
TEST_F(SignInSetup, PathsFollowTheConfigOverrideAndKeepThePatInTheFolder) {
    const platform::Environment overridden({{"XDG_CONFIG_HOME", (dir / "config").string()},
                                            {brand::env_var("CONFIG"), (dir / "elsewhere.toml").string()}});
    const auto built = paths(overridden);
    ASSERT_TRUE(built) << built.error().text();
    EXPECT_EQ(*built, (SetupPaths{setup_dir(), dir / "elsewhere.toml", pat_file()}));
}

TEST_F(SignInSetup, LoginOnAFreshMachineWritesThePatAndTheDefaultGateway) {
    write_cache();
    seed_metadata();
    const testing::LogCapture capture;
    const auto token = token_of(48);
    // The spaces, tab and line end around the token stand for a careless paste. They must be
    // trimmed before the format check and before writing, because the file is compared with the
    // bare token below.
    const auto done = login(" \t" + token + "\r\n", std::nullopt, env);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(*done, (SetupPaths{setup_dir(), config_file(), pat_file()}));

    EXPECT_EQ(read_file(pat_file()), token);
    // The PAT is a credential, so the file is readable and writable by its owner alone and the
    // folder can be entered by nobody else.
    EXPECT_EQ(mode_of(pat_file()), 0600u);
    EXPECT_EQ(mode_of(setup_dir()), 0700u);
    const auto config = loaded_config();
    ASSERT_TRUE(config.gateway_url);
    EXPECT_EQ(config.gateway_url->str(), brand::current().default_gateway_url);
    EXPECT_EQ(config.pat, (config::PatConfig{pat_file().string()}));
    EXPECT_FALSE(config.session);
    EXPECT_FALSE(fs::exists(cache_file()));
    // The config held no gateway before and holds the default one now. That counts as the same
    // gateway, so the synced state stays, while the cache file goes all the same.
    EXPECT_TRUE(synced_state_complete()) << "the default gateway did not move";

    const auto written = capture.with_message("login: PAT and config written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].level, obs::Level::Info);
    EXPECT_EQ(written[0].target, "nimbrel_ostrel::auth::setup");
    EXPECT_EQ(written[0].field("config_file"), config_file().string());
    const auto span = capture.with_message("login");
    ASSERT_EQ(span.size(), 1u);
    EXPECT_EQ(span[0].level, obs::Level::Debug);
    EXPECT_EQ(span[0].field("has_gateway"), "false");
    // Looks through the fields of all captured events, not just those of setup, so that a token
    // added to some other log line on this path also fails the test.
    for (const auto& event : capture.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(token), std::string::npos) << name;
}

TEST_F(SignInSetup, LoginLeavesSessionModeAndKeepsTheRestAndTheSameGatewaysState) {
    // The comment line and the [drive] table are there to show that login edits the existing text
    // and does not write a new file from the parsed values.
    write_config(fmt::format("# mine\ngateway_url = \"https://a.example\"\n\n[session]\nenabled = true\n"
                             "generation = \"{}\"\n\n[drive]\nenabled = false\n",
                             kGeneration));
    seed_metadata();
    const testing::LogCapture capture;
    // The new address differs from the stored one by the final slash alone. That is no gateway
    // move, so the synced state stays and no move is logged, yet the config takes the new
    // spelling.
    const auto done = login(token_of(40), "https://a.example/", env);
    ASSERT_TRUE(done) << done.error().text();

    const auto config = loaded_config();
    EXPECT_EQ(config.gateway_url->str(), "https://a.example/");
    EXPECT_FALSE(config.session);
    EXPECT_EQ(config.pat, (config::PatConfig{pat_file().string()}));
    EXPECT_EQ(config.drive, (config::DriveConfig{false}));
    EXPECT_TRUE(read_file(config_file()).starts_with("# mine\n"));
    EXPECT_TRUE(synced_state_complete());
    EXPECT_TRUE(capture.with_message("gateway changed; forgetting the previous gateway's synced state").empty());
    EXPECT_EQ(capture.with_message("login")[0].field("gateway_url"), "https://a.example/");
    EXPECT_EQ(capture.with_message("login")[0].field("has_gateway"), "true");
}

TEST_F(SignInSetup, AGatewayMoveForgetsTheSyncedState) {
    write_config("gateway_url = \"https://a.example\"\n");
    seed_metadata();
    const testing::LogCapture capture;
    const auto done = login(token_of(40), "https://b.example", env);
    ASSERT_TRUE(done) << done.error().text();

    EXPECT_FALSE(synced_state_left());
    // The wipe goes by file name. Other files in the metadata folder belong to other code and must
    // survive a gateway move.
    EXPECT_TRUE(fs::exists(metadata() / "keep.json"));
    const auto moved = capture.with_message("gateway changed; forgetting the previous gateway's synced state");
    ASSERT_EQ(moved.size(), 1u);
    EXPECT_EQ(moved[0].level, obs::Level::Info);
    EXPECT_EQ(moved[0].field("previous"), "https://a.example");
    EXPECT_EQ(moved[0].field("current"), "https://b.example");
}

TEST_F(SignInSetup, SyncedStateGoesInOrderAndAFailedRemovalStopsThere) {
    write_config("gateway_url = \"https://a.example\"\n");
    seed_metadata();
    // A folder that is not empty cannot be removed as a file.
    fs::remove(metadata() / "last-sync.json");
    // The folder inside keeps last-sync.json from being empty, so neither a file removal nor the
    // removal of an empty folder can get rid of it.
    fs::create_directories(metadata() / "last-sync.json" / "inside");
    const auto done = set_gateway_url("https://b.example", env);
    ASSERT_FALSE(done);
    const auto* io = done.error().as<E::Io>();
    ASSERT_NE(io, nullptr) << done.error().text();
    EXPECT_EQ(io->action, "remove");
    EXPECT_EQ(io->path, metadata() / "last-sync.json");
    // The path is named once, followed by the system's reason.
    EXPECT_EQ(done.error().text(),
              "remove " + (metadata() / "last-sync.json").string() + ": " + io::os_error(EISDIR).text());
    EXPECT_FALSE(fs::exists(metadata() / "mcp-servers.json"));
    EXPECT_TRUE(fs::exists(metadata() / "user.json"));
    // The config is written before the synced state is removed, so the new gateway is already
    // stored when the removal fails.
    EXPECT_EQ(loaded_config().gateway_url->str(), "https://b.example") << "earlier steps are not undone";
}

TEST_F(SignInSetup, ABrokenConfigurationStopsLoginAndGatewayChangeBeforeAnyWrite) {
    constexpr std::string_view kBroken = "gateway_url = [\n";
    // Both operations go through the same checks in a loop, which writes the broken text again
    // before each run so that the second does not depend on the first.
    const std::vector<std::pair<const char*, std::function<std::expected<SetupPaths, E>()>>> operations = {
        {"login", [&] { return login(token_of(40), "https://b.example", env); }},
        {"set_gateway_url", [&] { return set_gateway_url("https://b.example", env); }},
    };
    for (const auto& [name, run] : operations) {
        write_config(kBroken);
        const auto done = run();
        ASSERT_FALSE(done) << name;
        const auto* read = done.error().as<E::ConfigRead>();
        ASSERT_NE(read, nullptr) << name << ": " << done.error().text();
        EXPECT_EQ(done.error().text(), read->source.text());
        EXPECT_EQ(read_file(config_file()), kBroken) << name;
        // The folder listing catches more than a missing PAT file would: a temporary copy left by
        // a write that was begun and given up would show up here too.
        EXPECT_EQ(names_in(setup_dir()), std::set<std::string>{config_file().filename().string()}) << name;
    }
}

// An explicit gateway would replace the stored value, but it does not excuse a bad one. Each bad
// value, a number, a blank string or a table, is refused with and without an explicit gateway, and
// the file stays as it was.
TEST_F(SignInSetup, SessionSetupRefusesAGatewayThatIsNotANonemptyString) {
    for (const auto* text : {"gateway_url = 5\n", "gateway_url = \"  \"\n", "gateway_url = { a = 1 }\n"}) {
        for (const auto explicit_gateway :
             {std::optional<std::string_view>{}, std::optional<std::string_view>{"https://b.example"}}) {
            write_config(text);
            const auto done = session_setup(explicit_gateway, env);
            ASSERT_FALSE(done) << text;
            ASSERT_NE(done.error().as<E::GatewayNotString>(), nullptr) << done.error().text();
            EXPECT_EQ(done.error().text(), config_file().string() + ": gateway_url must be a nonempty string");
            EXPECT_EQ(read_file(config_file()), text);
        }
    }
}

// Broken TOML gives ConfigParse here, whereas login and set_gateway_url report ConfigRead for it.
// Callers that tell errors apart by type have to handle both.
TEST_F(SignInSetup, SessionSetupWithAGatewayOnBrokenTomlIsAParseError) {
    write_config("[pat\n");
    const auto done = session_setup("https://b.example", env);
    ASSERT_FALSE(done);
    ASSERT_NE(done.error().as<E::ConfigParse>(), nullptr) << done.error().text();
    EXPECT_TRUE(done.error().text().starts_with(config_file().string() + " is not valid TOML: "));
    EXPECT_EQ(read_file(config_file()), "[pat\n");
}

TEST_F(SignInSetup, SessionSetupEntersSessionModeAndKeepsPatFileAndSyncedState) {
    ASSERT_TRUE(login(token_of(40), "https://a.example", env));
    // Seeded after login, so whatever login does to these files cannot affect the result. Only
    // session_setup runs between here and the checks.
    seed_metadata();
    write_cache();
    const testing::LogCapture capture;
    const auto done = session_setup("https://b.example", env);
    ASSERT_TRUE(done) << done.error().text();

    const auto config = loaded_config();
    EXPECT_EQ(config.gateway_url->str(), "https://b.example");
    // Entering session mode drops the [pat] table from the config but leaves the PAT file on disk.
    EXPECT_FALSE(config.pat);
    ASSERT_TRUE(config.session);
    EXPECT_EQ(config.session->enabled, true);
    const auto text = read_file(config_file());
    // The pattern is that of a random (version 4) UUID: the third group starts with 4 and the
    // fourth with 8, 9, a or b.
    const std::regex uuid("generation = \"[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}\"");
    EXPECT_TRUE(std::regex_search(text, uuid)) << text;
    EXPECT_TRUE(fs::exists(pat_file()));
    // The gateway moved from a.example to b.example, and still the synced state is kept. Login and
    // set_gateway_url would have removed it in the same situation.
    EXPECT_TRUE(synced_state_complete());
    EXPECT_FALSE(fs::exists(cache_file()));
    const auto written = capture.with_message("session setup: config written");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].field("config_file"), config_file().string());

    // Session mode again: a fresh generation.
    ASSERT_TRUE(session_setup(std::nullopt, env));
    EXPECT_NE(loaded_config().session->generation, config.session->generation);
    EXPECT_EQ(loaded_config().gateway_url->str(), "https://b.example");
}

TEST_F(SignInSetup, ABlankGatewayIsRefusedBeforeAnything) {
    const auto done = set_gateway_url(" \t\n", env);
    ASSERT_FALSE(done);
    EXPECT_NE(done.error().as<E::EmptyGateway>(), nullptr);
    EXPECT_EQ(done.error().text(), "gateway_url is empty");
    // Not even the config folder may appear, which shows that the argument is checked before any
    // folder is made.
    EXPECT_FALSE(fs::exists(dir / "config"));
}

// Changing the gateway is also a change of mode: the [session] table goes and a [pat] table naming
// the standard PAT file takes its place. The test writes no PAT file, so the call does not need
// one to succeed.
TEST_F(SignInSetup, GatewayChangeFromSessionModeEntersPatMode) {
    write_config(fmt::format("gateway_url = \"https://a.example\"\n[session]\nenabled = true\ngeneration = \"{}\"\n",
                             kGeneration));
    write_cache();
    const testing::LogCapture capture;
    const auto done = set_gateway_url("  https://b.example/  ", env);
    ASSERT_TRUE(done) << done.error().text();
    const auto config = loaded_config();
    EXPECT_EQ(config.gateway_url->str(), "https://b.example/");
    EXPECT_FALSE(config.session);
    EXPECT_EQ(config.pat, (config::PatConfig{pat_file().string()}));
    EXPECT_FALSE(fs::exists(cache_file()));
    const auto span = capture.with_message("set_gateway_url");
    ASSERT_EQ(span.size(), 1u);
    // The log shows the argument as it was passed, spaces included, while the config holds the
    // trimmed address.
    EXPECT_EQ(span[0].field("gateway_url"), "  https://b.example/  ");
}

struct LogoutCase {
    const char* name;
    std::string before;
    std::optional<std::string> after;  // none: the file is removed
};

// Sign-out edits the text, so comments and other tables survive, and the blank lines that set off
// the removed tables go with them. If nothing but credential tables was there, the file itself is
// removed and no empty one stays behind.
TEST_F(SignInSetup, LogoutDropsTheCredentialTablesAndKeepsTheRest) {
    const auto session = fmt::format("[session]\nenabled = true\ngeneration = \"{}\"\n", kGeneration);
    const std::vector<LogoutCase> cases = {
        {"gateway and both tables", "gateway_url = \"https://a.example\"\n\n[pat]\nfile = \"/p\"\n\n" + session,
         "gateway_url = \"https://a.example\"\n"},
        {"other keys",
         "# mine\ngateway_url = \"https://a.example\"\n\n[pat]\nfile = \"/p\"\n\n[drive]\nenabled = false\n",
         "# mine\ngateway_url = \"https://a.example\"\n\n[drive]\nenabled = false\n"},
        {"only the credential tables", "[pat]\nfile = \"/p\"\n\n" + session, std::nullopt},
    };
    for (const auto& c : cases) {
        write_config(c.before);
        write_file(pat_file(), token_of(40));
        write_cache();
        seed_metadata();
        const auto done = logout(secrets, env);
        ASSERT_TRUE(done) << c.name << ": " << done.error().text();
        EXPECT_EQ(*done, (SetupPaths{setup_dir(), config_file(), pat_file()}));
        if (c.after) {
            EXPECT_EQ(read_file(config_file()), *c.after) << c.name;
            EXPECT_EQ(mode_of(config_file()), 0600u);
        } else {
            EXPECT_FALSE(fs::exists(config_file())) << c.name;
        }
        EXPECT_FALSE(fs::exists(pat_file())) << c.name;
        EXPECT_FALSE(fs::exists(cache_file())) << c.name;
        EXPECT_FALSE(synced_state_left()) << c.name;
        EXPECT_TRUE(fs::exists(metadata() / "keep.json"));

        // The second call finds no PAT, cache or synced state, and in the last row no config file
        // either. Missing files must count as done, so that sign-out can be repeated.
        const auto again = logout(secrets, env);
        EXPECT_TRUE(again) << c.name << ": " << again.error().text();
    }
}

TEST_F(SignInSetup, LogoutDeletesTheOAuthClientAndToleratesAnUnreadableOne) {
    save_oauth_client();
    const testing::LogCapture capture;
    const auto done = logout(secrets, env);
    ASSERT_TRUE(done) << done.error().text();
    EXPECT_FALSE(fs::exists(oauth_client_file()));
    EXPECT_EQ(secrets.secret("hook-client").value(), std::nullopt);
    const auto span = capture.with_message("logout");
    ASSERT_EQ(span.size(), 1u);
    // The store is logged by backend and number of entries, so no client name or secret reaches
    // the log.
    EXPECT_EQ(span[0].field("secrets"), "SecretStore { backend: Memory { entries: 0 } }");

    // A client file that cannot be parsed must not block sign-out: it is deleted like a good one,
    // although its client ID cannot be read from it.
    write_file(oauth_client_file(), "{not json");
    const auto again = logout(secrets, env);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_FALSE(fs::exists(oauth_client_file()));
}

TEST_F(SignInSetup, LogoutStoppedByTheOAuthStoreHasRemovedTheEarlierStepsOnly) {
    constexpr std::string_view kConfig = "gateway_url = \"https://a.example\"\n\n[pat]\nfile = \"/p\"\n";
    write_config(kConfig);
    write_file(pat_file(), token_of(40));
    write_cache();
    seed_metadata();
    // A folder with content where the client file should be can be neither read nor removed as a
    // file, so the OAuth step fails.
    fs::create_directories(oauth_client_file() / "inside");
    const auto done = logout(secrets, env);
    ASSERT_FALSE(done);
    const auto* failed = done.error().as<E::PluginOAuth>();
    ASSERT_NE(failed, nullptr) << done.error().text();
    EXPECT_EQ(done.error().text(), failed->source.text());
    EXPECT_FALSE(fs::exists(pat_file()));
    EXPECT_FALSE(synced_state_left());
    EXPECT_FALSE(fs::exists(cache_file()));
    // The config is the last thing to change. With the PAT, the synced state and the cache already
    // gone, the untouched config shows that its edit comes after the OAuth step.
    EXPECT_EQ(read_file(config_file()), kConfig);
}

// Proves that logout reads the config after it has the lock. Had it read a.example first and
// waited afterwards, it would overwrite what the other process wrote, and the final text would
// lack b.example and [drive].
TEST_F(SignInSetup, LogoutWaitsForTheLockAndEditsTheOtherProcessResult) {
    write_config("gateway_url = \"https://a.example\"\n\n[pat]\nfile = \"/p\"\n");
    const auto config = config_file();
    // The child is forked before the thread starts, so it is a copy of a process without the
    // signer thread. It keeps the lock while parked and writes its own config after the release,
    // still under the lock, which ends with the scope.
    testing::ForkedChild holder([&](const testing::ForkedChild::Link& link) {
        const auto lock = config::hold_edit_lock(config);
        if (!lock) return link.report(lock.error().text());
        link.report("held");
        link.park();
        write_file(config, "gateway_url = \"https://b.example\"\n\n[pat]\nfile = \"/q\"\n\n[drive]\nenabled = false\n");
    });
    ASSERT_EQ(holder.next_report(), "held");
    // The inode number identifies the lock file when looking for a process or thread that waits on
    // it.
    struct stat lock {};
    ASSERT_EQ(::stat(config::edit_lock_path(config).c_str(), &lock), 0);

    std::atomic<bool> finished = false;
    // Starts as an error, so the final ASSERT fails unless the thread has stored a result. It is
    // read after join, which makes the plain, non-atomic object safe to share.
    std::expected<SetupPaths, E> done = std::unexpected(E{E::Cancelled{}});
    std::thread signer([&] {
        done = logout(secrets, env);
        finished = true;
    });
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    // Waits until logout is really blocked on the lock, with no fixed sleep. The loop also ends
    // when logout finishes too early or after 30 seconds, so a broken lock fails the test and does
    // not hang it.
    while (!testing::flock_has_waiter(lock.st_ino) && !finished && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(5ms);
    // Must be EXPECT, as must the next check: an ASSERT would return while the thread is still
    // joinable, and destroying it then ends the whole test program.
    EXPECT_FALSE(finished) << "sign-out did not wait for the lock";
    EXPECT_EQ(read_file(config), "gateway_url = \"https://a.example\"\n\n[pat]\nfile = \"/p\"\n");
    holder.release();
    signer.join();
    const int status = holder.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    ASSERT_TRUE(done) << done.error().text();
    EXPECT_EQ(read_file(config), "gateway_url = \"https://b.example\"\n\n[drive]\nenabled = false\n");
}

// A full reset goes further than sign-out. The whole config file goes, gateway included, and so do
// first-run.json and onboarded.json, which leaves only the unrelated keep.json in the metadata
// folder.
TEST_F(SignInSetup, CleanRemovesWhatSignInWroteAndReportsWhatExisted) {
    ASSERT_TRUE(login(token_of(40), "https://a.example", env));
    seed_metadata();
    write_file(metadata() / "first-run.json", "{}");
    write_file(metadata() / "onboarded.json", "{}");
    write_cache();
    save_oauth_client();

    const auto first = clean(secrets, env);
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->paths, (SetupPaths{setup_dir(), config_file(), pat_file()}));
    EXPECT_TRUE(first->pat_existed);
    EXPECT_TRUE(first->config_existed);
    EXPECT_TRUE(first->oauth_client_existed);
    EXPECT_FALSE(fs::exists(oauth_client_file()));
    EXPECT_EQ(secrets.secret("hook-client").value(), std::nullopt);
    EXPECT_FALSE(fs::exists(pat_file()));
    EXPECT_FALSE(fs::exists(config_file()));
    EXPECT_FALSE(fs::exists(cache_file()));
    EXPECT_EQ(names_in(metadata()), std::set<std::string>{"keep.json"});

    // The flags tell what was there before the call, not whether it worked, so a second reset
    // succeeds with all three false.
    const auto second = clean(secrets, env);
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_FALSE(second->pat_existed);
    EXPECT_FALSE(second->config_existed);
    EXPECT_FALSE(second->oauth_client_existed);
}

// A write killed mid-way leaves a temporary copy of the PAT file or the cache: both sign-out
// and full reset remove the stale ones, not a write in flight.
TEST_F(SignInSetup, SignOutAndResetRemoveStaleTemporaryCopies) {
    for (const bool reset : {false, true}) {
        SCOPED_TRACE(reset ? "clean" : "logout");
        ASSERT_TRUE(login(token_of(40), "https://a.example", env));
        write_cache();
        const std::vector<fs::path> stale{setup_dir() / ".tmpK3y9Zq", cache_file().parent_path() / ".tmp0Ld2Xc"};
        for (const auto& path : stale) {
            write_file(path, token_of(40));
            // Age is what tells the two kinds apart. These copies are set back 120 seconds and
            // must go, while the one written just now under the same kind of name must stay.
            fs::last_write_time(path, fs::file_time_type::clock::now() - 120s);
        }
        const auto in_flight = setup_dir() / ".tmpNew123";
        write_file(in_flight, token_of(40));

        if (reset) ASSERT_TRUE(clean(secrets, env));
        else ASSERT_TRUE(logout(secrets, env));
        for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
        EXPECT_TRUE(fs::exists(in_flight));
        fs::remove(in_flight);
    }
}

TEST_F(SignInSetup, StatusTellsWhichCredentialFilesExist) {
    const auto before = credential_files_status(env);
    ASSERT_TRUE(before) << before.error().text();
    EXPECT_EQ(before->paths, (SetupPaths{setup_dir(), config_file(), pat_file()}));
    EXPECT_FALSE(before->config_exists);
    EXPECT_FALSE(before->pat_exists);
    EXPECT_FALSE(before->oauth_client_exists);

    // Session setup writes a config but no PAT, which is the one way in this test to see the two
    // flags differ.
    ASSERT_TRUE(session_setup(std::nullopt, env));
    const auto session = credential_files_status(env);
    EXPECT_TRUE(session->config_exists);
    EXPECT_FALSE(session->pat_exists);

    ASSERT_TRUE(login(token_of(40), std::nullopt, env));
    save_oauth_client();
    const auto after = credential_files_status(env);
    EXPECT_TRUE(after->config_exists);
    EXPECT_TRUE(after->pat_exists);
    EXPECT_TRUE(after->oauth_client_exists);
}

}  // namespace
}  // namespace ostrel::auth::setup
