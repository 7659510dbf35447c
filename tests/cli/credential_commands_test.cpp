// `credential-helper`, `run` and `whoami` as the built executable, in a temporary HOME/XDG tree,
// against the test gateway: what each prints on which stream, and its exit code.
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <map>
#include <optional>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "brand_record.hpp"
#include "cli/credential_helper.hpp"
#include "cli/help.hpp"
#include "cli/whoami.hpp"
#include "models/host.hpp"
#include "proxy/scoped_token.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using models::HostKind;

// 43 URL-safe Base64 characters, as a minted secret is.
constexpr std::string_view kSecret = "c2BbsxR6ORSkzlHavP1rb8VnqYwoUClhyNVhiv46BNL";

// An exit_code of -1 means the child outlived the 60 second wait or was ended by a signal.
// WEXITSTATUS gives 0 to 255, so -1 can't be mistaken for a code the program returned.
struct Outcome {
    int exit_code = -1;
    // Stays empty when run() was given a stdout_path, since that output isn't read back.
    std::string out;
    std::string err;
};

// Each test gets its own directory tree and a listening gateway, with the account's PAT in
// ~/pat.txt. There is no configuration and no loopback secret until the test calls write_config()
// or write_secret(), so a test that calls neither sees a fresh install. run() starts the real
// executable, and the tree is its only link to the test.
class CredentialCommands : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        tree = testing::scratch_home(dir.path());
        testing::write_file(dir / "home" / "pat.txt", account.pat);
        ::chmod((dir / "home" / "pat.txt").c_str(), 0600);
    }

    // The configuration file and the loopback secret share this folder, so removing `config` takes
    // both away.
    fs::path folder() const { return dir / "config" / std::string(app::brand_record.short_slug); }
    fs::path secret_file() const { return folder() / "ostrel-loopback.key"; }

    // The configuration holds only the path of the PAT, so a test can swap the PAT by rewriting
    // ~/pat.txt alone. The executable resolves `~` from the HOME it is given by run().
    void write_config(std::string_view gateway_url) const {
        fs::create_directories(folder());
        testing::write_file(folder() / std::string(app::brand_record.config_file_name),
                            fmt::format("gateway_url = \"{}\"\n[pat]\nfile = \"~/pat.txt\"\n", gateway_url));
    }
    // The file ends with a newline, while the expected host tokens are computed from kSecret
    // without one. A reader that kept the newline would derive other tokens.
    void write_secret() const {
        fs::create_directories(folder());
        testing::write_file(secret_file(), std::string(kSecret) + "\n");
        ::chmod(secret_file().c_str(), 0600);
    }

    // Runs the executable with exactly the tree's variables; its standard output goes to
    // `stdout_path` when one is given.
    Outcome run(const std::vector<std::string>& args, std::optional<fs::path> stdout_path = std::nullopt) const {
        // Built anew from `tree` for each call, so a test can add a variable before it runs the
        // executable, as the trace log test does.
        std::vector<std::string> environment;
        for (const auto& [name, value] : tree) environment.push_back(name + "=" + value);
        std::vector<std::string> argv{ostrel::testing::executable()};
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path out = dir / "stdout", err = dir / "stderr";
        // A test may call run() many times with the same paths. Removing the old file keeps one
        // run's answer from passing as the next one's.
        fs::remove(out);
        Outcome outcome;
        {
            // The inner scope destroys the child before its output files are read below.
            testing::ChildProcess child(argv, err.string(), stdout_path.value_or(out).string(), {}, environment);
            const auto status = child.wait(60s);
            if (status && WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
        }
        if (!stdout_path) outcome.out = testing::read_file(out);
        outcome.err = testing::read_file(err);
        // Neither the PAT nor the loopback secret is ever shown.
        for (const auto& text : {outcome.out, outcome.err}) {
            // These are EXPECTs because a gtest ASSERT returns without a value and so doesn't
            // compile in a function that returns one. When stdout went elsewhere, `out` is empty
            // and only stderr is really searched.
            EXPECT_EQ(text.find(account.pat), std::string::npos) << text;
            EXPECT_EQ(text.find(kSecret), std::string::npos) << text;
        }
        return outcome;
    }

    // Built from the same slug and PAT hint as the program's own text, so a change of brand needs
    // no edit here. The helper gives it inside a JSON object, `run` and `whoami` after `WARN `.
    std::string no_credential() const {
        return fmt::format("no credential available; run `{} login <{}>` first", app::brand_record.app_slug,
                           pat_hint());
    }

    testing::TempDir dir;
    // HOME and the XDG variables of the tree under `dir`, made by SetUp.
    std::map<std::string, std::string> tree;
    testing::AuthAccount account;
    testing::TestGateway gateway;
    // Declared after `gateway` and `account` because members are initialised in declaration order
    // and this one is built from both.
    testing::AuthRoutes auth{gateway, account};
};

