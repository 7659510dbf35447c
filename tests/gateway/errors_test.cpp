#include "gateway/errors.hpp"

#include <gtest/gtest.h>

namespace ostrel::gateway::errors {
namespace {

using Kind = GatewayError::Kind;

TEST(ParseRejection, ReadsTheBodyLeniently) {
    struct Case {
        const char* name;
        std::string body;
        std::optional<std::string> code;
        std::optional<std::string> error_key;
        std::optional<std::string> message;
        std::string excerpt;
        std::string display;
    };
    const std::string html = "<html><body>Bad Gateway</body></html>";
    const std::vector<Case> cases = {
        {"empty", "", {}, {}, {}, "", "no response body"},
        {"white space only", " \n\t ", {}, {}, {}, "", "no response body"},
        {"all keys", R"({"code":"quota","error_key":"k1","message":"slow down","error":"x","error_description":"y"})",
         "quota", "k1", "slow down",
         R"({"code":"quota","error_key":"k1","message":"slow down","error":"x","error_description":"y"})", "slow down"},
        {"oauth style", R"({"error":"invalid_grant","error_description":"expired"})", "invalid_grant", {}, "expired",
         R"({"error":"invalid_grant","error_description":"expired"})", "expired"},
        {"numeric code", R"({"code":42,"message":"m"})", "42", {}, "m", R"({"code":42,"message":"m"})", "m"},
        {"code null falls back to error", R"({"code":null,"error":404})", "404", {}, {}, R"({"code":null,"error":404})",
         R"({"code":null,"error":404})"},
        {"object code is no text", R"({"code":{"a":1},"error":true})", {}, {}, {}, R"({"code":{"a":1},"error":true})",
         R"({"code":{"a":1},"error":true})"},
        {"unknown keys ignored", R"( {"other":1,"message":"hi"} )", {}, {}, "hi", R"({"other":1,"message":"hi"})", "hi"},
        {"html page", html, {}, {}, {}, html, html},
        {"json string", R"("just text")", {}, {}, {}, R"("just text")", R"("just text")"},
        {"repeated key", R"({"message":"a","message":"b"})", {}, {}, {}, R"({"message":"a","message":"b"})",
         R"({"message":"a","message":"b"})"},
        {"non-string message", R"({"code":"c","message":5})", {}, {}, {}, R"({"code":"c","message":5})",
         R"({"code":"c","message":5})"},
        {"non-string error_key", R"({"error_key":[1]})", {}, {}, {}, R"({"error_key":[1]})", R"({"error_key":[1]})"},
        {"empty message still shown", R"({"message":""})", {}, {}, "", R"({"message":""})", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto r = parse_rejection(c.body);
        EXPECT_EQ(r.code, c.code);
        EXPECT_EQ(r.error_key, c.error_key);
        EXPECT_EQ(r.message, c.message);
        EXPECT_EQ(r.excerpt, c.excerpt);
        EXPECT_EQ(r.display(), c.display);
    }
}

TEST(ParseRejection, ExcerptIsTheFirst240CharactersAfterTrimming) {
    const std::string text(300, 'a');
    EXPECT_EQ(parse_rejection("   " + text + "\n").excerpt, std::string(240, 'a'));

    std::string wide;
    for (int i = 0; i < 300; ++i) wide += "\u00e9";  // two bytes each
    const auto excerpt = parse_rejection("\u3000" + wide).excerpt;
    EXPECT_EQ(excerpt.size(), 480u);
    EXPECT_EQ(excerpt, wide.substr(0, 480));
}

TEST(GatewayError, EveryVariantHasItsText) {
    const net::HttpError cause{net::HttpError::Kind::Timeout, "slow"};
    const std::string source = "timed out: slow";
    const json::Error json_error{"expected value at line 1 column 1"};
    const auto id = *identifiers::PluginId::parse("tools");
    struct Case {
        GatewayError error;
        std::string_view name;
        std::string text;
    };
    const std::vector<Case> cases = {
        {GatewayError::transport<Kind::PubkeyFetch>(cause), "PubkeyFetch", "pubkey fetch failed: " + source},
        {GatewayError::transport<Kind::PubkeyDecode>(cause), "PubkeyDecode", "malformed pubkey response: " + source},
        {GatewayError::pubkey_missing(), "PubkeyMissing", "pubkey field missing in response"},
        {GatewayError::transport<Kind::ManifestFetch>(cause), "ManifestFetch", "manifest fetch failed: " + source},
        {GatewayError::transport<Kind::ManifestDecode>(cause), "ManifestDecode", "malformed manifest response: " + source},
        {GatewayError::manifest_envelope_shape("{\"x\"", json_error), "ManifestEnvelopeShape",
         "manifest response is not a signed envelope this ostrel understands (expected value at line 1 column 1); "
         "response starts with: {\"x\""},
        {GatewayError::manifest_not_modified_without_cache(), "ManifestNotModifiedWithoutCache",
         "gateway answered 304 Not Modified but no stored manifest envelope exists"},
        {GatewayError::unsafe_path("../x"), "UnsafePath", "refused unsafe path: ../x"},
        {GatewayError::plugin_fetch(id, "a/b.md", cause), "PluginFetch", "plugin fetch tools:a/b.md failed: " + source},
        {GatewayError::plugin_read(id, "a/b.md", cause), "PluginRead", "plugin read tools:a/b.md failed: " + source},
        {GatewayError::transport<Kind::WhoamiFetch>(cause), "WhoamiFetch", "whoami fetch failed: " + source},
        {GatewayError::transport<Kind::WhoamiDecode>(cause), "WhoamiDecode", "malformed whoami response: " + source},
        {GatewayError::transport<Kind::HealthCheck>(cause), "HealthCheck", "health check failed: " + source},
        {GatewayError::transport<Kind::ProfileFetch>(cause), "ProfileFetch", "ostrel profile fetch failed: " + source},
        {GatewayError::transport<Kind::ProfileDecode>(cause), "ProfileDecode",
         "malformed ostrel profile response: " + source},
        {GatewayError::transport<Kind::ProfileUsageFetch>(cause), "ProfileUsageFetch",
         "ostrel profile usage fetch failed: " + source},
        {GatewayError::transport<Kind::ProfileUsageDecode>(cause), "ProfileUsageDecode",
         "malformed ostrel profile usage response: " + source},
        {GatewayError::transport<Kind::PatRequest>(cause), "PatRequest", "gateway PAT request failed: " + source},
        {GatewayError::transport<Kind::OAuthClientRequest>(cause), "OAuthClientRequest",
         "gateway oauth-client provisioning failed: " + source},
        {GatewayError::transport<Kind::OAuthClientDecode>(cause), "OAuthClientDecode",
         "malformed oauth-client response: " + source},
        {GatewayError::transport<Kind::HookTokenRequest>(cause), "HookTokenRequest",
         "plugin hook token request failed: " + source},
        {GatewayError::transport<Kind::HookTokenDecode>(cause), "HookTokenDecode",
         "malformed hook token response: " + source},
        {GatewayError::transport<Kind::PostRequest>(cause), "PostRequest", "gateway request failed: " + source},
        {GatewayError::transport<Kind::AuthDecode>(cause), "AuthDecode", "malformed gateway response: " + source},
        {GatewayError::rejected("manifest", 503, parse_rejection("")), "Rejected",
         "gateway returned status 503 from manifest: no response body"},
        {GatewayError::transport<Kind::ReleaseFetch>(cause), "ReleaseFetch", "release manifest fetch failed: " + source},
        {GatewayError::transport<Kind::ReleaseDecode>(cause), "ReleaseDecode",
         "malformed release manifest response: " + source},
        {GatewayError::transport<Kind::DeviceEnrollDecode>(cause), "DeviceEnrollDecode",
         "malformed device enrolment response: " + source},
        {GatewayError::serialize(json_error), "Serialize", "serialize: expected value at line 1 column 1"},
    };
    ASSERT_EQ(cases.size(), 29u);
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        EXPECT_EQ(static_cast<std::size_t>(c.error.kind()), i);
        EXPECT_EQ(c.error.name(), c.name);
        EXPECT_EQ(c.error.text(), c.text);
        EXPECT_EQ(fmt::format("{}", c.error), c.text);
    }
    EXPECT_EQ(*GatewayError::plugin_fetch(id, "p", cause).transport_error(), cause);
    EXPECT_EQ(GatewayError::unsafe_path("p").transport_error(), nullptr);
}

TEST(GatewayError, UnauthorizedMeansRejectedWith401Or403) {
    const auto rejected = [](std::uint16_t status) {
        return std::expected<int, GatewayError>(std::unexpected(GatewayError::rejected("whoami", status, {})));
    };
    EXPECT_TRUE(is_unauthorized(rejected(401)));
    EXPECT_TRUE(is_unauthorized(rejected(403)));
    EXPECT_FALSE(is_unauthorized(rejected(402)));
    EXPECT_FALSE(is_unauthorized(rejected(404)));
    EXPECT_FALSE(is_unauthorized(std::expected<int, GatewayError>(1)));
    EXPECT_FALSE(is_unauthorized(std::expected<int, GatewayError>(std::unexpected(
        GatewayError::transport<Kind::WhoamiFetch>({net::HttpError::Kind::Connect, "refused"})))));
}

TEST(WithDetail, JoinsWhatIsPresent) {
    EXPECT_EQ(with_detail("a@b.example", "sub-1"), "a@b.example (sub-1)");
    EXPECT_EQ(with_detail("a@b.example", std::nullopt), "a@b.example");
    EXPECT_EQ(with_detail(std::nullopt, "sub-1"), "sub-1");
    EXPECT_EQ(with_detail(std::nullopt, std::nullopt), std::nullopt);
}

}  // namespace
}  // namespace ostrel::gateway::errors
