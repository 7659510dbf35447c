/*
 * Tests how a bearer token is obtained: from the cache, or by exchanging the PAT at the gateway,
 * and what is reported when no provider succeeds. A local test gateway answers the requests and
 * counts the tokens it mints, so a test can tell a cached token from a new one: the first is gw-1,
 * the next gw-2. Coroutines run to their end on the fixture's runtime. Other tests cover the
 * credential identity that ties a cache entry to its credentials, and the session id sent along
 * with a token.
 */
#include "auth/chain.hpp"

#include <boost/asio/co_spawn.hpp>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/credential_home.hpp"
#include "auth/identity.hpp"
#include "auth/providers/pat.hpp"
#include "digest.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::auth {
namespace {

namespace asio = boost::asio;
using testing::AuthRoutes;
using testing::CredentialHome;
using testing::RecordedRequest;
using testing::Response;

// The id session_id_for() gives for a digest of 64 `a` characters on 2024-03-01, as a test below
// checks. The other tests use it as an arbitrary session.
constexpr auto kSession = "sess_0896c272-16d3-5f73-8a57-93586ae42d50";

std::string sign_in_required() {
    return fmt::format("session: no valid session; sign in from the {} window", brand::current().display_name);
}

class ChainTest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        // The base class has to be set up first, because make_client() belongs to it.
        HttpClientFixture::SetUp();
        http = make_client();
    }

    // An empty PAT path means that no PAT is configured. The file is written just when `pat` is
    // set.
    config::Config config(bool pat, bool session) {
        if (pat) home.write_pat(account.pat + "\n");
        return home.config(gateway.base_url(), pat ? "~/pat.txt" : "", session);
    }

    std::expected<HelperOutput, ChainError> token(const config::Config& c, platform::Environment env) {
        return runtime.run(bearer_token(c, kSession, http, std::move(env)));
    }

    CredentialHome home;
    testing::AuthAccount account;
    net::HttpClient http = net::HttpClient::unavailable({net::HttpError::Kind::Build, "unset"}, {});
};

TEST_F(ChainTest, PatYieldsTheTokenEvenWithASessionEnabled) {
    const AuthRoutes routes(gateway, account);
    const auto c = config(true, true);
    const auto got = token(c, home.env());
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->token, "gw-1");
    EXPECT_EQ(got->headers.at("x-session-id"), kSession);
    // Stored and reused: the second call does not reach the gateway.
    const auto again = token(c, home.env());
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->token, "gw-1");
    // One mint for two calls shows that the second answer came from the cache.
    EXPECT_EQ(routes.minted(), 1u);
    EXPECT_EQ(cache::read(home.env()).value()->binding, credential_identity(c, home.env()).value());
}

TEST_F(ChainTest, FailuresAndTheirTerminalFlag) {
    struct Case {
        std::string name;
        bool pat;
        bool session;
        unsigned status;  // the PAT exchange's answer
        std::string text;
        bool terminal;
    };
    // Terminal means that trying again cannot help. A refusal (401) is terminal and a server error
    // (500) is not. When both providers fail, one failure that may pass makes the whole result
    // non-terminal. The session's text comes before the PAT's.
    const std::vector<Case> cases = {
        {"session only", false, true, 200, "credential providers failed: " + sign_in_required(), true},
        {"pat refused", true, false, 401,
         "credential providers failed: pat: gateway returned status 401 from pat: no response body", true},
        {"pat server error", true, false, 500,
         "credential providers failed: pat: gateway returned status 500 from pat: no response body", false},
        {"both fail", true, true, 500,
         "credential providers failed: " + sign_in_required() +
             "; pat: gateway returned status 500 from pat: no response body",
         false},
    };
    for (const auto& c : cases) {
        // Routed anew for each case, so the gateway answers with that case's status.
        gateway.route("POST", "/v1/auth/ostrel/pat",
                      [status = c.status](const RecordedRequest&) { return Response{.status = status, .headers = {}, .body = ""}; });
        const auto got = token(config(c.pat, c.session), home.env());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error().text(), c.text) << c.name;
        const auto* providers = std::get_if<ChainError::Providers>(&got.error().kind);
        ASSERT_NE(providers, nullptr) << c.name;
        EXPECT_EQ(providers->terminal, c.terminal) << c.name;
        // A failed attempt must leave nothing behind that a later call could take for a token.
        EXPECT_FALSE(std::filesystem::exists(home.cache_file())) << c.name;
    }
}