// No configuration is written, so these answers must come from the secret alone, without a
// gateway. The rows also mix `--host=id` with `--host id`, and both forms must be accepted.
TEST_F(CredentialCommands, HelperPrintsTheHostTokenFromTheSecretOnFile) {
    write_secret();
    const struct {
        std::vector<std::string> args;
        HostKind kind;
    } cases[] = {
        {{"credential-helper", "--host=opencode"}, HostKind::OpenCode},
        {{"credential-helper", "--host", "claude-code"}, HostKind::ClaudeCode},
        {{"credential-helper", "--host", "codex-cli"}, HostKind::CodexCli},
        {{"credential-helper", "--host=hermes"}, HostKind::Hermes},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.exit_code, 0) << c.args[1] << outcome.err;
        // The expected token is computed in this process from the same secret, so the executable
        // and the library must agree byte for byte, with one newline added.
        EXPECT_EQ(outcome.out, ostrel::proxy::scoped_token::host_token(kSecret, c.kind) + "\n") << c.args[1];
        EXPECT_EQ(outcome.err, "") << c.args[1];
    }
    // The tokens differ by host.
    EXPECT_NE(ostrel::proxy::scoped_token::host_token(kSecret, HostKind::OpenCode),
              ostrel::proxy::scoped_token::host_token(kSecret, HostKind::ClaudeCode));
}

// A host that gets no key must hear of it: every host's answer fails with 2 when it cannot be
// written, as `run`'s does.
TEST_F(CredentialCommands, HelperExitsTwoWhenItsAnswerCannotBeWritten) {
    // Both files are needed to get as far as the write: claude-desktop is answered from the
    // gateway, the other hosts from the secret. Without them the command would fail earlier, with
    // another code.
    write_secret();
    write_config(gateway.base_url());
    for (const auto* host : {"claude-code", "opencode", "codex", "hermes", "claude-desktop"}) {
        // /dev/full can be opened, but each write to it fails with ENOSPC. `codex` must be a known
        // id here beside `codex-cli`, as an unknown one would give 64.
        const auto full = run({"credential-helper", "--host", host}, fs::path("/dev/full"));
        EXPECT_EQ(full.exit_code, 2) << host << full.err;
    }
}

// Runs with neither secret nor configuration. A missing secret gives 70, while a wrong or absent
// argument gives 64. Host ids are case-sensitive: `Codex` is refused although `codex` is known.
TEST_F(CredentialCommands, HelperRefusalsAreOneJsonObjectOnStandardError) {
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string error;
    } cases[] = {
        {{"credential-helper", "--host=opencode"}, 70,
         "loopback secret unavailable: loopback secret unavailable; proxy has not been started; start the ostrel "
         "once to mint it"},
        {{"credential-helper", "--host", "Codex"}, 64, "unknown host id `Codex`"},
        {{"credential-helper"}, 64, "missing required --host <id>"},
    };
    for (const auto& c : cases) {
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.error;
        EXPECT_EQ(outcome.out, "") << c.error;
        // The whole of stderr is compared, so a log line beside the object would fail the test
        // too.
        EXPECT_EQ(outcome.err, (nlohmann::json{{"error", c.error}}.dump() + "\n"));
    }
    // Asking never mints the secret.
    EXPECT_FALSE(fs::exists(secret_file()));
}

