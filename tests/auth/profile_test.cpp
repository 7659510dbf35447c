/*
 * Tests the ostrel profile from decoding a token's identity to fetching the profile over HTTP.
 * Stored profiles are keyed by gateway and user, and the user comes from the cached credential
 * token, so offline lookups need two files under the state directory to agree. The fetch tests
 * come in two layers: one feeds bearers through callbacks that count calls, the other runs the
 * real credential chain against a test gateway. Both check when a 401 leads to a second token. The
 * fixtures point the environment at temporary directories, so tests share no files.
 */
#include "auth/profile.hpp"

#include <gtest/gtest.h>

#include <set>

#include "auth/cache.hpp"
#include "auth/credential_home.hpp"
#include "auth/identity.hpp"
#include "net/client_fixture.hpp"
#include "support/forked_child.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "basedirs.hpp"

namespace ostrel::auth::profile {
namespace {

namespace asio = boost::asio;
using testing::RecordedRequest;
using testing::Response;
using testing::unsigned_jwt;

// The URL serves as a label: tests store different ones and read them back to see which store won.
OstrelProfileResponse profile_named(std::string url) {
    OstrelProfileResponse profile;
    profile.inference_gateway_base_url = std::move(url);
    profile.auth_scheme = "bearer";
    return profile;
}

TEST(DecodeJwtIdentity, ReadsOnlyUrlSafeUnpaddedJsonPayloads) {
    const auto identity = decode_jwt_identity(unsigned_jwt({{"sub", "user-7"}, {"email", "a@b"}, {"exp", 1700000000}, {"x", 1}}));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->sub, "user-7");
    EXPECT_EQ(identity->email, "a@b");
    EXPECT_EQ(identity->exp, 1700000000);
    EXPECT_EQ(decode_jwt_identity("h.eyJzdWIiOiJ1In0")->sub, "u");  // no third part needed
    EXPECT_EQ(decode_jwt_identity("h.e30.s")->exp, 0);             // {} : no claims

