// The `login` command as the built executable against the test gateway: the ways a PAT
// reaches it, the code exchange, what is stored and printed, and the enrolment that follows.
#include "cli/login/login.hpp"

#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "cli/command_process.hpp"
#include "integration/enrol/enrol.hpp"
#include "support/fake_opener.hpp"
#include "support/http_client.hpp"

namespace ostrel::cli::login {
namespace {

namespace fs = std::filesystem;

// Every test starts with a written configuration and no stored PAT, so the presence and content of
// the PAT file afterwards show what the login did. Tests use `run` for a login without a terminal
// and `at_terminal` with `finish` for an interactive one.
class Login : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        write_config();
    }
    fs::path pat_file() const { return config_folder() / std::string(app::brand_record.pat_file_name); }
    // The exact text a successful login prints first. Its length also serves as the offset at
    // which the next output begins, so the closing newline matters.
    std::string stored_lines() const {
        const auto slug = app::brand_record.app_slug;
        return fmt::format("Stored PAT for {0} helper.\n  config: {1}\n  secret: {2} (0600)\nNext: run `{0}` to fetch a JWT.\n",
                           slug, config_file().string(), pat_file().string());
    }
    // Ends the output of a login that stored a PAT without a terminal, unless `--no-reapply` was
    // given.
    static constexpr std::string_view kNotATerminal =
        "Not a terminal — skipping host-profile repair. Run `install --apply` to refresh any profile whose loopback "
        "secret has moved on.\n";
};

