/*
 * Checks which headers cross the proxy in each direction. Client fields go through
 * build_upstream_headers with the options of one case, and the resulting net::Headers is read back
 * by name. copy_response_headers is checked the other way, from an upstream answer into the header
 * sent to the client, and the last test covers the event id that add_ingestion_event_id puts on
 * hook requests. The tests share no state, and results that can fail are asserted before they are
 * dereferenced.
 */
#include "proxy/forward/headers.hpp"

#include <gtest/gtest.h>

#include "identifiers/text.hpp"
#include "identifiers/uuid.hpp"

namespace ostrel::proxy {
namespace {

using Credential = dispatch::CallerCredential;
using Fields = std::vector<std::pair<std::string, std::string>>;

// Uses insert, which keeps fields of the same name side by side, where set would replace them. The
// cases with two "accept" or two "connection" fields need both to reach the code under test.
http::fields client_fields(const Fields& fields) {
    http::fields out;
    for (const auto& [name, value] : fields) out.insert(name, value);
    return out;
}

// Collects the values under a name, compared without regard to ASCII case, in the order the
// headers hold them. Comparing the whole vector checks the count as well as the value, so a
// client's field left beside the proxy's own fails the test.
std::vector<std::string> values(const net::Headers& headers, std::string_view name) {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers.fields())
        if (identifiers::ascii_iequals(n, name)) out.push_back(v);
    return out;
}

TEST(UpstreamHeaders, StrippedNamesNeverCrossInAnyCase) {
    // The spellings mix upper and lower case on purpose: both is_stripped and the built headers
    // must ignore case.
    const std::string_view stripped[] = {"Host", "CONNECTION", "keep-alive", "Proxy-Authenticate", "proxy-authorization",
                                         "TE", "Trailers", "Transfer-Encoding", "Content-Length", "Authorization",
                                         "X-Api-Key", "x-nimbrel-device-credential", "X-Nimbrel-Host",
                                         "x-NIMBREL-client-attestation", "X-OpenCode-Session"};
    // Two fields whose names differ only in case; both must arrive, "a" before "b", so an ordinary
    // repeated header is neither merged nor reordered.
    Fields sent{{"accept", "a"}, {"Accept", "b"}};
    for (const auto name : stripped) {
        EXPECT_TRUE(is_stripped(name)) << name;
        // One value shared by the stripped names lets the later loop find a leak by value,
        // whatever name it crossed under.
        sent.emplace_back(std::string(name), "client-value");
    }
    // This name is not stripped by the predicate. Whether the client's value survives depends on
    // the credential, which ClientIdentificationByCredential covers.
    EXPECT_FALSE(is_stripped("x-nimbrel-client"));
    const auto headers = build_upstream_headers(client_fields(sent), {.bearer = "gw-token"});
    ASSERT_TRUE(headers);
    // The client's Authorization is gone and the bearer option fills the name, so exactly one
    // value is left.
    EXPECT_EQ(values(*headers, "authorization"), std::vector<std::string>{"Bearer gw-token"});
    EXPECT_EQ(values(*headers, "accept"), (std::vector<std::string>{"a", "b"}));
    for (const auto& [name, value] : headers->fields()) EXPECT_NE(value, "client-value") << name;

    net::Headers upstream{{"Set-Cookie", "one"}, {"set-cookie", "two"}, {"Transfer-Encoding", "chunked"},
                          {"Connection", "close"}, {"x-request-id", "r1"}};
    http::response_header<> answer;
    copy_response_headers(upstream, answer);
    // Response names that repeat, in whatever case, end as one field holding the last value: "one"
    // then "two" gives "two".
    EXPECT_EQ(std::distance(answer.equal_range("set-cookie").first, answer.equal_range("set-cookie").second), 1);
    EXPECT_EQ(answer["set-cookie"], "two");
    EXPECT_EQ(answer["x-request-id"], "r1");
    EXPECT_EQ(answer.count("transfer-encoding"), 0u);
    EXPECT_EQ(answer.count("connection"), 0u);
}

TEST(UpstreamHeaders, NamesListedInConnectionAndUpgradeAreHopByHop) {
    // Both "connection" fields count, their lists are split at commas and trimmed, and names match
    // in any case: "keep-alive , X-Hop" removes x-hop and "x-second" removes X-Second. x-end is
    // named nowhere and stays.
    const auto headers = build_upstream_headers(
        client_fields({{"Connection", "keep-alive , X-Hop"}, {"connection", "x-second"}, {"x-hop", "1"},
                       {"X-Second", "2"}, {"Upgrade", "websocket"}, {"x-end", "3"}}),
        {.bearer = "gw-token"});
    ASSERT_TRUE(headers);
    for (const auto* gone : {"x-hop", "x-second", "upgrade", "connection"})
        EXPECT_EQ(headers->get(gone), std::nullopt) << gone;
    EXPECT_EQ(headers->get("x-end"), "3");

    http::response_header<> answer;
    // For an answer, the list comes from the upstream's own Connection field, and the client's
    // request plays no part.
    copy_response_headers(net::Headers{{"Connection", "x-upstream-hop"}, {"x-upstream-hop", "1"},
                                       {"upgrade", "h2c"}, {"x-end", "4"}},
                          answer);
    EXPECT_EQ(answer.count("x-upstream-hop"), 0u);
    EXPECT_EQ(answer.count("upgrade"), 0u);
    EXPECT_EQ(answer["x-end"], "4");
}

TEST(UpstreamHeaders, ClientIdentificationByCredential) {
    struct Case {
        std::string_view label;
        std::optional<Credential> credential;
        std::vector<std::string> client;
        std::vector<std::string> attestation;
    };
    // An empty vector means the header must be absent. The loopback secret keeps the client's own
    // name, a host token replaces it with the name of its host, and a hook token or no credential
    // drops both headers.
    const Case cases[] = {
        {"loopback secret keeps the client's name", Credential{Credential::Master{}}, {"opencode"}, {"ostrel-secret"}},
        {"host token names the host", Credential{Credential::HostScoped{models::HostKind::CodexCli}}, {"codex"},
         {"host-token"}},
        {"claude desktop", Credential{Credential::HostScoped{models::HostKind::ClaudeDesktop}}, {"claude-desktop"},
         {"host-token"}},
        {"hook token", Credential{Credential::HookScoped{"plugin-a"}}, {}, {}},
        {"other upstream", std::nullopt, {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        // The client sends the same pair in every case, so the differences come from the
        // credential alone. Its "forged" attestation must survive in none of them.
        const auto headers = build_upstream_headers(
            client_fields({{"X-Nimbrel-Client", "opencode"}, {"x-nimbrel-client-attestation", "forged"}}),
            {.bearer = "t", .credential = c.credential});
        ASSERT_TRUE(headers);
        EXPECT_EQ(values(*headers, "x-nimbrel-client"), c.client);
        EXPECT_EQ(values(*headers, "x-nimbrel-client-attestation"), c.attestation);
    }
}

TEST(UpstreamHeaders, McpEntryHeadersReplaceAndSkipSessionId) {
    // An MCP entry's headers override what is already there: its Authorization wins over the
    // bearer option and its x-tenant over the client's. The session id is the exception, where the
    // client's "s1" stays and the entry's "fixed" is skipped.
    const std::map<std::string, std::string> entry{
        {"Authorization", "Bearer server-key"}, {"X-Session-Id", "fixed"}, {"x-tenant", "eu"}};
    const auto headers = build_upstream_headers(client_fields({{"x-tenant", "client"}, {"x-session-id", "s1"}}),
                                                {.bearer = "gw-token", .mcp_headers = &entry});
    ASSERT_TRUE(headers);
    EXPECT_EQ(values(*headers, "authorization"), std::vector<std::string>{"Bearer server-key"});
    EXPECT_EQ(values(*headers, "x-tenant"), std::vector<std::string>{"eu"});
    EXPECT_EQ(values(*headers, "x-session-id"), std::vector<std::string>{"s1"});
    // No credential was given, so nothing identifies the client to the MCP server.
    EXPECT_TRUE(values(*headers, "x-nimbrel-client").empty());
    EXPECT_TRUE(values(*headers, "x-nimbrel-client-attestation").empty());
}

TEST(UpstreamHeaders, InvalidValuesFailNamingTheHeader) {
    struct Case {
        std::string_view bearer;
        std::optional<std::string_view> conversation;
        std::map<std::string, std::string> entry;
        std::string_view error;
    };
    // The error text names the header first and then the reason. A value with a line break would
    // end its line and let the rest be read as another header, so it fails the whole build instead
    // of being cleaned up.
    const Case cases[] = {
        {"bad\r\nx: y", std::nullopt, {}, "invalid header value: authorization: failed to parse header value"},
        {"t", "ctx_\n", {}, "invalid header value: x-gateway-conversation-id: failed to parse header value"},
        {"t", std::nullopt, {{"bad name", "v"}}, "invalid header value: bad name: invalid HTTP header name"},
        {"t", std::nullopt, {{"x-k", "a\nb"}}, "invalid header value: x-k: failed to parse header value"},
    };
    for (const auto& c : cases) {
        // In the first two cases mcp_headers points to an empty map, which must act like having no
        // entry headers. The bearer, conversation key and map belong to the table, which outlives
        // the call.
        const auto headers = build_upstream_headers(
            client_fields({}), {.bearer = c.bearer, .conversation_key = c.conversation, .mcp_headers = &c.entry});
        ASSERT_FALSE(headers) << c.error;
        EXPECT_EQ(headers.error().text(), c.error);
        EXPECT_EQ(headers.error().status(), 400u);
    }
}

TEST(UpstreamHeaders, ConversationKeyAndCredentialHeaders) {
    // Headers that come with a credential have less say than an MCP entry's: x-org-route replaces
    // the client's value, but the bearer, the attestation and the framing or hop headers cannot be
    // set from here.
    const std::map<std::string, std::string> from_credential{
        {"x-org-route", "eu-1"}, {"Authorization", "Bearer other"}, {"host", "evil"}, {"content-length", "1"},
        {"upgrade", "h2c"},      {"x-api-key", "k"},                {"x-nimbrel-client-attestation", "x"}};
    const auto headers = build_upstream_headers(
        client_fields({{"x-org-route", "client"}}),
        {.bearer = "gw", .conversation_key = "ctx_00000000000000ab", .credential = Credential{Credential::Master{}},
         .credential_headers = &from_credential});
    ASSERT_TRUE(headers);
    EXPECT_EQ(values(*headers, "x-org-route"), std::vector<std::string>{"eu-1"});
    EXPECT_EQ(values(*headers, "authorization"), std::vector<std::string>{"Bearer gw"});
    EXPECT_EQ(values(*headers, "x-gateway-conversation-id"), std::vector<std::string>{"ctx_00000000000000ab"});
    EXPECT_EQ(values(*headers, "x-nimbrel-client-attestation"), std::vector<std::string>{"ostrel-secret"});
    for (const auto name : {"host", "content-length", "upgrade", "x-api-key"})
        EXPECT_TRUE(values(*headers, name).empty()) << name;
}

TEST(IngestionEventId, AddedOnHookPathsUnlessSent) {
    // Two calls on the same path must give different ids, since the id marks one event and not the
    // route.
    net::Headers first;
    add_ingestion_event_id("/api/public/hooks/track", first);
    net::Headers second;
    add_ingestion_event_id("/api/public/hooks/track", second);
    const auto id = first.get("x-ingestion-event-id");
    ASSERT_TRUE(id);
    const auto parsed = identifiers::parse_uuid(*id);
    ASSERT_TRUE(parsed);
    // A version 4 UUID, drawn from random numbers.
    EXPECT_EQ(parsed->version(), boost::uuids::uuid::version_random_number_based);
    EXPECT_NE(id, second.get("x-ingestion-event-id"));

    // An id the client sent is kept, found in whatever case it was written, and no second one is
    // added.
    net::Headers sent{{"X-Ingestion-Event-Id", "mine"}};
    add_ingestion_event_id("/api/public/hooks/track", sent);
    EXPECT_EQ(values(sent, "x-ingestion-event-id"), std::vector<std::string>{"mine"});

    // The path needs something after "/api/public/hooks/": the bare prefix, with or without its
    // slash, gets no id, nor does "/api/public/hooksx/a", which only begins alike.
    for (const auto path : {"/api/public/hooks/", "/api/public/hooks", "/api/public/hooksx/a", "/v1/messages"}) {
        net::Headers none;
        add_ingestion_event_id(path, none);
        EXPECT_FALSE(none.get("x-ingestion-event-id")) << path;
    }
}

}  // namespace
}  // namespace ostrel::proxy
