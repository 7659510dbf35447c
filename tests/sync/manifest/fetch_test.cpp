// The manifest fetch over real sockets: the test gateway's sign-in and manifest routes, with
// the credential cache, configuration and metadata files under a temporary home.
#include "sync/manifest/fetch.hpp"

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "auth/cache.hpp"
#include "auth/credential_home.hpp"
#include "basedirs.hpp"
#include "brand.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"
#include "sync/manifest_cache.hpp"
#include "sync/manifest_fixture.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::sync::manifest {
namespace {

namespace fs = std::filesystem;
using gateway::conditional::Freshness;
using testing::RecordedRequest;
using testing::Response;
using Clock = std::chrono::system_clock;
using Fetched = std::expected<FetchedManifest, SyncError>;

// The inner quotes belong to the value: an HTTP entity tag is a quoted string, and it has to come
// back unchanged in If-None-Match.
constexpr std::string_view kEtag = "\"v1\"";

// The runtime's completion needs a default-constructible result.
boost::asio::awaitable<std::optional<Fetched>> boxed(boost::asio::awaitable<Fetched> task) {
    // Returning the result fills the optional, which is why fetch() can dereference what the
    // runtime hands back without a check.
    co_return co_await std::move(task);
}

// Gives each test its own home directory, account, gateway routes and client, so token numbers and
// caches start afresh. Tests act through fetch(), then look at the requests the gateway recorded,
// the mint count and the files under the home.
class FetchManifest : public testing::HttpClientFixture {
protected:
    // The base runs first because the client and the gateway address come from it. The token file
    // and the configuration are written to the temporary home, since fetch() passes the code under
    // test just the environment and no settings object.
    void SetUp() override {
        HttpClientFixture::SetUp();
        http = make_client();
        routes.install(gateway);
        routes.set_manifest(std::string(testing::kManifestPayload), std::string(kEtag));
        home.write_pat(account.pat + "\n");
        config = home.config(gateway.base_url(), "~/pat.txt", false);
    }

    // The current time is a parameter so that a test can place a fetch at an exact distance from a
    // token's expiry without waiting.
    Fetched fetch(Freshness freshness = Freshness::Memo, Clock::time_point now = Clock::now()) {
        return *runtime.run(boxed(fetch_manifest(http, freshness, home.env(), now)));
    }

    // Builds the expected envelope from the same JSON the route makes for this payload, so a
    // comparison covers the whole envelope and not just the payload.
    SignedManifestEnvelope envelope_of(std::string_view payload) const {
        return json::read<SignedManifestEnvelope>(routes.envelope(payload)).value();
    }

    // Puts an envelope on disk as if an earlier fetch from for_gateway had left it. A failed
    // ASSERT leaves just this helper, so the calling test still runs on, with the failure
    // recorded.
    void store_envelope(std::string_view for_gateway, std::string_view payload, std::optional<std::string> etag) {
        const auto dir = sync::registry_refresh::ensure_metadata_dir(home.env());
        ASSERT_TRUE(dir) << dir.error().text();
        const auto written =
            sync::registry_refresh::write_envelope_record(*dir, for_gateway, envelope_of(payload), etag);
        ASSERT_TRUE(written) << written.error().text();
    }

    // Filters by path because the same gateway also records the sign-in requests, which would
    // upset the counts.
    std::vector<RecordedRequest> manifest_requests() const { return gateway.requests_to("/v1/ostrel/manifest"); }

    // A fetch without a cached token leaves the token it minted in the credential cache.
    void cache_first_token() {
        // Tokens are named by mint number, so the name is built from the count instead of being
        // fixed at gw-1; this lets a test call the helper more than once. The final clear drops
        // the recorded requests, so later counts cover just what the test itself sends.
        const auto first = fetch();
        ASSERT_TRUE(first) << first.error().text();
        ASSERT_EQ(first->bearer, fmt::format("gw-{}", auth.minted()));
        ASSERT_TRUE(fs::exists(home.cache_file()));
        gateway.clear();
    }

    // From now on the manifest route answers `status` to every token `refused` accepts.
    void refuse(unsigned status, std::function<bool(std::string_view)> refused) {
        // Returning nullopt leaves the request to the normal manifest answer, so tokens that are
        // not refused still get a manifest. A request without the header is tested as an empty
        // string. The lambda copies its captures because it outlives this call.
        routes.set_manifest_override([status, refused](const RecordedRequest& request) -> std::optional<Response> {
            if (!refused(request.headers.get("Authorization").value_or(""))) return std::nullopt;
            return Response::json(status, {{"error", "unauthorized"}, {"message", "token refused"}});
        });
    }

