// The `oauth-client` command as the built executable against the test gateway: status before
// and after a rotation, the usage refusal, and that no output shows the client secret.
#include "cli/oauth_client.hpp"

#include "brand.hpp"
#include "cli/command_process.hpp"

namespace ostrel::cli::oauth_client {
namespace {

namespace fs = std::filesystem;

class OAuthClientCommand : public testing::CommandProcess {
protected:
    // The base class sets up first; the configuration and the PAT variable are then added for the
    // runs that follow.
    void SetUp() override {
        CommandProcess::SetUp();
        write_config();
        tree[brand::env_var("PAT", app::brand_record)] = account.pat;
    }
    // Spells out the cache path independently of the command, so moving the credentials file or
    // renaming it fails the status test.
    std::string creds_line() const {
        return fmt::format("creds path: {}\n",
                           (dir / "cache" / std::string(app::brand_record.app_slug) / "oauth_client.json").string());
    }
};

// Both spellings must print the same text and exit 0: having no client yet is a state to report,
// not a failure. The second run also shows that the first provisioned nothing.
TEST_F(OAuthClientCommand, StatusIsTheDefaultAndSaysWhenNothingIsProvisioned) {
    for (const auto& args : {std::vector<std::string>{"oauth-client"}, std::vector<std::string>{"oauth-client", "status"}}) {
        const auto outcome = run(args);
        EXPECT_EQ(outcome.code, 0) << outcome.err;
        EXPECT_EQ(outcome.out, creds_line() + "status: not provisioned (run `ostrel sync` once or `oauth-client rotate`)\n");
    }
}

TEST_F(OAuthClientCommand, RotateProvisionsAClientItNeverShowsTheSecretOf) {
    const auto rotated = run({"oauth-client", "rotate"});
    EXPECT_EQ(rotated.code, 0) << rotated.err;
    // The port is known only at run time, so the expected endpoint is made from the running
    // gateway.
    const auto endpoint = fmt::format("http://127.0.0.1:{}/oauth/token", gateway.port());
    EXPECT_EQ(rotated.out, fmt::format("Rotated OAuth client secret for {}\nscopes: hooks\ntoken endpoint: {}\n",
                                       "hook-client-1", endpoint));
    EXPECT_EQ(auth.clients(), 1u);
    // Standard output was compared whole above, which leaves no room for a secret there; standard
    // error may vary, so it is searched for the secret's prefix.
    EXPECT_EQ(rotated.err.find("hook-secret-"), std::string::npos) << rotated.err;
}

TEST_F(OAuthClientCommand, AnotherWordIsAUsageError) {
    const auto outcome = run({"oauth-client", "show"});
    EXPECT_EQ(outcome.code, 64);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("unknown oauth-client subcommand: show"), std::string::npos) << outcome.err;
    // The usage line must come last, after the message naming the refused word.
    EXPECT_TRUE(outcome.err.ends_with(fmt::format("usage: {} oauth-client [status | rotate]\n", app::brand_record.app_slug)))
        << outcome.err;
}

}  // namespace
}  // namespace ostrel::cli::oauth_client
