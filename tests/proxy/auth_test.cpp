/*
 * Covers the decisions that admit a request to the proxy. A target is brought to one spelling,
 * sorted into a route class that for hooks carries the plugin id, and the token taken from the
 * Authorization header is then judged against the install secret and that class. The master
 * secret, host tokens and hook tokens each open different classes, so a wrong class would admit
 * the wrong caller. The expected tokens were computed elsewhere, which keeps the derivation from
 * being checked against itself.
 */
#include "proxy/dispatch/auth.hpp"

#include <gtest/gtest.h>

#include "proxy/scoped_token.hpp"

namespace ostrel::proxy::dispatch {
namespace {

using models::HostKind;
using auth::Rejection;
using R = RouteClass;
using C = CallerCredential;

// Computed outside the program:
//   K=$(printf %s "$secret" | openssl dgst -sha256 -binary | xxd -p -c 64)
//   printf %s "host:codex" | openssl dgst -sha256 -mac HMAC -macopt hexkey:$K -binary | base64 (URL-safe, no "=")
constexpr std::string_view kSecret = "ZmEkZN8lGAVcFSYzSc3iHUJmLD6bbg66hb8ornO2KXL";

// Each token is a 32-byte HMAC in unpadded base64, hence 43 characters. hook_token puts "hook:"
// before the id itself, while verify_scoped_token wants the whole scope string.
TEST(ScopedToken, MatchesTheKnownAnswers) {
    EXPECT_EQ(scoped_token::host_token(kSecret, HostKind::Codex), "-1ka6AxBhwzhexelmJchzgMp5d8E8l5Wjz4oEv9MBgT");
    EXPECT_EQ(scoped_token::hook_token(kSecret, "acme-lint"), "bS4VWjiauifUD9A6EWfu-gcas8bB2qiIRi5OqlWPGmV");
    EXPECT_TRUE(scoped_token::verify_scoped_token("bS4VWjiauifUD9A6EWfu-gcas8bB2qiIRi5OqlWPGmV", kSecret,
                                                  "hook:acme-lint"));
    EXPECT_FALSE(scoped_token::verify_scoped_token("bS4VWjiauifUD9A6EWfu-gcas8bB2qiIRi5OqlWPGmV", kSecret,
                                                   "hook:acme-lint2"));
    EXPECT_NE(scoped_token::host_token("another-secret", HostKind::Codex),
              scoped_token::host_token(kSecret, HostKind::Codex));
}

TEST(ClassifyRoute, FollowsTheTableInOrder) {
    // Prefixes end at a segment boundary, so /otel and /otel/v1/traces are Otel but /otelx is not.
    // The plugin id is the first plugin_id value that decodes to something not blank: "%20", an
    // empty value and the broken "%zz" are passed over for the next one. A plus sign stays a plus
    // sign, and the key is matched with its case.
    const std::vector<std::pair<std::string, RouteClass>> cases = {
        {"/v1/messages", {R::Inference{}}},
        {"/v1/ostrelx", {R::Inference{}}},
        {"/v1/ostrel", {R::Other{}}},
        {"/v1/ostrel/manifest", {R::Other{}}},
        {"/v1", {R::Other{}}},
        {"/otel", {R::Otel{}}},
        {"/otel/v1/traces?x=1", {R::Otel{}}},
        {"/otelx", {R::Other{}}},
        {"/mcp", {R::Mcp{}}},
        {"/mcp/github/mcp", {R::Mcp{}}},
        {"/mcpx", {R::Other{}}},
        {"/api/public/hooks/", {R::Other{}}},
        {"/api/public/hooks/t", {R::Hook{}}},
        {"/api/public/hooks/track?plugin_id=p1", {R::Hook{"p1"}}},
        {"/api/public/hooks/track?plugin_id=%20&plugin_id=p1", {R::Hook{"p1"}}},
        {"/api/public/hooks/track?plugin_id=&x&plugin_id=p2&plugin_id=p3", {R::Hook{"p2"}}},
        {"/api/public/hooks/track?plugin_id=+p1", {R::Hook{"+p1"}}},
        {"/api/public/hooks/track?plugin_id=%40acme%2Flint", {R::Hook{"@acme/lint"}}},
        {"/api/public/hooks/track?plugin_id=%zz&plugin_id=p4", {R::Hook{"p4"}}},
        {"/api/public/hooks/track?PLUGIN_ID=p1", {R::Hook{}}},
        {"/healthz?plugin_id=p1", {R::Other{}}},
    };
    for (const auto& [target, route] : cases) EXPECT_EQ(classify_route(target), route) << target;
}

TEST(ClassifyRoute, KeepsTheProgramsOwnNamespacesForTheSecretHoweverSpelt) {
    // These paths must come out as Other, where a host token is refused. Letter case and a ";x=1"
    // parameter must not turn them into Inference, where the same token is accepted.
    for (const auto* target : {"/v1/auth/ostrel/oauth-client", "/v1/auth/ostrel/pat", "/v1/auth/ostrel",
                               "/v1/OSTREL/manifest", "/v1/Auth/Ostrel/oauth-client", "/v1/ostrel;x=1/pubkey"})
        EXPECT_EQ(classify_route(target), RouteClass{R::Other{}}) << target;
    for (const auto* target : {"/v1/auth/other", "/v1/ostrels/x", "/v1/authx/ostrel/pat"})
        EXPECT_EQ(classify_route(target), RouteClass{R::Inference{}}) << target;
}

TEST(CanonicalTarget, GivesEveryPathOneSpelling) {
    // Dot segments are resolved after their escapes are decoded: in
    // /v1/%2e%2e/api/v1/oauth/clients the second segment is "..", which removes v1 and leaves
    // /api/v1/oauth/clients. Climbing past the root stops at "/", and the query is left alone.
    // "%6f" becomes a plain "o", while "%3a" stays escaped with upper-case digits. An encoded
    // slash, a backslash in either form, a fragment or a broken escape has no canonical form and
    // gives nullopt.
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"/v1/messages?beta=true", "/v1/messages?beta=true"},
        {"/v1/../v1/ostrel/manifest", "/v1/ostrel/manifest"},
        {"/otel/../../v1/ostrel/pubkey", "/v1/ostrel/pubkey"},
        {"/v1/%2e%2e/api/v1/oauth/clients", "/api/v1/oauth/clients"},
        {"/v1/%2E%2e/v1/ostrel/manifest", "/v1/ostrel/manifest"},
        {"/v1/.%2e/v1/ostrel/manifest?x=/../", "/v1/ostrel/manifest?x=/../"},
        {"/v1//ostrel/manifest", "/v1/ostrel/manifest"},
        {"//v1/messages", "/v1/messages"},
        {"/v1/%6fstrel/manifest", "/v1/ostrel/manifest"},
        {"/v1/./messages/.", "/v1/messages/"},
        {"/v1/messages/", "/v1/messages/"},
        {"/mcp/docs/..", "/mcp/"},
        {"/..", "/"},
        {"/", "/"},
        {"/v1/a%20b%3a", "/v1/a%20b%3A"},
        {"*", "*"},
        {"/v1%2fostrel/manifest", std::nullopt},
        {"/v1/ostrel%5Cmanifest", std::nullopt},
        {"/v1\\ostrel", std::nullopt},
        {"/v1/messages#x", std::nullopt},
        {"/v1/%zz", std::nullopt},
        {"/v1/%4", std::nullopt},
    };
    for (const auto& [target, canonical] : cases) EXPECT_EQ(canonical_target(target), canonical) << target;
}