// All three ways are offered at once. Storing the account's own PAT, with no request to the
// exchange path, shows that stdin won and the code was never spent. The spaces around the PAT and
// the second line are dropped.
TEST_F(Login, StdinTakesTheFirstLineOverTheCodeAndTheArgument) {
    const auto outcome =
        run({"login", "ignored-argument", "--stdin", "--code", account.code}, "  " + account.pat + "  \nsecond line\n");
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(testing::read_file(pat_file()), account.pat);
    // The mask leaves just the read, write and execute bits, which must come to 0600.
    EXPECT_EQ(fs::status(pat_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session-pat").empty());
    EXPECT_TRUE(outcome.out.starts_with(stored_lines())) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(kNotATerminal)) << outcome.out;
}

// The third input has a good PAT on its second line: the first line alone counts, so an empty one
// ends the login even when more follows.
TEST_F(Login, StdinWithoutAPatIsSixtyFour) {
    for (const auto& input : {std::string{}, std::string{" \t\n"}, std::string{"\n" + account.pat + "\n"}}) {
        const auto outcome = run({"login", "--stdin"}, input);
        EXPECT_EQ(outcome.code, 64);
        EXPECT_NE(outcome.err.find("login --stdin: stdin carried no PAT"), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(pat_file()));
    }
}

// Both runs fall through to the interactive sign-in, which stops with 1 and not with the 64 of a
// bad stdin.
TEST_F(Login, WithoutATerminalAndNoWayInItNamesTheUnattendedWays) {
    // A PAT after an option is not taken as the PAT.
    for (const auto& args : {std::vector<std::string>{"login"},
                             std::vector<std::string>{"login", "--gateway", gateway.base_url(), account.pat}}) {
        const auto outcome = run(args);
        EXPECT_EQ(outcome.code, 1);
        const auto slug = app::brand_record.app_slug;
        EXPECT_NE(outcome.err.find(fmt::format(
                      "login: single sign-on failed: signing in interactively needs a terminal. Unattended, redeem an "
                      "administrator-issued code with `{0} login --code <exchange-code>`, or pipe a PAT into `{0} login "
                      "--stdin`",
                      slug)),
                  std::string::npos)
            << outcome.err;
        EXPECT_FALSE(fs::exists(pat_file()));
    }
}

// The exchange answers with the device PAT, which differs from the account's PAT, so the stored
// value shows where it came from.
TEST_F(Login, ACodeIsRedeemedTrimmedWithoutABearerAndItsPatStored) {
    const auto outcome = run({"login", "--code", "  " + account.code + " ", "--device-name", "build box", "--no-reapply"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    const auto exchanges = gateway.requests_to("/v1/auth/ostrel/session-pat");
    ASSERT_EQ(exchanges.size(), 1u);
    const auto& exchange = exchanges.front();
    EXPECT_EQ(exchange.method, "POST");
    // Comparing parsed JSON ignores key order but still fails on an extra field, and shows that
    // the spaces around the code were not sent.
    EXPECT_EQ(nlohmann::json::parse(exchange.body),
              (nlohmann::json{{"code", account.code}, {"device_name", "build box"}}));
    // The code is the only credential at this point, so no bearer goes out, while the session
    // header is still sent.
    EXPECT_FALSE(exchange.headers.get("authorization"));
    EXPECT_TRUE(exchange.headers.get("x-session-id"));
    EXPECT_EQ(testing::read_file(pat_file()), account.device_pat);
    // Stored lines, then the enrolment line, and nothing about host profiles.
    EXPECT_TRUE(outcome.out.starts_with(stored_lines())) << outcome.out;
    // Cutting off the stored lines shows that the enrolment line follows them directly. With
    // `--no-reapply` it is also the last one.
    EXPECT_TRUE(outcome.out.substr(stored_lines().size()).starts_with("Device ")) << outcome.out << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with(" enrolled for installation feedback\n")) << outcome.out;
}

// The malformed gateway URL must fail before anything is sent. The check that the gateway saw no
// requests has to stay ahead of the second run, which does reach it.
TEST_F(Login, CodeFailuresAreReportedAsNotRedeemed) {
    const auto bad_gateway = run({"login", "--code", account.code, "--gateway", "no-scheme"});
    EXPECT_EQ(bad_gateway.code, 1);
    EXPECT_NE(bad_gateway.err.find("login: could not redeem the exchange code: --gateway: invalid URL: "),
              std::string::npos)
        << bad_gateway.err;
    EXPECT_TRUE(gateway.requests().empty());

    const auto refused = run({"login", "--code", "not-the-code"});
    EXPECT_EQ(refused.code, 1);
    EXPECT_NE(refused.err.find("login: could not redeem the exchange code: "), std::string::npos) << refused.err;
    EXPECT_FALSE(fs::exists(pat_file()));
}

// Enrolment comes after storing, so its failure is a warning on stderr and not an exit code.
// Stdout then goes straight from the stored lines to the host-profile notice, which allows an
// exact comparison.
TEST_F(Login, AFailedEnrolmentStillExitsZeroAndStillRepairs) {
    // Whoami fails after the PAT is stored: refused, or naming no user.
    const struct {
        testing::Response whoami;
        std::string warning;
    } cases[] = {
        {testing::Response::json(500, {{"error", "down"}}), "login: device enrolment skipped: "},
        {testing::Response::json(200, {{"email", "someone@example.com"}}),
         "login: device enrolment skipped: whoami carried no user id\n"},
    };
    for (const auto& [whoami, warning] : cases) {
        // Both whoami paths get the failing answer, so the login cannot obtain a good one from the
        // other.
        for (const auto* path : {"/v1/ostrel/whoami", "/api/public/ostrel/whoami"})
            gateway.route("GET", path, [whoami](const testing::RecordedRequest&) { return whoami; });
        const auto outcome = run({"login", account.pat});
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_NE(outcome.err.find(warning), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.out, fmt::format("{}{}", stored_lines(), kNotATerminal));
    }
}

// A directory is given as stdin: it opens, but reading it fails. The exit code is the same as for
// empty input, and the message tells the two apart.
TEST_F(Login, AnUnreadableStdinIsSixtyFour) {
    const auto outcome = run({"login", "--stdin"}, std::nullopt, dir.path());
    EXPECT_EQ(outcome.code, 64);
    EXPECT_NE(outcome.err.find("login --stdin: could not read the PAT from stdin: "), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(pat_file()));
}

// A PAT given as an argument is checked before it is stored, and a bad one exits with 1 where the
// stdin failures exit with 64.
TEST_F(Login, AMalformedPatIsNotStored) {
    const auto outcome = run({"login", "not-a-pat"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("login failed: "), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(pat_file()));
}

// What `--no-browser` prints before it waits for the pasted code.
std::string paste_prompt(std::string_view gateway) {
    // The URL ends at the link path with no query, so tests can build the whole prompt from the
    // gateway address and compare it exactly.
    return fmt::format("Open this URL on a machine with a browser and sign in:\n\n    {}{}\n\nAfter approving, the "
                       "page shows a one-time code. Paste it here:\n\n",
                       gateway, app::brand_record.device_link_path);
}

TEST_F(Login, WithoutABrowserThePastedCodeIsRedeemed) {
    auto terminal = at_terminal({"login", "--no-browser", "--device-name", "desk"});
    // Waiting for the end of the prompt ensures the command is ready for input, and that the
    // output so far is the prompt and nothing else.
    ASSERT_TRUE(terminal.read_until("Paste it here:\n\n")) << terminal.output();
    EXPECT_EQ(terminal.output(), paste_prompt(gateway.base_url()));

    // The URL shown is the page that shows the code; it arrives as a terminal pastes it.
    const auto url_line = terminal.output().substr(terminal.output().find("    ") + 4);
    // Takes the path out of the URL by skipping the gateway address and stopping at the line end.
    // With an address of 21 characters and the newline at 23, two characters remain, such as "/x".
    const auto target = url_line.substr(gateway.base_url().size(), url_line.find('\n') - gateway.base_url().size());
    const auto page = testing::http_request(gateway.port(), "GET", target);
    EXPECT_NE(page.body.find(account.code), std::string::npos) << target << page.body;
    // The escape sequences are the markers a terminal puts around pasted text (bracketed paste).
    // They must be stripped, since the request below has to carry the bare code.
    terminal.type("\x1b[200~" + account.code + "\x1b[201~\n");

    const auto outcome = finish(terminal);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    const auto exchanges = gateway.requests_to("/v1/auth/ostrel/session-pat");
    ASSERT_EQ(exchanges.size(), 1u);
    EXPECT_EQ(nlohmann::json::parse(exchanges.front().body),
              (nlohmann::json{{"code", account.code}, {"device_name", "desk"}}));
    EXPECT_EQ(testing::read_file(pat_file()), account.device_pat);
    // At a terminal the host profiles are repaired; with none installed nothing more is said.
    EXPECT_TRUE(outcome.out.substr(paste_prompt(gateway.base_url()).size()).starts_with(stored_lines())) << outcome.out;
    // The output ends with the enrolment line, so the repair ran without adding a line of its own.
    EXPECT_TRUE(outcome.out.ends_with(" enrolled for installation feedback\n")) << outcome.out << outcome.err;
    EXPECT_EQ(outcome.out.find("Not a terminal"), std::string::npos);
}

TEST_F(Login, APasteWithoutACodeFailsTheSignIn) {
    // Blank input counts as nothing pasted, also between paste markers. In a URL the code must be
    // a query parameter, so `#code=y` is not found, and an `error` parameter wins over a `code`
    // beside it. A command without `--code` gets its own message.
    const struct {
        std::string pasted, error;
    } cases[] = {
        {"  \n", "nothing pasted"},
        {"\x1b[200~\x1b[201~\n", "nothing pasted"},
        {"http://127.0.0.1:9/callback?state=x#code=y\n",
         "that URL carries no `code` parameter — paste the code the page displayed"},
        {"http://127.0.0.1:9/callback?error=access_denied&code=late\n", "the sign-in was not approved (access_denied)"},
        {"ostrel login --no-browser\n",
         "that looks like a command but carries no `--code` — paste just the code, or the whole command the page "
         "displayed"},
    };
    for (const auto& [pasted, error] : cases) {
        auto terminal = at_terminal({"login", "--no-browser"});
        ASSERT_TRUE(terminal.read_until("Paste it here:\n\n")) << terminal.output();
        terminal.type(pasted);
        const auto outcome = finish(terminal);
        EXPECT_EQ(outcome.code, 1) << pasted;
        EXPECT_NE(outcome.err.find("login: single sign-on failed: " + error + "\n"), std::string::npos)
            << pasted << outcome.err;
        // After the prompt nothing more reaches stdout; the reason goes to stderr.
        EXPECT_EQ(outcome.out, paste_prompt(gateway.base_url()));
    }
    // Checked once after the loop, so it covers every case: a paste that yields no code is never
    // sent to the gateway.
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session-pat").empty());
    EXPECT_FALSE(fs::exists(pat_file()));
}

// The joined form `--code=` is recognised inside the pasted command line, and the code is taken
// out of it. The stored device PAT shows that the exchange accepted it.
TEST_F(Login, APastedCommandGivesItsCode) {
    auto terminal = at_terminal({"login", "--no-browser", "--no-reapply"});
    ASSERT_TRUE(terminal.read_until("Paste it here:\n\n")) << terminal.output();
    terminal.type(fmt::format("{} login --code={}\n", app::brand_record.app_slug, account.code));
    const auto outcome = finish(terminal);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(testing::read_file(pat_file()), account.device_pat);
}

// The repair asks whoever answers on the proxy's first-choice port who it is; a proxy of
// another test's tree there would fail the repair, so this takes turns with the suites that serve one.
class ProxyPortsLogin : public Login {};

TEST_F(ProxyPortsLogin, AtATerminalAPatLoginRepairsAStaleHostProfile) {
    // A Hermes profile pointing at a port and a key the proxy no longer has.
    const auto hermes = dir / "hermes";
    // Points the command at the profile folder made for this test, so the repair works on these
    // files.
    tree["HERMES_HOME"] = hermes.string();
    fs::create_directories(hermes);
    testing::write_file(hermes / "config.yaml",
                        "providers:\n  nimbrel-gateway:\n    base_url: http://127.0.0.1:1/v1\n    key_env: OPENAI_API_KEY\n");
    testing::write_file(hermes / ".env", "OPENAI_API_KEY=moved-on\n");
    // The secret the proxy minted when it first started.
    testing::write_file(config_folder() / "ostrel-loopback.key", std::string(43, 'k'));
    fs::permissions(config_folder() / "ostrel-loopback.key", fs::perms::owner_read | fs::perms::owner_write);

    // The PAT is already an argument, so nothing is typed; the terminal is there because the
    // repair is skipped without one.
    auto terminal = at_terminal({"login", account.pat});
    const auto outcome = finish(terminal);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_TRUE(outcome.out.starts_with(stored_lines())) << outcome.out;
    // The report must come directly after the enrolment line and close the output, so the
    // refreshed Hermes profile is the only one listed.
    const auto report = fmt::format("host profiles re-applied:\n{}", integration::enrol::report_line("ok", "Hermes", "profile refreshed"));
    EXPECT_TRUE(outcome.out.ends_with(" enrolled for installation feedback\n" + report)) << outcome.out << outcome.err;
    EXPECT_EQ(testing::read_file(hermes / "config.yaml").find("127.0.0.1:1/"), std::string::npos);
    EXPECT_EQ(testing::read_file(hermes / ".env").find("moved-on"), std::string::npos);
}

// The browser sign-in binds the loopback callback ports, which ctest isolates by this name.
class DeviceLinkPortsLogin : public Login {};

TEST_F(DeviceLinkPortsLogin, TheBrowserHandsTheCodeBack) {
    testing::FakeOpener opener;
    opener.browse();
    // The search path holds the fake opener's folder alone, so a browser launcher looked up there
    // can only be the fake one.
    tree["PATH"] = opener.dir.path().string();
    auto terminal = at_terminal({"login", "--no-reapply"});
    const auto outcome = finish(terminal);
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // The opener leaves the URL it was given in `opened` and the answer it received in `page`.
    // Both are awaited and asserted before being dereferenced.
    const auto opened = opener.await_file("opened");
    ASSERT_TRUE(opened);
    EXPECT_TRUE(opened->starts_with(gateway.base_url())) << *opened;
    // Unlike the URL printed for `--no-browser`, this one names a place to return to, which is how
    // the code gets back without being pasted.
    EXPECT_NE(opened->find("redirect="), std::string::npos) << *opened;
    EXPECT_EQ(testing::read_file(pat_file()), account.device_pat);
    EXPECT_TRUE(outcome.out.starts_with(stored_lines())) << outcome.out;
    const auto page = opener.await_file("page");
    ASSERT_TRUE(page);
    // The recorded page begins with its HTTP status, so this shows that the browser's last request
    // was answered with success.
    EXPECT_TRUE(page->starts_with("200\n")) << *page;
}

}  // namespace
}  // namespace ostrel::cli::login