    // These fail at successive stages: splitting, the alphabet, parsing, then the type of a claim.
    // A missing `sub` is accepted above, but one of the wrong type rejects the whole token.
    const std::string_view refused[] = {
        "no-dots",
        "h.eyJzdWIiOiJ1In0=.s",  // padded
        "h.eyJzdWIiOiJ1In0+.s",  // standard alphabet
        "h.bm90IGpzb24.s",       // "not json"
        "h.eyJzdWIiOjF9.s",      // {"sub":1}
    };
    for (const auto token : refused) EXPECT_FALSE(decode_jwt_identity(token)) << token;
}

class ProfileCacheTest : public ::testing::Test {
protected:
    // Built anew on each call but naming the same directories, so successive stores and reads meet
    // only through the file on disk.
    platform::Environment env() const {
        return testing::environment({{"XDG_STATE_HOME", (dir_ / "state").string()},
                                     {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
    }
    std::filesystem::path path() const { return profile_path(env()).value(); }

    testing::TempDir dir_;
};

TEST_F(ProfileCacheTest, KeysByGatewayWithoutTrailingSlashAndUser) {
    // A cache file that does not exist yet reads as an empty list, not as an error.
    EXPECT_TRUE(read_entries(env()).value().empty());
    // Trailing slashes are dropped from the key, so this entry and the third store share one key,
    // and "a2" replaces "a1".
    ASSERT_TRUE(store("https://gw.test//", "ada", profile_named("a1"), env()));
    ASSERT_TRUE(store("https://gw.test", "bob", profile_named("b1"), env()));
    ASSERT_TRUE(store("https://gw.test", "ada", profile_named("a2"), env()));

    const auto entries = read_entries(env()).value();
    ASSERT_EQ(entries.size(), 2u);
    // A replaced entry moves to the end: ada, then ada and bob, then bob and the new ada. That is
    // why bob comes first.
    EXPECT_EQ(entries[0].user, "bob");
    EXPECT_EQ(entries[1].gateway, "https://gw.test");
    EXPECT_EQ(lookup("https://gw.test/", "ada", env()).value()->inference_gateway_base_url, "a2");
    // An unknown gateway is a successful lookup with an empty result; `value()` would throw if it
    // were an error.
    EXPECT_FALSE(lookup("https://other.test", "ada", env()).value());
    // The file holds no newline at all, not even a final one.
    EXPECT_EQ(testing::read_file(path()).find('\n'), std::string::npos);
}

TEST_F(ProfileCacheTest, UnreadableFilesFailReadersAndAreReplacedByTheNextStore) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{}", "missing field `entries`"},
        {"[", "decode cached ostrel profile "},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        // Nothing has been stored on the first pass, so the directory must be made here. On the
        // second pass the write replaces the good file left by the previous store.
        std::filesystem::create_directories(path().parent_path());
        testing::write_file(path(), text);
        const auto read = read_entries(env());
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().text().find(fragment), std::string::npos) << read.error().text();
        // Readers report the bad file, but a store must not be blocked by it. It starts from an
        // empty list, hence exactly one entry afterwards.
        ASSERT_TRUE(store("https://gw.test", "ada", profile_named("a"), env()));
        EXPECT_EQ(read_entries(env()).value().size(), 1u);
    }
}

TEST_F(ProfileCacheTest, OverlappingStoresOfProcessesKeepEveryEntry) {
    // The user names are all distinct, so 4 * 15 = 60 entries must survive. If two processes read
    // the same list and both wrote it back, one addition would be lost and the count would fall
    // short.
    constexpr int processes = 4, users = 15;
    std::vector<std::unique_ptr<testing::ForkedChild>> children;
    for (int p = 0; p < processes; ++p) {
        // `p` is copied because the loop variable changes while the closure lives on.
        children.push_back(std::make_unique<testing::ForkedChild>([&, p](const testing::ForkedChild::Link& link) {
            link.park();
            for (int u = 0; u < users; ++u) {
                // A gtest failure raised in a forked child would not reach the parent's results,
                // so the outcome travels back over the link.
                if (!store("https://gw.test", fmt::format("user-{}-{}", p, u), profile_named("x"), env())) {
                    link.report("store failed");
                    return;
                }
            }
            link.report("done");
        }));
    }
    // All children are released before any report is awaited. Merging the two loops would run them
    // one after another and remove the overlap under test.
    for (auto& child : children) child->release();
    for (auto& child : children) EXPECT_EQ(child->next_report(), "done");
    EXPECT_EQ(read_entries(env()).value().size(), static_cast<std::size_t>(processes * users));
}

// The credential cache and the profile cache as the program leaves them on disk.
class CachedUserTest : public ::testing::Test {
protected:
    // The trailing slash matters: the credential cache compares the gateway text exactly, while
    // the profile cache ignores the slash.
    static constexpr std::string_view gateway = "https://gw.test/";

    CachedUserTest() {
        home.write_pat("ostrel_pat_0123456789abcdef\n");
        config = home.config(gateway, "~/pat.txt", false);
    }

    platform::Environment env() const { return home.env({{"XDG_STATE_HOME", (home.dir / "state").string()}}); }

    // Caches a token naming `sub`, minted `age` ago with a lifetime of `ttl` seconds.
    void cache_token(std::string_view sub, std::chrono::seconds age = {}, std::uint64_t ttl = 3600) {
        // The binding is taken from the credentials in force at this moment, so a later change of
        // the PAT file leaves the entry bound to the old ones.
        const auto binding = credential_identity(config, env()).value();
        const HelperOutput output{unsigned_jwt({{"sub", sub}}), ttl, {}};
        ASSERT_TRUE(cache::store_entry(config, gateway, output, binding, env(), cache::Clock::now() - age));
    }

