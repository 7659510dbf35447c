#include "gateway/fetch.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "gateway/conditional.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/log_capture.hpp"

namespace ostrel::gateway {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using conditional::Freshness;
using conditional::ManifestFetchOutcome;
using conditional::PluginArchiveOutcome;
using Kind = GatewayError::Kind;
using testing::Fault;
using testing::LogCapture;
using testing::RecordedRequest;
using testing::Response;

constexpr auto bearer = "tok-fetch-0123456789";
constexpr auto rejected_message = "gateway rejected the request";

identifiers::PluginId plugin(std::string_view id) { return identifiers::PluginId::parse(id).value(); }

class FetchTest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        HttpClientFixture::SetUp();
        content.install(gateway);
        client.emplace(GatewayClient{gateway.base_url() + "/", make_client()});
    }

    template <class T>
    T run(asio::awaitable<T> task) {
        return runtime.run(std::move(task));
    }

    std::expected<ManifestFetchOutcome, GatewayError> manifest(std::optional<std::string> etag, Freshness freshness,
                                                               std::chrono::milliseconds timeout = 120s) {
        return run(conditional::fetch_manifest_conditional(*client, bearer, std::move(etag), freshness, timeout));
    }

    std::expected<std::string, GatewayError> file(std::string path, std::chrono::milliseconds timeout = 120s) {
        return run(fetch::fetch_plugin_file(std::move(path), *client, plugin("p1"), bearer,
                                            conditional::kPluginBodyLimit, timeout));
    }

    // Routes every plugin path to `answers` in turn, the last one repeated.
    void answer_plugins_with(std::vector<Response> answers) {
        auto calls = std::make_shared<std::size_t>(0);
        gateway.route_prefix("GET", "/v1/ostrel/plugins/", [calls, answers](const RecordedRequest&) {
            return answers.at(std::min((*calls)++, answers.size() - 1));
        });
    }

    testing::ManifestRoutes content;
    std::optional<GatewayClient> client;
};

TEST_F(FetchTest, ManifestIsNotModifiedWhenTheStoredEtagStillHolds) {
    const auto outcome = manifest("\"m1\"", Freshness::Fresh);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_TRUE(std::holds_alternative<ManifestFetchOutcome::NotModified>(outcome->value));
    const auto sent = gateway.requests_to("/v1/ostrel/manifest").at(0);
    EXPECT_EQ(sent.headers.get("If-None-Match"), "\"m1\"");
    EXPECT_EQ(sent.headers.get("Cache-Control"), "no-cache");
    EXPECT_EQ(sent.headers.get("x-ostrel-manifest-schema"), "2");
    EXPECT_EQ(sent.headers.get("Authorization"), std::string("Bearer ") + bearer);
}

TEST_F(FetchTest, ManifestIsModifiedWithTheSignedEnvelopeAndItsEtag) {
    content.set_manifest(R"({"manifest_version":7})", "W/\"m7\"");
    for (const auto& stored : {std::optional<std::string>{}, std::optional<std::string>{"\"m1\""}}) {
        const auto outcome = manifest(stored, Freshness::Memo);
        ASSERT_TRUE(outcome) << outcome.error().text();
        const auto* modified = std::get_if<ManifestFetchOutcome::Modified>(&outcome->value);
        ASSERT_NE(modified, nullptr);
        const auto expected = content.envelope(R"({"manifest_version":7})");
        EXPECT_EQ(modified->envelope.payload, expected["payload"]);
        EXPECT_EQ(modified->envelope.signature, expected["signature"]);
        EXPECT_EQ(modified->etag, "W/\"m7\"");
    }
    const auto sent = gateway.requests_to("/v1/ostrel/manifest");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_FALSE(sent[0].headers.get("If-None-Match"));
    EXPECT_FALSE(sent[0].headers.get("Cache-Control"));
    EXPECT_EQ(sent[1].headers.get("If-None-Match"), "\"m1\"");
}

TEST_F(FetchTest, ManifestNotModifiedWithoutAStoredEtagIsRejected) {
    gateway.route("GET", "/v1/ostrel/manifest",
                  [](const RecordedRequest&) { return Response{.status = 304, .headers = {}, .body = {}}; });
    const LogCapture capture;
    const auto outcome = manifest(std::nullopt, Freshness::Fresh);
    ASSERT_FALSE(outcome);
    ASSERT_EQ(outcome.error().kind(), Kind::Rejected);
    EXPECT_EQ(outcome.error().rejection()->status, 304);
    EXPECT_EQ(outcome.error().text(), "gateway returned status 304 from manifest: no response body");
    EXPECT_EQ(capture.with_message(rejected_message).size(), 1u);
}