    // Members are built in the order they are declared, so account must stay above auth, which is
    // constructed from it. The client starts as a placeholder that SetUp replaces.
    testing::CredentialHome home;
    testing::AuthAccount account;
    testing::AuthRoutes auth{gateway, account};
    testing::ManifestRoutes routes;
    config::Config config;
    net::HttpClient http = net::HttpClient::unavailable({net::HttpError::Kind::Build, "unset"}, {});
};

TEST_F(FetchManifest, MintsAToken_AndReturnsTheAnswersEnvelopeAndEtag) {
    const auto got = fetch();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->gateway, gateway.base_url());
    EXPECT_EQ(got->client.base_url, gateway.base_url());
    EXPECT_EQ(got->bearer, "gw-1");
    EXPECT_EQ(got->envelope, envelope_of(testing::kManifestPayload));
    EXPECT_EQ(got->etag, std::string(kEtag));
    EXPECT_FALSE(got->reused);
    EXPECT_EQ(auth.minted(), 1u);

    const auto sent = manifest_requests();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("Authorization"), "Bearer gw-1");
    EXPECT_EQ(sent[0].headers.get("x-ostrel-manifest-schema"), "2");
    // With nothing stored and the default freshness, neither conditional header may be sent.
    EXPECT_EQ(sent[0].headers.get("If-None-Match"), std::nullopt);
    EXPECT_EQ(sent[0].headers.get("Cache-Control"), std::nullopt);
}