TEST(AcceptCredential, DecidesByRouteAndCredential) {
    const auto codex = scoped_token::host_token(kSecret, HostKind::Codex);
    const auto hermes = scoped_token::host_token(kSecret, HostKind::Hermes);
    const auto hook_p1 = scoped_token::hook_token(kSecret, "p1");
    const auto hook_p2 = scoped_token::hook_token(kSecret, "p2");
    const auto foreign = scoped_token::host_token("other-install-secret", HostKind::Codex);
    struct Case {
        std::string presented;
        RouteClass route;
        std::expected<CallerCredential, Rejection> outcome;
    };
    // ScopeMismatch means a genuine credential on the wrong route, SecretMismatch one that is not
    // recognised there. A hook route takes just the token of its own plugin id, so even the master
    // secret fails on it, and a hook route without an id accepts none of these tokens. Away from
    // hook routes a hook token gets the same answer as an unknown string.
    const std::vector<Case> cases = {
        {"", {R::Inference{}}, std::unexpected(Rejection::NoCredential)},
        {"", {R::Hook{"p1"}}, std::unexpected(Rejection::NoCredential)},
        {std::string(kSecret), {R::Inference{}}, C{C::Master{}}},
        {std::string(kSecret), {R::Mcp{}}, C{C::Master{}}},
        {std::string(kSecret), {R::Otel{}}, C{C::Master{}}},
        {std::string(kSecret), {R::Other{}}, C{C::Master{}}},
        {codex, {R::Inference{}}, C{C::HostScoped{HostKind::Codex}}},
        {codex, {R::Mcp{}}, C{C::HostScoped{HostKind::Codex}}},
        {hermes, {R::Otel{}}, C{C::HostScoped{HostKind::Hermes}}},
        {codex, {R::Other{}}, std::unexpected(Rejection::ScopeMismatch)},
        {"wrong", {R::Inference{}}, std::unexpected(Rejection::SecretMismatch)},
        {"wrong", {R::Other{}}, std::unexpected(Rejection::SecretMismatch)},
        {foreign, {R::Inference{}}, std::unexpected(Rejection::SecretMismatch)},
        {hook_p1, {R::Inference{}}, std::unexpected(Rejection::SecretMismatch)},
        {hook_p1, {R::Hook{"p1"}}, C{C::HookScoped{"p1"}}},
        {hook_p2, {R::Hook{"p1"}}, std::unexpected(Rejection::ScopeMismatch)},
        {std::string(kSecret), {R::Hook{"p1"}}, std::unexpected(Rejection::ScopeMismatch)},
        {codex, {R::Hook{"p1"}}, std::unexpected(Rejection::ScopeMismatch)},
        {hook_p1, {R::Hook{}}, std::unexpected(Rejection::ScopeMismatch)},
    };
    for (const auto& c : cases)
        EXPECT_EQ(auth::accept_credential(c.presented, kSecret, c.route), c.outcome)
            << c.presented << " on " << c.route.label();
}