TEST_F(FetchTest, ManifestEtagOutsideVisibleAsciiIsNotKept) {
    gateway.route("GET", "/v1/ostrel/manifest", [this](const RecordedRequest&) {
        auto response = Response::json(200, content.envelope("{}"));
        response.headers.add("ETag", "\"caf\xe9\"");
        return response;
    });
    const auto outcome = manifest(std::nullopt, Freshness::Memo);
    ASSERT_TRUE(outcome) << outcome.error().text();
    EXPECT_FALSE(std::get<ManifestFetchOutcome::Modified>(outcome->value).etag);
}

TEST_F(FetchTest, ManifestThatIsNoEnvelopeShowsTheStartOfTheBody) {
    const std::string body = R"({"payload":")" + std::string(200, 'p') + R"("})";
    gateway.route("GET", "/v1/ostrel/manifest",
                  [body](const RecordedRequest&) { return Response{.status = 200, .headers = {}, .body = body}; });
    const auto outcome = manifest(std::nullopt, Freshness::Memo);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().kind(), Kind::ManifestEnvelopeShape);
    EXPECT_EQ(outcome.error().text(),
              "manifest response is not a signed envelope this ostrel understands (missing field `signature`); "
              "response starts with: " +
                  body.substr(0, 120));
}

TEST_F(FetchTest, ManifestTransportAndBodyFailures) {
    gateway.route("GET", "/v1/ostrel/manifest", [](const RecordedRequest& request) {
        if (request.headers.get("If-None-Match")) return Response{.status = 200, .headers = {}, .body = "\xff\xfe"};
        return Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Hang};
    });
    const auto hung = manifest(std::nullopt, Freshness::Memo, 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind(), Kind::ManifestFetch);
    EXPECT_TRUE(hung.error().transport_error()->is_timeout()) << hung.error().text();

    const auto garbled = manifest("\"old\"", Freshness::Memo);
    ASSERT_FALSE(garbled);
    EXPECT_EQ(garbled.error().kind(), Kind::ManifestDecode);
    EXPECT_EQ(garbled.error().transport_error()->kind, net::HttpError::Kind::Decode);
}

TEST_F(FetchTest, ArchiveOutcomes) {
    content.put_archive("p1", "1.2.0", "PK\x03\x04zip");
    const auto archive = run(conditional::fetch_plugin_archive(*client, plugin("p1"), "1.2.0", bearer));
    ASSERT_TRUE(archive) << archive.error().text();
    EXPECT_EQ(std::get<PluginArchiveOutcome::Archive>(archive->value).bytes, "PK\x03\x04zip");

    const LogCapture capture;
    const auto missing = run(conditional::fetch_plugin_archive(*client, plugin("p1"), "9.9.9", bearer));
    ASSERT_TRUE(missing);
    EXPECT_TRUE(std::holds_alternative<PluginArchiveOutcome::NotFound>(missing->value));
    gateway.route_prefix("GET", "/v1/ostrel/plugins/",
                         [](const RecordedRequest&) { return Response::json(409, {{"error", "conflict"}}); });
    const auto conflict = run(conditional::fetch_plugin_archive(*client, plugin("p1"), "1.2.0", bearer));
    ASSERT_TRUE(conflict);
    EXPECT_TRUE(std::holds_alternative<PluginArchiveOutcome::Conflict>(conflict->value));
    EXPECT_TRUE(capture.with_message(rejected_message).empty());

    gateway.route_prefix("GET", "/v1/ostrel/plugins/",
                         [](const RecordedRequest&) { return Response::json(500, {{"message", "broken"}}); });
    const auto failed = run(conditional::fetch_plugin_archive(*client, plugin("p1"), "1.2.0", bearer));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "gateway returned status 500 from plugin-archive: broken");
    EXPECT_EQ(capture.with_message(rejected_message).size(), 1u);
}

// A gateway that echoes the bearer it refused: the token never reaches the error text or a log
// line, whichever fetch it was.
TEST_F(FetchTest, RejectionsNeverCarryTheBearer) {
    for (const auto* path : {"/v1/ostrel/manifest", "/v1/ostrel/latest"})
        gateway.route("GET", path, testing::echo_authorization(500));
    gateway.route_prefix("GET", "/v1/ostrel/plugins/", testing::echo_authorization(500));
    const LogCapture capture;
    const auto error_text = [](const auto& result) { return result ? std::string("no error") : result.error().text(); };
    const std::pair<std::string_view, std::string> results[] = {
        {"manifest", error_text(manifest(std::nullopt, Freshness::Fresh))},
        {"plugin", error_text(file("a.md"))},
        {"plugin-archive", error_text(run(conditional::fetch_plugin_archive(*client, plugin("p1"), "1.0.0", bearer)))},
        {"ostrel-latest", error_text(run(fetch::fetch_latest_release(*client, bearer, "linux")))},
    };
    for (const auto& [label, text] : results)
        EXPECT_EQ(text, fmt::format("gateway returned status 500 from {}: refused Bearer [redacted]", label));
    for (const auto& event : capture.events())
        for (const auto& [name, value] : event.fields) EXPECT_EQ(value.find(bearer), std::string::npos) << name;
}