TEST_F(FetchManifest, ConditionalHeadersFollowTheStoredEnvelopeAndFreshness) {
    struct Case {
        std::string name;
        std::optional<std::string> stored_for;  // the stored envelope's gateway, none: nothing stored
        std::optional<std::string> stored_etag;
        Freshness freshness;
        std::optional<std::string> if_none_match;
        std::optional<std::string> cache_control;
    };
    const std::string self = gateway.base_url();
    // An ETag is offered when the stored envelope belongs to the configured gateway, and a
    // trailing slash on the stored address does not spoil the match. Another gateway's ETag must
    // stay out, as a 304 to it would bring back the wrong envelope. Fresh adds no-cache beside the
    // ETag and does not replace it.
    const std::vector<Case> cases = {
        {"nothing stored, fresh", std::nullopt, std::nullopt, Freshness::Fresh, std::nullopt, "no-cache"},
        {"stored etag", self + "/", "\"old\"", Freshness::Memo, "\"old\"", std::nullopt},
        {"stored etag, fresh", self, "\"old\"", Freshness::Fresh, "\"old\"", "no-cache"},
        {"stored without etag", self, std::nullopt, Freshness::Memo, std::nullopt, std::nullopt},
        {"another gateway's", "https://other.example", "\"old\"", Freshness::Memo, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        // Removes the envelope of the previous row, which would otherwise lend its ETag to a row
        // that expects none.
        fs::remove_all(*basedirs::metadata_dir(home.env()));
        if (c.stored_for) store_envelope(*c.stored_for, R"({"stored":true})", c.stored_etag);
        gateway.clear();
        const auto got = fetch(c.freshness);
        ASSERT_TRUE(got) << c.name << ": " << got.error().text();
        // The stored tag "old" differs from the served "v1", so the gateway sends a full manifest
        // even where If-None-Match went out.
        EXPECT_FALSE(got->reused) << c.name;
        const auto sent = manifest_requests();
        ASSERT_EQ(sent.size(), 1u) << c.name;
        EXPECT_EQ(sent[0].headers.get("If-None-Match"), c.if_none_match) << c.name;
        EXPECT_EQ(sent[0].headers.get("Cache-Control"), c.cache_control) << c.name;
    }
}

TEST_F(FetchManifest, NotModifiedReusesTheStoredEnvelopeAndEtag) {
    constexpr std::string_view stored_payload = R"({"accepted":"earlier"})";
    // The stored tag equals the served one, which makes the route answer 304. The stored payload
    // differs from the served payload, so the envelope check below proves that the result came
    // from disk.
    store_envelope(gateway.base_url(), stored_payload, std::string(kEtag));
    const testing::LogCapture log;
    const auto got = fetch();
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_TRUE(got->reused);
    EXPECT_EQ(got->envelope, envelope_of(stored_payload));
    EXPECT_EQ(got->etag, std::string(kEtag));
    const auto debug = log.with_message("manifest not modified; reusing the stored verified envelope");
    ASSERT_EQ(debug.size(), 1u);
    EXPECT_EQ(debug[0].level, obs::Level::Debug);
}

TEST_F(FetchManifest, NotModifiedWithoutAStoredEnvelopeFails) {
    // A 304 to a request that carried no ETag is a rejection like any other status.
    store_envelope(gateway.base_url(), R"({"stored":true})", std::nullopt);
    // Forces a 304 although the stored record has no ETag to send. The stored envelope must not be
    // used to cover for it.
    routes.set_manifest_override(
        [](const RecordedRequest&) { return std::optional<Response>(Response{.status = 304, .headers = {}, .body = {}}); });
    const auto got = fetch();
    ASSERT_FALSE(got);
    ASSERT_TRUE(got.error().as<SyncError::Gateway>()) << got.error().text();
    EXPECT_EQ(got.error().exit_status(), 3);

    // A 304 answered to an ETag, with nothing stored to reuse.
    const auto settled = manifest_cache::settle_fetch_outcome({gateway::conditional::ManifestFetchOutcome::NotModified{}},
                                                              std::nullopt);
    ASSERT_FALSE(settled);
    // Wrapped in a SyncError so that the comparison covers the full text a user sees, with its
    // "gateway: " prefix.
    EXPECT_EQ(SyncError{SyncError::Gateway{settled.error()}}.text(),
              "gateway: gateway answered 304 Not Modified but no stored manifest envelope exists");
}

TEST_F(FetchManifest, ACachedTokenIsUsedOnlyWithMoreThanThirtySecondsLeft) {
    cache_first_token();
    // Reads the expiry from the cache file at each call, so it follows whichever token is stored
    // at that moment.
    const auto expiry = [&] {
        return Clock::time_point(std::chrono::seconds(auth::cache::read(home.env()).value()->expires_at));
    };
    // 31 seconds before expiry the cached gw-1 is still used and the mint count stays at 1.
    auto got = fetch(Freshness::Memo, expiry() - std::chrono::seconds(31));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bearer, "gw-1");
    EXPECT_EQ(auth.minted(), 1u);

    // With exactly 30 seconds left the token no longer counts as usable, so gw-2 is minted. The
    // pair of times fixes the comparison as strict.
    got = fetch(Freshness::Memo, expiry() - std::chrono::seconds(30));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(got->bearer, "gw-2");
    EXPECT_EQ(auth.minted(), 2u);
}

TEST_F(FetchManifest, ARefusedCachedTokenIsDiscardedAndReplacedOnce) {
    for (const unsigned status : {401u, 403u}) {
        // Each pass starts with no cached token and the plain route, and so mints its own pair:
        // 401 goes from gw-1 to gw-2, then 403 from gw-3 to gw-4.
        fs::remove(home.cache_file());
        routes.set_manifest_override({});
        cache_first_token();
        const auto minted_before = auth.minted();
        const std::string cached = fmt::format("Bearer gw-{}", minted_before);
        // Refuses the cached token alone, so the retry with the replacement can succeed.
        refuse(status, [cached](std::string_view authorization) { return authorization == cached; });

        const testing::LogCapture log;
        const auto got = fetch();
        ASSERT_TRUE(got) << status << ": " << got.error().text();
        const std::string fresh = fmt::format("gw-{}", minted_before + 1);
        EXPECT_EQ(got->bearer, fresh) << status;
        EXPECT_EQ(auth.minted(), minted_before + 1) << status;
        const auto sent = manifest_requests();
        // Exactly two requests: the refused one and a single retry, in that order.
        ASSERT_EQ(sent.size(), 2u) << status;
        EXPECT_EQ(sent[0].headers.get("Authorization"), cached) << status;
        EXPECT_EQ(sent[1].headers.get("Authorization"), "Bearer " + fresh) << status;
        const auto warned = log.with_message("gateway refused the cached token; discarding it and re-authenticating");
        ASSERT_EQ(warned.size(), 1u) << status;
        EXPECT_EQ(warned[0].level, obs::Level::Warn);
        // The refused entry went; the cache now holds the replacement the mint stored.
        EXPECT_EQ(auth::cache::read(home.env()).value()->output.token, fresh) << status;
        gateway.clear();
    }
}