TEST(AcceptCredential, HookTokenScopeUsesThePercentDecodedPluginId) {
    const auto route = classify_route("/api/public/hooks/track?plugin_id=%40acme%2Flint");
    const auto token = scoped_token::hook_token(kSecret, "@acme/lint");
    EXPECT_EQ(auth::accept_credential(token, kSecret, route), C{C::HookScoped{"@acme/lint"}});
    // A token made over the still-escaped spelling must fail, or one plugin would have two valid
    // scopes.
    EXPECT_FALSE(auth::accept_credential(scoped_token::hook_token(kSecret, "%40acme%2Flint"), kSecret, route));
}

TEST(PresentedCredential, StripsOneBearerPrefixAndTrims) {
    // Just "Bearer" and "bearer" are stripped, so "BEARER abc" comes through whole. A value with a
    // control character is treated like a missing header and yields an empty string, which
    // accept_credential answers with NoCredential.
    const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
        {"Bearer abc", "abc"},     {"bearer abc", "abc"},   {"  abc  ", "abc"},      {"Bearer   abc \t", "abc"},
        {"BEARER abc", "BEARER abc"}, {"Bearer ", ""},      {"Bearer    ", ""},      {"", ""},
        {"Bearer a\x01", ""},      {std::nullopt, ""},
    };
    for (const auto& [value, presented] : cases) {
        http::request_header<> head;
        if (value) head.set(http::field::authorization, *value);
        EXPECT_EQ(auth::presented_credential(head), presented) << value.value_or("<absent>");
    }
}

}  // namespace
}  // namespace ostrel::proxy::dispatch