TEST_F(ChainTest, NothingConfiguredNeverCallsTheGateway) {
    const auto c = config(false, false);
    // With no PAT configured, an empty variable counts as no credential at all.
    // PatVariableWinsOverTheFile shows the other side: with a PAT file configured, an empty
    // variable is an error.
    for (const auto& env : {home.env(), home.env({{brand::env_var("PAT"), ""}})}) {
        const auto got = token(c, env);
        ASSERT_FALSE(got);
        EXPECT_EQ(got.error().text(), "no credential source succeeded");
    }
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(ChainTest, PatVariableWinsOverTheFile) {
    const AuthRoutes routes(gateway, account);
    home.write_pat("ostrel_pat_from_file");
    const auto c = home.config(gateway.base_url(), "~/pat.txt", false);
    const auto got = token(c, home.env({{brand::env_var("PAT"), " " + account.pat + " "}}));
    ASSERT_TRUE(got) << got.error().text();
    // The header carries the variable's value without the spaces around it, and not the file's
    // PAT.
    EXPECT_EQ(gateway.requests_to("/v1/auth/ostrel/pat").at(0).headers.get("authorization"), "Bearer " + account.pat);

    // An empty variable still hides the file, and the token cached a moment ago is not handed out
    // either, because the credentials can no longer be identified.
    const auto empty = token(c, home.env({{brand::env_var("PAT"), ""}}));
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().text(), "credential cache: configured PAT is empty");
}

TEST_F(ChainTest, ConfiguredPatReadsBelowHomeAndNamesThePathAsConfigured) {
    home.write_pat("  ostrel_pat_x\n");
    const auto env = home.env();
    EXPECT_EQ(providers::pat::configured_pat(home.config("https://gw.example", "~/pat.txt", false), env).value(),
              "ostrel_pat_x");
    const auto missing = providers::pat::configured_pat(home.config("https://gw.example", "~/gone.txt", false), env);
    ASSERT_FALSE(missing);
    // The message shows the path as it stands in the configuration, not the expanded one below the
    // home directory.
    EXPECT_EQ(missing.error().text(), "read PAT ~/gone.txt: No such file or directory (os error 2)");
    EXPECT_FALSE(credential_configured(home.config("https://gw.example", "~/gone.txt", false), env));
    EXPECT_TRUE(credential_configured(home.config("https://gw.example", "~/pat.txt", false), env));
}

TEST_F(ChainTest, CredentialIdentity) {
    home.write_pat("ostrel_pat_0123456789abcdef\n");
    const auto env = home.env();
    // Capitals and the trailing slash are there to show that the identity holds the canonical
    // gateway.
    const auto both = credential_identity(home.config("HTTPS://GW.Example/", "~/pat.txt", true), env);
    ASSERT_TRUE(both) << both.error().text();
    EXPECT_EQ(both->gateway, "https://gw.example");
    // The digest is the SHA-256 of a compact JSON list of [source, value] pairs, the PAT first and
    // then the session. The PAT enters as its own hash, taken without the file's trailing newline.
    // Changing this form would make every stored entry look foreign.
    EXPECT_EQ(both->digest, sha256_hex(R"([["pat",")" + sha256_hex("ostrel_pat_0123456789abcdef") +
                                       R"("],["session","67e55044-10b1-426f-9247-bb680e5fe0c8"]])"));

    // A session switched on without an identity cannot be bound to anything, so it is an error
    // although a PAT file exists.
    auto legacy = config::Config::parse("gateway_url = \"https://gw.example\"\n[session]\nenabled = true\n").value();
    EXPECT_EQ(credential_identity(legacy, env).error().text(),
              "legacy session has no credential identity; sign in again");
    EXPECT_EQ(credential_identity(home.config("https://gw.example", "", false), env).error().text(),
              "no credential identity configured");
}

