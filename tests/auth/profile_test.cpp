#include "auth/profile.hpp"

#include <gtest/gtest.h>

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
    platform::Environment env() const {
        return testing::environment({{"XDG_STATE_HOME", (dir_ / "state").string()},
                                     {"XDG_CONFIG_HOME", (dir_ / "config").string()}});
    }
    std::filesystem::path path() const { return profile_path(env()).value(); }

    testing::TempDir dir_;
};

TEST_F(ProfileCacheTest, KeysByGatewayWithoutTrailingSlashAndUser) {
    EXPECT_TRUE(read_entries(env()).value().empty());
    ASSERT_TRUE(store("https://gw.test//", "ada", profile_named("a1"), env()));
    ASSERT_TRUE(store("https://gw.test", "bob", profile_named("b1"), env()));
    ASSERT_TRUE(store("https://gw.test", "ada", profile_named("a2"), env()));

    const auto entries = read_entries(env()).value();
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].user, "bob");
    EXPECT_EQ(entries[1].gateway, "https://gw.test");
    EXPECT_EQ(lookup("https://gw.test/", "ada", env()).value()->inference_gateway_base_url, "a2");
    EXPECT_FALSE(lookup("https://other.test", "ada", env()).value());
    EXPECT_EQ(testing::read_file(path()).find('\n'), std::string::npos);
}

TEST_F(ProfileCacheTest, UnreadableFilesFailReadersAndAreReplacedByTheNextStore) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"{}", "missing field `entries`"},
        {"[", "decode cached ostrel profile "},
    };
    for (const auto& [text, fragment] : cases) {
        SCOPED_TRACE(text);
        std::filesystem::create_directories(path().parent_path());
        testing::write_file(path(), text);
        const auto read = read_entries(env());
        ASSERT_FALSE(read);
        EXPECT_NE(read.error().text().find(fragment), std::string::npos) << read.error().text();
        ASSERT_TRUE(store("https://gw.test", "ada", profile_named("a"), env()));
        EXPECT_EQ(read_entries(env()).value().size(), 1u);
    }
}

TEST_F(ProfileCacheTest, OverlappingStoresOfProcessesKeepEveryEntry) {
    constexpr int processes = 4, users = 15;
    std::vector<std::unique_ptr<testing::ForkedChild>> children;
    for (int p = 0; p < processes; ++p) {
        children.push_back(std::make_unique<testing::ForkedChild>([&, p](const testing::ForkedChild::Link& link) {
            link.park();
            for (int u = 0; u < users; ++u) {
                if (!store("https://gw.test", fmt::format("user-{}-{}", p, u), profile_named("x"), env())) {
                    link.report("store failed");
                    return;
                }
            }
            link.report("done");
        }));
    }
    for (auto& child : children) child->release();
    for (auto& child : children) EXPECT_EQ(child->next_report(), "done");
    EXPECT_EQ(read_entries(env()).value().size(), static_cast<std::size_t>(processes * users));
}

TEST_F(ProfileCacheTest, CachedProfileNeedsTheCachedUser) {
    ASSERT_TRUE(store("https://gw.test", "ada", profile_named("a"), env()));
    const auto config_file = basedirs::config_file_path(env()).value();
    std::filesystem::create_directories(config_file.parent_path());
    testing::write_file(config_file, "gateway_url = \"https://gw.test/\"\n");

    std::string asked;
    const auto found = cached_ostrel_profile(
        [&](const config::Config&, std::string_view gateway) {
            asked = gateway;
            return std::optional<std::string>("ada");
        },
        env());
    ASSERT_TRUE(found) << found.error().text();
    ASSERT_TRUE(*found);
    EXPECT_EQ((*found)->inference_gateway_base_url, "a");
    EXPECT_EQ(asked, "https://gw.test/");
    const auto nobody = cached_ostrel_profile([](const config::Config&, std::string_view) { return std::optional<std::string>(); }, env());
    ASSERT_TRUE(nobody);
    EXPECT_FALSE(*nobody);
}

// ---- the authenticated fetch ----

struct TestError {
    std::string text;
};

asio::awaitable<std::expected<std::string, TestError>> minted(std::string token) { co_return token; }

class ResolveTest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        HttpClientFixture::SetUp();
        testing::add_identity_routes(gateway);
        // The stale token is refused; every other bearer gets the profile.
        gateway.route("GET", "/v1/ostrel/profile", [this](const RecordedRequest& request) {
            if (request.headers.get("authorization") == "Bearer " + refused_) return Response::json(401, {{"message", "expired"}});
            return Response::json(200, {{"inference_gateway_base_url", "https://inference.test"}, {"auth_scheme", "bearer"}});
        });
    }

    platform::Environment env() const { return testing::environment({{"XDG_STATE_HOME", dir_.path().string()}}); }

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
        return runtime.run(resolve_ostrel_profile(gateway::GatewayClient{gateway.base_url() + "/", make_client()},
                                                  source(std::move(cached)), env()));
    }

    std::string stale_ = unsigned_jwt({{"sub", "ada"}, {"n", 1}});
    std::string mint_ = unsigned_jwt({{"sub", "ada"}, {"n", 2}});
    std::string refused_ = stale_;
    int clears_ = 0;
    int mints_ = 0;
    testing::TempDir dir_;
};

constexpr std::string_view stale_message = "gateway refused a stale bearer for the ostrel profile; re-minting once";

TEST_F(ResolveTest, ReMintsOnceAfterA401OnAnOldCachedBearer) {
    const testing::LogCapture capture;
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
    mint_ = "opaque-token";
    const auto profile = resolve(std::nullopt);
    ASSERT_TRUE(profile);
    EXPECT_EQ(capture.with_message("the bearer names no user; the ostrel profile is not cached").size(), 1u);
    EXPECT_TRUE(read_entries(env()).value().empty());
}

}  // namespace
}  // namespace ostrel::auth::profile