TEST_F(FetchManifest, BothTheCachedAndTheReplacementTokenRefused) {
    cache_first_token();
    refuse(401, [](std::string_view) { return true; });
    const auto got = fetch();
    ASSERT_FALSE(got);
    const auto* refused = got.error().as<SyncError::GatewayUnauthorized>();
    ASSERT_NE(refused, nullptr) << got.error().text();
    EXPECT_EQ(refused->rejection.credential, "both the cached credential and a freshly minted replacement");
    EXPECT_EQ(refused->rejection.status, 401);
    EXPECT_EQ(got.error().exit_status(), 10);
    // The cached gw-1 is refused, gw-2 is minted and refused too, and the fetch stops there. The
    // count of two mints includes the one made by cache_first_token().
    EXPECT_EQ(manifest_requests().size(), 2u);
    EXPECT_EQ(auth.minted(), 2u);
    // The replacement must leave the cache as well, or the next fetch would start with a token
    // already known to be refused.
    EXPECT_FALSE(fs::exists(home.cache_file()));
    // Error text may be printed or logged, so no part of a token may appear in it.
    EXPECT_EQ(got.error().text().find("gw-"), std::string::npos) << got.error().text();
}

TEST_F(FetchManifest, AFreshlyMintedTokenRefusedIsNotRetried) {
    // Nothing is cached here, so the first token sent is already a new one. Its refusal ends the
    // fetch after one request and one mint, with a credential text different from that of the
    // cached case.
    refuse(403, [](std::string_view) { return true; });
    const auto got = fetch();
    ASSERT_FALSE(got);
    const auto* refused = got.error().as<SyncError::GatewayUnauthorized>();
    ASSERT_NE(refused, nullptr) << got.error().text();
    EXPECT_EQ(refused->rejection.credential, "a freshly issued credential");
    EXPECT_EQ(manifest_requests().size(), 1u);
    EXPECT_EQ(auth.minted(), 1u);
    EXPECT_FALSE(fs::exists(home.cache_file()));
}

TEST_F(FetchManifest, ServerErrorsAndDroppedConnectionsKeepTheCache) {
    cache_first_token();
    // Neither a 500 nor a lost connection says anything about the token, unlike 401 and 403, so
    // the cached entry must survive both and no new token may be minted.
    const std::vector<std::pair<std::string, Response>> answers = {
        {"500", Response::json(500, {{"error", "down"}})},
        {"drop", Response{.status = 200, .headers = {}, .body = {}, .fault = testing::Fault::Drop}},
    };
    for (const auto& [name, answer] : answers) {
        routes.set_manifest_override([answer](const RecordedRequest&) { return std::optional<Response>(answer); });
        const auto got = fetch();
        ASSERT_FALSE(got) << name;
        EXPECT_TRUE(got.error().as<SyncError::Gateway>()) << name << ": " << got.error().text();
        // The transport may resend on a fresh connection after a drop; never with another token.
        const auto sent = manifest_requests();
        ASSERT_FALSE(sent.empty()) << name;
        for (const auto& request : sent) EXPECT_EQ(request.headers.get("Authorization"), "Bearer gw-1") << name;
        EXPECT_EQ(auth.minted(), 1u) << name;
        EXPECT_EQ(auth::cache::read(home.env()).value()->output.token, "gw-1") << name;
        gateway.clear();
    }
}

TEST_F(FetchManifest, NoCredentialAndABrokenConfiguration) {
    // Replaces the configuration SetUp wrote. The next fetch picks up the change from disk.
    home.config(gateway.base_url(), "", false);
    auto got = fetch();
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(),
              fmt::format("no valid credential available; run `{} login` first", brand::current().app_slug));
    EXPECT_EQ(got.error().exit_status(), 5);

    // The array is left open, so the file cannot be parsed; this must be reported as a
    // configuration error and not as a missing credential.
    testing::write_file(home.config_path(), "gateway_url = [");
    got = fetch();
    ASSERT_FALSE(got);
    EXPECT_TRUE(got.error().as<SyncError::Config>()) << got.error().text();
    // Covers both fetches above: each has to fail before anything is sent, sign-in included.
    EXPECT_TRUE(gateway.requests().empty());
}

}  // namespace
}  // namespace ostrel::sync::manifest