TEST_F(ChainTest, SessionIdIsAVersionFiveUuidPerDay) {
    const CredentialBinding binding{"https://gw.example", std::string(64, 'a')};
    // The id depends on the binding and the date alone: the same pair gives the same id, and the
    // next day gives another.
    EXPECT_EQ(session_id_for(binding, "2024-03-01"), kSession);
    EXPECT_NE(session_id_for(binding, "2024-03-02"), kSession);
    const auto c = home.config("https://gw.example", "", true);
    EXPECT_EQ(session_id(c, home.env()), session_id(c, home.env()));
    EXPECT_TRUE(session_id(c, home.env()).starts_with("sess_"));
}

TEST_F(ChainTest, BearerForSessionHandsOutOnlyItsOwnSessionsToken) {
    const AuthRoutes routes(gateway, account);
    const auto c = config(true, false);
    const auto env = home.env();
    ASSERT_TRUE(token(c, env));  // cached with kSession

    // Same session as the cached token, so that token is returned and nothing is minted.
    const auto same = runtime.run(bearer_for_session(kSession, 30, http, env));
    ASSERT_TRUE(same) << same.error().text();
    EXPECT_EQ(same->token, "gw-1");

    // The cached token is still fresh but belongs to another session, so a new one is minted and
    // takes its place in the cache.
    const auto other = runtime.run(bearer_for_session("sess_other", 30, http, env));
    ASSERT_TRUE(other) << other.error().text();
    EXPECT_EQ(other->token, "gw-2");
    EXPECT_EQ(cache::read(env).value()->output.token, "gw-2");
    EXPECT_EQ(routes.minted(), 2u);
}

// Eight callers start with an empty cache. One exchange must serve them all; the others wait for
// its result and do not send their own.
TEST_F(ChainTest, ConcurrentMissesMintOnce) {
    const AuthRoutes routes(gateway, account);
    const auto c = config(true, false);
    const auto env = home.env();
    constexpr int kCallers = 8;
    std::vector<std::string> tokens;
    for (int i = 0; i < kCallers; ++i) {
        asio::co_spawn(runtime.io, bearer_token(c, kSession, http, env),
                       [&](std::exception_ptr, std::expected<HelperOutput, ChainError> got) {
                           // An error's text is stored in place of a token, so a failure shows up
                           // in the comparison below.
                           tokens.push_back(got ? got->token : got.error().text());
                           // The last caller to finish stops the loop, so the test need not use up
                           // its time limit.
                           if (tokens.size() == kCallers) runtime.io.stop();
                       });
    }
    // An io_context that has stopped or run out of work returns at once from a new run until it is
    // restarted. The 30 seconds bound the wait if a caller never finishes.
    runtime.io.restart();
    runtime.io.run_for(std::chrono::seconds(30));
    ASSERT_EQ(tokens.size(), static_cast<std::size_t>(kCallers));
    for (const auto& t : tokens) EXPECT_EQ(t, "gw-1");
    EXPECT_EQ(routes.minted(), 1u);
}

TEST_F(ChainTest, TokensNeverReachTheLog) {
    const AuthRoutes routes(gateway, account);
    // Capturing has to begin before the token is fetched, or the events of the exchange would be
    // missed.
    const testing::LogCapture capture;
    ASSERT_TRUE(token(config(true, false), home.env()));
    for (const auto& event : capture.events()) {
        // Looks for both secrets, the PAT sent and the token received, in the value of each field
        // of each event.
        for (const auto& [name, value] : event.fields) {
            EXPECT_EQ(value.find(account.pat), std::string::npos) << event.message << " " << name;
            EXPECT_EQ(value.find("gw-1"), std::string::npos) << event.message << " " << name;
        }
    }
}

}  // namespace
}  // namespace ostrel::auth