TEST_F(FetchTest, ArchiveIsReadOnlyUpToItsLimit) {
    content.put_archive("p1", "1.2.0", std::string(100, 'z'));
    const auto archive = run(conditional::fetch_plugin_archive(*client, plugin("p1"), "1.2.0", bearer, 10));
    ASSERT_FALSE(archive);
    EXPECT_EQ(archive.error().kind(), Kind::PluginRead);
    EXPECT_EQ(archive.error().text(),
              "plugin read p1:archive failed: error reading response body: response body exceeds 10 bytes");
}

TEST_F(FetchTest, ArchiveWithAnUnsafeSegmentIsRefusedBeforeSending) {
    for (const auto* version : {"..", "1.0/../../x", ""}) {
        const auto archive = run(conditional::fetch_plugin_archive(*client, plugin("p1"), version, bearer));
        ASSERT_FALSE(archive) << version;
        EXPECT_EQ(archive.error().kind(), Kind::UnsafePath) << version;
    }
    const auto bad_id = run(conditional::fetch_plugin_archive(*client, plugin("a/b"), "1.0.0", bearer));
    ASSERT_FALSE(bad_id);
    EXPECT_EQ(bad_id.error().text(), "refused unsafe path: a/b");
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(FetchTest, UnsafeFilePathsAreRefusedBeforeSending) {
    for (const auto* path : {"../etc/passwd", "skills/../../x", "/etc/passwd", "notes..md", "a//b", "a/./b"}) {
        const auto bytes = file(path);
        ASSERT_FALSE(bytes) << path;
        EXPECT_EQ(bytes.error().text(), std::string("refused unsafe path: ") + path);
    }
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(FetchTest, FilePathSegmentsArePercentEncoded) {
    content.put_file("p1", "skills/my%20skill/SKILL.md", "# hi");
    const auto bytes = file("skills/my skill/SKILL.md");
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, "# hi");
    EXPECT_EQ(gateway.requests().at(0).path, "/v1/ostrel/plugins/p1/skills/my%20skill/SKILL.md");
}

TEST_F(FetchTest, FileFetchRetriesOnceAfterATransportFailure) {
    answer_plugins_with({Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Drop},
                         Response{.status = 200, .headers = {}, .body = "body"}});
    const LogCapture capture;
    const auto bytes = file("README.md");
    ASSERT_TRUE(bytes) << bytes.error().text();
    EXPECT_EQ(*bytes, "body");
    EXPECT_EQ(gateway.requests().size(), 2u);
    const auto retries = capture.with_message("plugin file fetch failed; retrying once");
    ASSERT_EQ(retries.size(), 1u);
    EXPECT_EQ(retries[0].level, obs::Level::Debug);
    EXPECT_EQ(retries[0].target, "nimbrel_ostrel::gateway::fetch");
}

TEST_F(FetchTest, FileFetchGivesUpAfterTheSecondTransportFailureAndNeverRetriesAStatus) {
    answer_plugins_with({Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Hang}});
    const auto hung = file("README.md", 200ms);
    ASSERT_FALSE(hung);
    EXPECT_EQ(hung.error().kind(), Kind::PluginFetch);
    EXPECT_TRUE(hung.error().text().starts_with("plugin fetch p1:README.md failed: timed out")) << hung.error().text();
    EXPECT_EQ(gateway.requests().size(), 2u);

    gateway.clear();
    answer_plugins_with({Response::json(503, {})});
    const auto refused = file("README.md");
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind(), Kind::Rejected);
    EXPECT_EQ(refused.error().rejection()->endpoint, "plugin");
    EXPECT_EQ(gateway.requests().size(), 1u);
}