    testing::CredentialHome home;
    config::Config config;
};

TEST_F(CachedUserTest, NamesTheUserOfTheTokenBoundToTheCredentialsInForce) {
    EXPECT_EQ(cached_user(config, gateway, env()), std::nullopt);  // no credential cache
    // Two hours is 7200 seconds against a lifetime of 3600, so the token ran out an hour ago.
    // Expiry ends its use as a bearer, not what it says about the user.
    cache_token("ada", std::chrono::hours(2));                      // long expired: still the user
    EXPECT_EQ(cached_user(config, gateway, env()), "ada");
    EXPECT_EQ(cached_user(config, "https://gw.test", env()), std::nullopt);  // another gateway text

    // Other credentials now: the token is no longer theirs, and the file stays.
    home.write_pat("ostrel_pat_other\n");
    EXPECT_EQ(cached_user(config, gateway, env()), std::nullopt);
    EXPECT_TRUE(std::filesystem::exists(home.cache_file()));

    // An entry without a binding or with a token naming nobody gives nothing either.
    home.write_pat("ostrel_pat_0123456789abcdef\n");
    // The original PAT is back, and the gateway text and user are right, so the null binding is
    // the only reason left for finding no user.
    const std::string without_binding = R"({"output":{"token":")" + unsigned_jwt({{"sub", "ada"}}) +
                                        R"(","ttl":1,"headers":{}},"expires_at":1,"gateway":"https://gw.test/","binding":null})";
    testing::write_file(home.cache_file(), without_binding);
    EXPECT_EQ(cached_user(config, gateway, env()), std::nullopt);
    const auto binding = credential_identity(config, env()).value();
    // Here the binding matches, but the token is not a JSON Web Token and so yields no user.
    ASSERT_TRUE(cache::store_entry(config, gateway, HelperOutput{"opaque", 60, {}}, binding, env()));
    EXPECT_EQ(cached_user(config, gateway, env()), std::nullopt);
    testing::write_file(home.cache_file(), "{");
    EXPECT_EQ(cached_user(config, gateway, env()), std::nullopt);
}

TEST_F(CachedUserTest, TheCachedProfileIsTheSignedInUsers) {
    ASSERT_TRUE(store(gateway, "ada", profile_named("ada's"), env()));
    ASSERT_TRUE(store(gateway, "bob", profile_named("bob's"), env()));
    // Both profiles are on disk, yet without a cached token there is no user to choose by. The
    // result is a success holding nothing.
    EXPECT_EQ(cached_ostrel_profile(env()).value(), std::nullopt);  // nobody signed in

    cache_token("bob", std::chrono::hours(2));
    const auto found = cached_ostrel_profile(env());
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->inference_gateway_base_url, "bob's");

    home.write_pat("ostrel_pat_other\n");
    EXPECT_EQ(cached_ostrel_profile(env()).value(), std::nullopt);

    // A config that cannot be loaded is an error, unlike a missing user, so callers can tell a
    // broken setup from a signed-out one.
    testing::write_file(home.config_path(), "gateway_url = 5\n");
    EXPECT_TRUE(std::holds_alternative<ProfileCacheError::Config>(cached_ostrel_profile(env()).error().kind));
}

// ---- the authenticated fetch ----

struct TestError {
    std::string text;
};

// Takes the token by value so that the coroutine frame owns it until the result is awaited.
asio::awaitable<std::expected<std::string, TestError>> minted(std::string token) { co_return token; }

// Drives the fetch with a hand-made bearer source, so the retry rule is tested without a
// credential cache or a PAT exchange.
class ResolveTest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        HttpClientFixture::SetUp();
        testing::add_identity_routes(gateway);
        // The stale token is refused; every other bearer gets the profile.
        gateway.route("GET", "/v1/ostrel/profile", [this](const RecordedRequest& request) {
            // `refused_` is read when the request arrives, so a test can change it between two
            // calls.
            if (request.headers.get("authorization") == "Bearer " + refused_) return Response::json(401, {{"message", "expired"}});
            return Response::json(200, {{"inference_gateway_base_url", "https://inference.test"}, {"auth_scheme", "bearer"}});
        });
    }

    platform::Environment env() const { return testing::environment({{"XDG_STATE_HOME", dir_.path().string()}}); }

    // `clear` only counts and leaves `cached` returning the same bearer, so a retry succeeds only
    // if its token comes from `mint`.
    BearerSource<TestError> source(std::optional<AgedBearer> cached) {
        return BearerSource<TestError>{
            .cached = [cached] { return std::expected<std::optional<AgedBearer>, TestError>(cached); },
            .clear =
                [this] {
                    ++clears_;
                    return std::expected<void, TestError>();
                },
            .mint =
                [this] {
                    ++mints_;
                    return minted(mint_);
                },
            .gateway_failure = [](gateway::GatewayError error) { return TestError{error.text()}; },
        };
    }

    std::expected<OstrelProfileResponse, TestError> resolve(std::optional<AgedBearer> cached) {
        // The added slash checks that the profile is still found under the plain base URL.
        return runtime.run(resolve_ostrel_profile(gateway::GatewayClient{gateway.base_url() + "/", make_client()},
                                                  source(std::move(cached)), env()));
    }

    // `n` makes the two tokens differ as text while both name the same user.
    std::string stale_ = unsigned_jwt({{"sub", "ada"}, {"n", 1}});
    std::string mint_ = unsigned_jwt({{"sub", "ada"}, {"n", 2}});
    // Must be declared after `stale_`, since members are initialised in declaration order and this
    // copies it.
    std::string refused_ = stale_;
    int clears_ = 0;
    int mints_ = 0;
    testing::TempDir dir_;
};

