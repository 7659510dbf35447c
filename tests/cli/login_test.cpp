// The `login` command as the built executable against the test gateway: the ways a PAT
// reaches it, the code exchange, what is stored and printed, and the enrolment that follows.
#include "cli/login/login.hpp"

#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "cli/command_process.hpp"

namespace ostrel::cli::login {
namespace {

namespace fs = std::filesystem;

class Login : public testing::CommandProcess {
protected:
    void SetUp() override {
        CommandProcess::SetUp();
        write_config();
    }
    fs::path pat_file() const { return config_folder() / std::string(app::brand_record.pat_file_name); }
    std::string stored_lines() const {
        const auto slug = app::brand_record.app_slug;
        return fmt::format("Stored PAT for {0} helper.\n  config: {1}\n  secret: {2} (0600)\nNext: run `{0}` to fetch a JWT.\n",
                           slug, config_file().string(), pat_file().string());
    }
    static constexpr std::string_view kNotATerminal =
        "Not a terminal — skipping host-profile repair. Run `install --apply` to refresh any profile whose loopback "
        "secret has moved on.\n";
};

TEST_F(Login, StdinTakesTheFirstLineOverTheCodeAndTheArgument) {
    const auto outcome =
        run({"login", "ignored-argument", "--stdin", "--code", account.code}, "  " + account.pat + "  \nsecond line\n");
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(testing::read_file(pat_file()), account.pat);
    EXPECT_EQ(fs::status(pat_file()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_TRUE(gateway.requests_to("/v1/auth/ostrel/session-pat").empty());
    EXPECT_TRUE(outcome.out.starts_with(stored_lines())) << outcome.out;
    EXPECT_TRUE(outcome.out.ends_with(kNotATerminal)) << outcome.out;
}

TEST_F(Login, StdinWithoutAPatIsSixtyFour) {
    for (const auto& input : {std::string{}, std::string{" \t\n"}, std::string{"\n" + account.pat + "\n"}}) {
        const auto outcome = run({"login", "--stdin"}, input);
        EXPECT_EQ(outcome.code, 64);
        EXPECT_NE(outcome.err.find("login --stdin: stdin carried no PAT"), std::string::npos) << outcome.err;
        EXPECT_FALSE(fs::exists(pat_file()));
    }
}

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

TEST_F(Login, ACodeIsRedeemedTrimmedWithoutABearerAndItsPatStored) {
    const auto outcome = run({"login", "--code", "  " + account.code + " ", "--device-name", "build box", "--no-reapply"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    const auto exchanges = gateway.requests_to("/v1/auth/ostrel/session-pat");
    ASSERT_EQ(exchanges.size(), 1u);
    const auto& exchange = exchanges.front();
    EXPECT_EQ(exchange.method, "POST");
    EXPECT_EQ(nlohmann::json::parse(exchange.body),
              (nlohmann::json{{"code", account.code}, {"device_name", "build box"}}));
    EXPECT_FALSE(exchange.headers.get("authorization"));
    EXPECT_TRUE(exchange.headers.get("x-session-id"));
    EXPECT_EQ(testing::read_file(pat_file()), account.device_pat);
    // Stored lines, then the enrolment line, and nothing about host profiles.
    EXPECT_TRUE(outcome.out.starts_with(stored_lines())) << outcome.out;
    EXPECT_TRUE(outcome.out.substr(stored_lines().size()).starts_with("Device ")) << outcome.out << outcome.err;
    EXPECT_TRUE(outcome.out.ends_with(" enrolled for installation feedback\n")) << outcome.out;
}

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

TEST_F(Login, AFailedEnrolmentStillExitsZeroAndStillRepairs) {
    // The gateway's identity route refuses: whoami fails after the PAT is stored.
    for (const auto* path : {"/v1/ostrel/whoami", "/api/public/ostrel/whoami"})
        gateway.route("GET", path,
                      [](const testing::RecordedRequest&) { return testing::Response::json(500, {{"error", "down"}}); });
    const auto outcome = run({"login", account.pat});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_NE(outcome.err.find("login: device enrolment skipped: "), std::string::npos) << outcome.err;
    EXPECT_EQ(outcome.out, fmt::format("{}{}", stored_lines(), kNotATerminal));
}

TEST_F(Login, AMalformedPatIsNotStored) {
    const auto outcome = run({"login", "not-a-pat"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_NE(outcome.err.find("login failed: "), std::string::npos) << outcome.err;
    EXPECT_FALSE(fs::exists(pat_file()));
}

}  // namespace
}  // namespace ostrel::cli::login
