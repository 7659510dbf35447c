#include <sodium.h>

#include <gtest/gtest.h>

#include "brand.hpp"
#include "buildinfo.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "gateway/errors.hpp"
#include "sync/error.hpp"

namespace ostrel::gateway::errors {
namespace {

using sync::SyncError;

std::string base64url(std::string_view text) {
    std::string out(sodium_base64_encoded_len(text.size(), sodium_base64_VARIANT_URLSAFE_NO_PADDING), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(text.data()), text.size(),
                      sodium_base64_VARIANT_URLSAFE_NO_PADDING);
    out.resize(out.size() - 1);
    return out;
}

std::string jwt(std::string_view payload) { return base64url(R"({"alg":"none"})") + "." + base64url(payload) + ".sig"; }

GatewayError refused(std::uint16_t status) { return GatewayError::rejected("manifest", status, GatewayRejection{}); }

platform::Environment env(std::map<std::string, std::string, std::less<>> variables) {
    return platform::Environment(std::move(variables));
}

TEST(CredentialRejection, UnauthorizedNamesWhoWhereAndHowToFix) {
    const config::Config config{};
    const auto token = jwt(R"({"email":"ada@example.test","sub":"user-7","exp":1})");
    const auto error = credential_rejection(config, refused(403), "manifest", {"a freshly issued credential", token},
                                            env({{"XDG_CONFIG_HOME", "/cfg"}}));
    const auto* unauthorized = error.as<SyncError::GatewayUnauthorized>();
    ASSERT_NE(unauthorized, nullptr) << error.text();
    const auto& brand = brand::current();
    const std::string gateway = config::profile::resolve_gateway(std::nullopt).value();
    const std::string dir = fmt::format("/cfg/{}/", brand.short_slug);
    EXPECT_EQ(error.text(),
              fmt::format("gateway {} rejected a freshly issued credential for ada@example.test (user-7) (HTTP 403 "
                          "from manifest); credentials read from {}{} (PAT: {}{}) — note the credential location for "
                          "this process is redirected by XDG_CONFIG_HOME; a ostrel launched from the desktop resolves "
                          "the default location instead. Run `{} login <{}...>` with a fresh PAT, then `{} whoami` to "
                          "confirm.",
                          gateway, dir, brand.config_file_name, dir, brand.pat_file_name, brand.app_slug,
                          buildinfo::pat_prefix(), brand.app_slug));
    EXPECT_EQ(unauthorized->rejection.status, 403);
    EXPECT_EQ(unauthorized->rejection.bin, brand.app_slug);
}

TEST(CredentialRejection, IdentityComesFromTheTokenWhenItSaysSo) {
    struct Case {
        std::optional<std::string> token;
        std::string identity;
    };
    const std::vector<Case> cases = {
        {jwt(R"({"email":"ada@example.test","sub":"user-7"})"), " for ada@example.test (user-7)"},
        {jwt(R"({"sub":"user-7","tenant_id":"t"})"), " for user-7"},
        {jwt(R"({"email":"ada@example.test"})"), " for ada@example.test"},
        {jwt(R"({"exp":5})"), ""},
        {jwt("not json"), ""},
        {"no-dots-here", ""},
        {"a.!!!.c", ""},
        {std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const CredentialSource source{"the request", c.token ? std::optional<std::string_view>(*c.token) : std::nullopt};
        const auto error = credential_rejection(config::Config{}, refused(401), "pubkey", source, env({}));
        const auto* unauthorized = error.as<SyncError::GatewayUnauthorized>();
        ASSERT_NE(unauthorized, nullptr);
        EXPECT_EQ(unauthorized->rejection.identity, c.identity) << c.token.value_or("<none>");
        EXPECT_EQ(unauthorized->rejection.credential, "the request");
        EXPECT_EQ(unauthorized->rejection.endpoint, "pubkey");
    }
}

TEST(CredentialRejection, OverrideNoteNamesTheRedirectingVariables) {
    const auto config_var = brand::env_var("CONFIG");
    struct Case {
        std::map<std::string, std::string, std::less<>> variables;
        std::string names;
    };
    const std::vector<Case> cases = {
        {{{"XDG_CONFIG_HOME", "relative/cfg"}, {"HOME", "/home/u"}}, ""},
        {{{"HOME", "/home/u"}}, ""},
        {{{config_var, "/etc/other.toml"}, {"XDG_CONFIG_HOME", "/cfg"}}, config_var + " and XDG_CONFIG_HOME"},
        {{{config_var, "other.toml"}, {"HOME", "/home/u"}}, config_var},
    };
    for (const auto& c : cases) {
        const auto error = credential_rejection(config::Config{}, refused(401), "manifest", {"the request", {}},
                                                env(c.variables));
        const auto& note = error.as<SyncError::GatewayUnauthorized>()->rejection.override_note;
        if (c.names.empty()) {
            EXPECT_EQ(note, "");
        } else {
            EXPECT_EQ(note, " — note the credential location for this process is redirected by " + c.names +
                                "; a ostrel launched from the desktop resolves the default location instead");
        }
    }
}

TEST(CredentialRejection, UnresolvableConfigFolder) {
    const auto error = credential_rejection(config::Config{}, refused(401), "manifest", {"the request", {}}, env({}));
    const auto& rejection = error.as<SyncError::GatewayUnauthorized>()->rejection;
    EXPECT_EQ(rejection.config_file, "<unresolvable>");
    EXPECT_EQ(rejection.pat_file, "<unresolvable>");
}

TEST(CredentialRejection, OtherErrorsAreShapeOrGatewayFailures) {
    using Kind = GatewayError::Kind;
    const net::HttpError decoding{net::HttpError::Kind::Decode, "bad gzip"};
    const net::HttpError reading{net::HttpError::Kind::Body, "reset"};
    struct Case {
        GatewayError error;
        std::string_view variant;
    };
    const std::vector<Case> cases = {
        {GatewayError::manifest_envelope_shape("{}", json::Error{"missing field `payload`"}), "ManifestShape"},
        {GatewayError::transport<Kind::ManifestDecode>(decoding), "ManifestShape"},
        {GatewayError::transport<Kind::ManifestDecode>(reading), "Gateway"},
        {GatewayError::transport<Kind::PubkeyFetch>(reading), "Gateway"},
        {refused(402), "Gateway"},
        {refused(500), "Gateway"},
    };
    for (const auto& c : cases) {
        const auto error = credential_rejection(config::Config{}, c.error, "manifest", {"the request", {}}, env({}));
        EXPECT_EQ(error.name(), c.variant) << c.error.text();
        const auto expected = c.variant == "Gateway"
                                  ? "gateway: " + c.error.text()
                                  : "gateway returned a manifest this ostrel cannot parse (" + c.error.text() +
                                        ") — the gateway and ostrel versions are out of step; upgrade whichever is older";
        EXPECT_EQ(error.text(), expected);
    }
}

}  // namespace
}  // namespace ostrel::gateway::errors