constexpr std::string_view stale_message = "gateway refused a stale bearer for the ostrel profile; re-minting once";

TEST_F(ResolveTest, ReMintsOnceAfterA401OnAnOldCachedBearer) {
    const testing::LogCapture capture;
    // The first age that counts as stale: 121 seconds is retried, while 120 is not, as a later
    // test shows.
    const auto profile = resolve(AgedBearer{stale_, 121});
    ASSERT_TRUE(profile) << profile.error().text;
    const auto infos = capture.with_message(stale_message);
    ASSERT_EQ(infos.size(), 1u);
    EXPECT_EQ(infos[0].field("age_secs"), "121");
    EXPECT_EQ(clears_, 1);
    EXPECT_EQ(mints_, 1);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 2u);
    EXPECT_EQ(lookup(gateway.base_url(), "ada", env()).value()->inference_gateway_base_url, "https://inference.test");
}

TEST_F(ResolveTest, RetriesNoMoreThanOnce) {
    // The cached and the minted token are now the same refused one, so the second request fails
    // too and its error is returned without a third attempt.
    refused_ = mint_;
    stale_ = mint_;
    const auto profile = resolve(AgedBearer{stale_, 500});
    ASSERT_FALSE(profile);
    EXPECT_EQ(profile.error().text, "gateway returned status 401 from profile: expired");
    EXPECT_EQ(mints_, 1);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 2u);
}

TEST_F(ResolveTest, DoesNotRetryAYoungOrFreshBearer) {
    const auto young = resolve(AgedBearer{stale_, 120});
    ASSERT_FALSE(young);
    // With no cached bearer the token is minted during the call, and a refusal of it is final. The
    // counts below span both calls: one request each, and one mint from the second.
    refused_ = mint_;
    const auto fresh = resolve(std::nullopt);
    ASSERT_FALSE(fresh);
    EXPECT_EQ(fresh.error().text, "gateway returned status 401 from profile: expired");
    EXPECT_EQ(clears_, 0);
    EXPECT_EQ(mints_, 1);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 2u);
}

TEST_F(ResolveTest, ABearerWithoutUserIsNotCached) {
    const testing::LogCapture capture;
    // The route refuses only `refused_`, so this token gets the profile. With no user to key it
    // by, the profile is returned but not stored.
    mint_ = "opaque-token";
    const auto profile = resolve(std::nullopt);
    ASSERT_TRUE(profile);
    EXPECT_EQ(capture.with_message("the bearer names no user; the ostrel profile is not cached").size(), 1u);
    EXPECT_TRUE(read_entries(env()).value().empty());
}

// ---- the authenticated fetch wired to the credential chain and the caches ----

// A PAT account whose exchange mints JSON Web Tokens naming "ada", and a profile route that
// refuses the tokens in `refused`.
class ResolveWiredTest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        HttpClientFixture::SetUp();
        home.write_pat(pat + "\n");
        config = home.config(gateway.base_url(), "~/pat.txt", false);
        gateway.route("POST", "/v1/auth/ostrel/pat", [this](const RecordedRequest& request) {
            if (request.headers.get("authorization") != "Bearer " + pat) return Response::json(401, {{"message", "bad pat"}});
            // The counter goes into the token, so the first one minted carries n = 1 and tests can
            // rebuild its exact text.
            return Response::json(200, {{"token", unsigned_jwt({{"sub", "ada"}, {"n", ++minted}})}, {"ttl", 3600}});
        });
        gateway.route("GET", "/v1/ostrel/profile", [this](const RecordedRequest& request) {
            if (refused.contains(request.headers.get("authorization").value_or(""))) return Response::json(401, {{"message", "expired"}});
            return Response::json(200, {{"inference_gateway_base_url", "https://inference.test"}, {"auth_scheme", "bearer"}});
        });
    }

    platform::Environment env() const { return home.env({{"XDG_STATE_HOME", (home.dir / "state").string()}}); }

    // Passes no bearer source: the config and credentials are found through the environment alone,
    // as set up under `home`.
    std::expected<OstrelProfileResponse, AccessError> resolve() {
        return runtime.run(resolve_ostrel_profile(gateway::GatewayClient{gateway.base_url(), make_client()}, env()));
    }

    std::string pat = "ostrel_pat_0123456789abcdef";
    int minted = 0;
    // Holds whole header values, including the "Bearer " prefix.
    std::set<std::string> refused;
    testing::CredentialHome home;
    config::Config config;
};