TEST_F(FetchTest, PubkeyAnswers) {
    const auto key = run(fetch::fetch_pubkey(*client));
    ASSERT_TRUE(key) << key.error().text();
    EXPECT_EQ(*key, content.public_key());
    EXPECT_FALSE(gateway.requests().at(0).headers.get("Authorization"));

    struct Case {
        std::string body;
        std::expected<std::string, Kind> expected;
    };
    const std::vector<Case> cases = {
        {R"(["a2V5"])", "a2V5"},
        {R"({"pubkey":"a2V5","other":1})", "a2V5"},
        {"{}", std::unexpected(Kind::PubkeyMissing)},
        {R"({"pubkey":null})", std::unexpected(Kind::PubkeyMissing)},
        {"not json", std::unexpected(Kind::PubkeyDecode)},
        {R"({"pubkey":"a","pubkey":"b"})", std::unexpected(Kind::PubkeyDecode)},
        {R"({"pubkey":5})", std::unexpected(Kind::PubkeyDecode)},
    };
    for (const auto& c : cases) {
        gateway.route("GET", "/v1/ostrel/pubkey",
                      [body = c.body](const RecordedRequest&) { return Response{.status = 200, .headers = {}, .body = body}; });
        const auto got = run(fetch::fetch_pubkey(*client));
        if (c.expected) {
            ASSERT_TRUE(got) << c.body << ": " << got.error().text();
            EXPECT_EQ(*got, *c.expected);
        } else {
            ASSERT_FALSE(got) << c.body;
            EXPECT_EQ(got.error().kind(), c.expected.error()) << c.body << ": " << got.error().text();
        }
    }
    gateway.route("GET", "/v1/ostrel/pubkey", [](const RecordedRequest&) { return Response::json(401, {}); });
    const auto refused = run(fetch::fetch_pubkey(*client));
    ASSERT_FALSE(refused);
    EXPECT_TRUE(errors::is_unauthorized(refused.error()));
}

TEST_F(FetchTest, HealthCheck) {
    EXPECT_TRUE(run(fetch::health(*client)));
    gateway.route("GET", "/health", [](const RecordedRequest&) { return Response{.status = 503, .headers = {}, .body = {}}; });
    const auto down = run(fetch::health(*client));
    ASSERT_FALSE(down);
    EXPECT_EQ(down.error().text(), "gateway returned status 503 from health: no response body");
    gateway.route("GET", "/health",
                  [](const RecordedRequest&) { return Response{.status = 200, .headers = {}, .body = {}, .fault = Fault::Drop}; });
    const auto dropped = run(fetch::health(*client));
    ASSERT_FALSE(dropped);
    EXPECT_EQ(dropped.error().kind(), Kind::HealthCheck);
}

TEST_F(FetchTest, LatestReleaseRequest) {
    const auto refreshed = run(fetch::request_latest_release(*client, bearer, "linux", true));
    ASSERT_TRUE(refreshed) << refreshed.error().text();
    EXPECT_EQ(refreshed->version, "0.75.0");
    const auto plain = run(fetch::fetch_latest_release(*client, bearer, "linux"));
    ASSERT_TRUE(plain) << plain.error().text();
    const auto sent = gateway.requests_to("/v1/ostrel/latest");
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].query, "platform=linux&refresh=true");
    EXPECT_EQ(sent[1].query, "platform=linux");
    for (const auto& request : sent) {
        EXPECT_EQ(request.headers.get("Cache-Control"), "no-cache");
        EXPECT_EQ(request.headers.get("Authorization"), std::string("Bearer ") + bearer);
    }

    content.set_release({{"version", "1.0.0"}, {"sha256", "ab"}});
    const auto undecodable = run(fetch::fetch_latest_release(*client, bearer, "linux"));
    ASSERT_FALSE(undecodable);
    EXPECT_EQ(undecodable.error().kind(), Kind::ReleaseDecode);
    EXPECT_EQ(undecodable.error().text(), "malformed release manifest response: error decoding response body: "
                                          "missing field `size`");
}

TEST_F(FetchTest, CheckLatestReleaseComparesWithTheBrandVersion) {
    const std::string running(brand::current().version);
    const auto newer = run(fetch::check_latest_release(*client, bearer));
    ASSERT_TRUE(newer) << newer.error().text();
    const auto* available = std::get_if<update::ReleaseCheck::Available>(&newer->value);
    ASSERT_NE(available, nullptr);
    EXPECT_EQ(available->release.notes_url, "https://example.test/notes");
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/latest").at(0).query, "platform=linux");

    content.set_release({{"version", running}, {"sha256", "ab"}, {"size", 1}});
    const auto same = run(fetch::check_latest_release(*client, bearer));
    ASSERT_TRUE(same);
    EXPECT_EQ(same->value, (update::ReleaseCheck{update::ReleaseCheck::Current{running}}.value));

    gateway.route("GET", "/v1/ostrel/latest", [](const RecordedRequest&) { return Response::json(500, {{"message", "down"}}); });
    const auto failed = run(fetch::check_latest_release(*client, bearer));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "update check failed: gateway returned status 500 from ostrel-latest: down");
}

}  // namespace
}  // namespace ostrel::gateway