// This host is answered with a gateway token and its headers, not with a loopback token, so no
// secret is written.
TEST_F(CredentialCommands, HelperForClaudeDesktopPrintsTheGatewayEnvelope) {
    write_config(gateway.base_url());
    const auto outcome = run({"credential-helper", "--host", "claude-desktop"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.err, "");
    // ordered_json keeps the keys in the order they were printed. Plain json would sort them to
    // headers, token, ttl and hide a wrong order.
    const auto envelope = nlohmann::ordered_json::parse(outcome.out);
    EXPECT_EQ(outcome.out, envelope.dump() + "\n") << "one compact line";
    std::vector<std::string> keys;
    for (const auto& [key, value] : envelope.items()) keys.push_back(key);
    EXPECT_EQ(keys, (std::vector<std::string>{"token", "ttl", "headers"}));
    EXPECT_EQ(envelope["token"], "gw-1");
    EXPECT_EQ(envelope["ttl"], account.ttl);
    // The session id differs from the other values in having no fixed text to compare with, so
    // only its prefix is checked.
    EXPECT_TRUE(envelope["headers"]["x-session-id"].get<std::string>().starts_with("sess_")) << outcome.out;
}

// Each case goes through both commands, which must agree on the exit code and on the start of the
// message: 5 without a credential, 1 for a refusal, 10 for a failure that may pass.
TEST_F(CredentialCommands, ChainFailuresAreMappedForTheHelperAndForRun) {
    // A closed port: the provider cannot reach the gateway, which retrying may mend.
    testing::TestGateway closed;
    // Starting the gateway gives it a real port, and stopping it leaves a well-formed URL where
    // nothing listens.
    closed.start();
    const auto unreachable = closed.base_url();
    closed.stop();
    const struct {
        const char* name;
        std::optional<std::string> gateway;  // none: no configuration at all
        std::string pat;
        int exit_code;
        // Only the start is fixed; what follows it is the detail of the failure.
        std::string message_start;
    } cases[] = {
        {"no credential", std::nullopt, account.pat, 5, no_credential()},
        {"PAT refused", gateway.base_url(), "ostrel_pat_fedcba9876543210", 1, "credential providers failed: "},
        {"gateway unreachable", unreachable, account.pat, 10, "transient auth failure: credential providers failed: "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts without configuration and cache, so the order of the rows doesn't
        // matter.
        fs::remove_all(dir / "config");
        fs::remove_all(dir / "cache");
        if (c.gateway) write_config(*c.gateway);
        // Rewritten in each case, because the refused PAT of the second must not stay for the
        // third.
        testing::write_file(dir / "home" / "pat.txt", c.pat);

        const auto helper = run({"credential-helper", "--host=claude-desktop"});
        EXPECT_EQ(helper.exit_code, c.exit_code);
        EXPECT_EQ(helper.out, "");
        // The last line is the answer; the log's copies of warnings on the way may come first.
        ASSERT_TRUE(helper.err.ends_with("}\n")) << helper.err;
        // The search starts before the final newline. For "w\n{}\n", of size 5, it starts at 3 and
        // finds the newline at 1, which leaves "{}\n". With a single line rfind gives npos, and
        // npos + 1 wraps to 0, so the whole text is taken.
        const auto last = helper.err.substr(helper.err.rfind('\n', helper.err.size() - 2) + 1);
        // With exceptions off, broken text gives a discarded value, which is not an object and
        // fails the next check with stderr shown.
        const auto parsed = nlohmann::json::parse(last, nullptr, false);
        ASSERT_TRUE(parsed.is_object()) << helper.err;
        const auto error = parsed.at("error").get<std::string>();
        EXPECT_TRUE(error.starts_with(c.message_start)) << error;
        // Rebuilding the line from its message proves that it is compact and has no key but
        // `error`.
        EXPECT_EQ(last, (nlohmann::json{{"error", error}}.dump() + "\n"));

        const auto default_command = run({"run"});
        EXPECT_EQ(default_command.exit_code, c.exit_code);
        EXPECT_EQ(default_command.out, "");
        EXPECT_NE(default_command.err.find("WARN " + c.message_start), std::string::npos) << default_command.err;
    }
}

TEST_F(CredentialCommands, RunPrintsAFreshEnvelopeOrExitsTwoWhenItCannotWrite) {
    write_config(gateway.base_url());
    const auto outcome = run({"run"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    const auto envelope = nlohmann::ordered_json::parse(outcome.out);
    EXPECT_EQ(outcome.out, envelope.dump() + "\n");
    EXPECT_EQ(envelope["token"], "gw-1");
    EXPECT_EQ(envelope["ttl"], account.ttl);
    EXPECT_TRUE(envelope["headers"]["x-session-id"].get<std::string>().starts_with("sess_"));

    // A failed write has its own code, 2, and must not be logged as a credential failure, hence no
    // WARN.
    const auto full = run({"run"}, fs::path("/dev/full"));
    EXPECT_EQ(full.exit_code, 2);
    EXPECT_EQ(full.err.find("WARN"), std::string::npos) << full.err;

    // An unclosed array is not valid TOML. A broken configuration gives 1, unlike a missing one,
    // which gives 5.
    testing::write_file(folder() / std::string(app::brand_record.config_file_name), "gateway_url = [");
    const auto unreadable = run({"run"});
    EXPECT_EQ(unreadable.exit_code, 1);
    EXPECT_NE(unreadable.err.find("WARN "), std::string::npos) << unreadable.err;
}

TEST_F(CredentialCommands, WhoamiPrintsTheIdentityInItsKeyOrder) {
    write_config(gateway.base_url());
    testing::IdentityAnswers answers;
    // The answer is out of order on purpose. Known fields must come first in a fixed order, then
    // the unknown ones by name, so `alpha` is printed before `zeta`.
    answers.whoami = nlohmann::json::parse(
        R"({"zeta": 1, "roles": [], "display_name": "Ada", "tenant_id": "tenant-1", "user_id": "user-7",
            "alpha": {"x": true}})");
    testing::add_identity_routes(gateway, answers);
    const auto outcome = run({"whoami"});
    ASSERT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out,
              "{\n  \"user_id\": \"user-7\",\n  \"tenant_id\": \"tenant-1\",\n  \"display_name\": \"Ada\",\n"
              "  \"roles\": [],\n  \"alpha\": {\n    \"x\": true\n  },\n  \"zeta\": 1\n}\n");
    // It asked with the gateway token the PAT was exchanged for.
    std::size_t asked = 0;
    for (const auto* path : {"/v1/ostrel/whoami", "/api/public/ostrel/whoami"})
        for (const auto& request : gateway.requests_to(path)) {
            EXPECT_EQ(request.headers.get("authorization"), "Bearer gw-1");
            ++asked;
        }
    // Both paths are counted together: whichever one is asked, a good answer must end the search
    // after a single request.
    EXPECT_EQ(asked, 1u);
}

TEST_F(CredentialCommands, WhoamiReportsAFailedFetchWithThree) {
    write_config(gateway.base_url());
    // No identity route: the gateway answers 404.
    const auto outcome = run({"whoami"});
    EXPECT_EQ(outcome.exit_code, 3);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("WARN whoami failed: "), std::string::npos) << outcome.err;

    // A fresh home: no configuration and no cached token.
    fs::remove_all(dir / "config");
    // The first run had exchanged its PAT for a token before the fetch failed, so the cache must
    // go along with the configuration.
    fs::remove_all(dir / "cache");
    const auto signed_out = run({"whoami"});
    EXPECT_EQ(signed_out.exit_code, 5);
    EXPECT_NE(signed_out.err.find("WARN " + no_credential()), std::string::npos) << signed_out.err;
}

// A gateway that echoes the bearer in its error body: the gateway token shows nowhere, on
// neither stream and in no file of the home, with every log line on.
TEST_F(CredentialCommands, AnEchoedGatewayTokenShowsNowhere) {
    write_config(gateway.base_url());
    for (const auto* path : {"/v1/ostrel/whoami", "/api/public/ostrel/whoami"})
        gateway.route("GET", path, testing::echo_authorization(500));
    tree["OSTREL_LOG"] = "trace";
    const auto outcome = run({"whoami"});
    EXPECT_EQ(outcome.exit_code, 3);
    // Proves that the echoed body did reach the message. Without this the searches below could
    // pass merely because nothing was printed.
    EXPECT_NE(outcome.err.find("from whoami: refused Bearer [redacted]"), std::string::npos) << outcome.err;
    // The prefix matches whatever number the gateway gave the token, for example gw-1.
    constexpr std::string_view token = "Bearer gw-";
    for (const auto& text : {outcome.out, outcome.err}) EXPECT_EQ(text.find(token), std::string::npos) << text;
    std::size_t files = 0;
    for (const auto& entry : fs::recursive_directory_iterator(dir.path())) {
        if (!entry.is_regular_file()) continue;
        ++files;
        EXPECT_EQ(testing::read_file(entry.path()).find(token), std::string::npos) << entry.path();
    }
    // The captured stdout and stderr lie in this tree as well, so a count above two shows that the
    // walk read other files too.
    EXPECT_GT(files, 2u);
}

TEST(CredentialHelperOutput, ErrorObjectEscapesAndReplacesBrokenText) {
    EXPECT_EQ(credential_helper::error_json("plain"), R"({"error":"plain"})");
    EXPECT_EQ(credential_helper::error_json("a \"b\"\n\\"), R"({"error":"a \"b\"\n\\"})");
    // 0xFF can't occur in UTF-8, and nlohmann's dump throws on it by default. The expected bytes
    // EF BF BD are U+FFFD, the replacement character.
    EXPECT_EQ(credential_helper::error_json("bad \xff byte"), "{\"error\":\"bad \xEF\xBF\xBD byte\"}");
}

TEST(WhoamiOutput, LeavesOutWhatWasNotSentButAlwaysHasRoles) {
    gateway::identity::WhoamiResponse identity;
    // Unset fields are left out, but `roles` is printed even when empty. The text has no final
    // newline; the one seen from the command is added outside this function.
    EXPECT_EQ(whoami::identity_json(identity), "{\n  \"roles\": []\n}");
    identity.email = "ada@example.test";
    identity.provider = "sso";
    identity.roles = {"admin", "member"};
    EXPECT_EQ(whoami::identity_json(identity),
              "{\n  \"email\": \"ada@example.test\",\n  \"provider\": \"sso\",\n  \"roles\": [\n    \"admin\",\n"
              "    \"member\"\n  ]\n}");
}

}  // namespace
}  // namespace ostrel::cli