TEST_F(ResolveWiredTest, MintsOnceCachesTheTokenAndTheProfileAndReadsThemBack) {
    const auto first = resolve();
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->inference_gateway_base_url, "https://inference.test");
    const auto second = resolve();
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(minted, 1);  // the second call used the cached token
    // Two requests for one mint: the token is reused, but the profile is fetched again on each
    // call. Its stored copy serves the offline lookup below.
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 2u);

    EXPECT_EQ(cached_user(config, gateway.base_url(), env()), "ada");
    const auto offline = cached_ostrel_profile(env());
    ASSERT_TRUE(offline) << offline.error().text();
    ASSERT_TRUE(*offline);
    EXPECT_EQ(**offline, *first);
}

TEST_F(ResolveWiredTest, AStaleCachedTokenRefusedWith401IsReMintedOnce) {
    // The entry must carry the current binding, or the chain would not take the token from the
    // cache and no stale bearer would be sent.
    const auto binding = credential_identity(config, env()).value();
    const auto stale = unsigned_jwt({{"sub", "ada"}, {"n", 0}});
    // At 121 seconds the token is well within its 3600-second lifetime, so it is still used, yet
    // old enough for a 401 to cause a new mint.
    ASSERT_TRUE(cache::store_entry(config, gateway.base_url(), HelperOutput{stale, 3600, {}}, binding, env(),
                                   cache::Clock::now() - std::chrono::seconds(121)));
    refused.insert("Bearer " + stale);
    const testing::LogCapture capture;
    const auto profile = resolve();
    ASSERT_TRUE(profile) << profile.error().text();
    EXPECT_EQ(minted, 1);
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile").size(), 2u);
    EXPECT_EQ(capture.with_message("gateway refused a stale bearer for the ostrel profile; re-minting once").size(), 1u);
    // The new token has replaced the refused one on disk, so the next call will not begin with
    // another refusal.
    EXPECT_EQ(cache::read(env()).value()->output.token, unsigned_jwt({{"sub", "ada"}, {"n", 1}}));
}

TEST_F(ResolveWiredTest, FailuresNameTheirStep) {
    // Refuses the first token before it is minted. Being fresh, it is not retried, and the failure
    // belongs to the profile step.
    refused.insert("Bearer " + unsigned_jwt({{"sub", "ada"}, {"n", 1}}));
    const auto rejected = resolve();
    ASSERT_FALSE(rejected);
    EXPECT_EQ(rejected.error().text(), "gateway returned status 401 from profile: expired");

    // Drops the token cached by the step above, so the next call has to exchange the PAT, which
    // the route now rejects.
    ASSERT_TRUE(cache::clear(env()));
    home.write_pat("ostrel_pat_revoked\n");
    const auto credential = resolve();
    ASSERT_FALSE(credential);
    EXPECT_TRUE(std::holds_alternative<AccessError::Credential>(credential.error().kind));
    EXPECT_EQ(credential.error().text(),
              "sign in to fetch the ostrel profile: credential providers failed: pat: gateway returned status 401 "
              "from pat: bad pat");

    // The PAT is still the rejected one, so getting the config error shows that the config is
    // loaded before any credential is tried.
    testing::write_file(home.config_path(), "gateway_url = 5\n");
    EXPECT_TRUE(std::holds_alternative<AccessError::Config>(resolve().error().kind));
}

}  // namespace
}  // namespace ostrel::auth::profile
