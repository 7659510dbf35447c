/*
 * Tests host lookup that puts IPv4 addresses before IPv6 ones, from the plain reordering function
 * up to an HTTP client that connects through the resolver. The fixture builds resolvers with a
 * canned answer and counts their lookups, which lets a test tell a real lookup from a literal or a
 * kept answer. For the connection order, two gateways share a port on different loopback
 * addresses, and their recorded requests show which one was reached.
 */
#include "gateway/resolver.hpp"

#include <atomic>

#include <gtest/gtest.h>

#include "net/client_fixture.hpp"

namespace ostrel::gateway {
namespace {

namespace asio = boost::asio;
namespace ip = asio::ip;
using testing::RecordedRequest;
using testing::Response;
using testing::TestGateway;

// make_address throws on text that is not an address, so a mistyped literal ends the test instead
// of being dropped from the list.
std::vector<ip::address> addresses(std::initializer_list<const char*> texts) {
    std::vector<ip::address> out;
    for (const auto* text : texts) out.push_back(ip::make_address(text));
    return out;
}

TEST(Ipv4First, PutsIpv4FirstAndKeepsTheOrderWithinEachFamily) {
    EXPECT_EQ(ipv4_first(addresses({"::1", "10.0.0.2", "fe80::1", "10.0.0.1"})),
              addresses({"10.0.0.2", "10.0.0.1", "::1", "fe80::1"}));
    EXPECT_EQ(ipv4_first(addresses({"::2", "::1"})), addresses({"::2", "::1"}));
    EXPECT_EQ(ipv4_first({}), std::vector<ip::address>{});
}

TEST(SystemLookup, FindsLocalhostOnLoopback) {
    const auto found = system_lookup("localhost");
    ASSERT_TRUE(found) << found.error().text();
    // Without this check an empty answer would pass, since the loop below would have nothing to
    // test.
    ASSERT_FALSE(found->empty());
    for (const auto& address : *found) EXPECT_TRUE(address.is_loopback()) << address.to_string();
}

class Ipv4FirstResolverTest : public testing::HttpClientFixture {
protected:
    // A resolver whose lookups answer `answer` (or fail for any other name) and are counted.
    std::shared_ptr<Ipv4FirstResolver> resolver(std::string name, std::vector<ip::address> answer) {
        // The lookup keeps a pointer to the fixture for its counter, so it must not run after the
        // fixture is gone.
        return std::make_shared<Ipv4FirstResolver>(
            runtime.blocking_executor(), [this, name, answer](const std::string& host)
                                             -> std::expected<std::vector<ip::address>, net::HttpError> {
                // Counted before the name is compared, so failed lookups count too.
                ++lookups;
                if (host != name) return std::unexpected(net::HttpError{net::HttpError::Kind::Resolve, "no such host " + host});
                return answer;
            });
    }

    // Atomic because lookups run on the blocking executor while the test body reads the count.
    std::atomic<int> lookups = 0;
};

TEST_F(Ipv4FirstResolverTest, AddressLiteralsNeedNoLookup) {
    // This resolver fails for names other than `x`, so a literal passed on to the lookup would
    // show up both as an error and in the count.
    const auto resolve = resolver("x", {});
    for (const auto* literal : {"127.0.0.1", "::1"}) {
        const auto found = runtime.run(resolve->resolve(literal));
        ASSERT_TRUE(found) << literal;
        EXPECT_EQ(*found, addresses({literal}));
    }
    EXPECT_EQ(lookups, 0);
}

TEST_F(Ipv4FirstResolverTest, TheClientConnectsOverIpv4FirstWhenANameHasBoth) {
    // One gateway on each loopback address, same port: whichever is asked was tried first.
    TestGateway v6;
    v6.listen_on("::1");
    // The URL carries one port for both addresses, so both gateways have to listen on the same
    // one.
    v6.start(gateway.port());
    const auto url = "http://dual.test:" + std::to_string(gateway.port()) + "/health";

    net::ClientOptions options;
    // The IPv6 address is listed first on purpose: a client that kept the answer's order would
    // reach the other gateway.
    options.resolver = resolver("dual.test", addresses({"::1", "127.0.0.1"}));
    const auto client = make_client(options);
    ASSERT_TRUE(fetch(client, get(url)));
    EXPECT_EQ(gateway.requests().size(), 1u);
    EXPECT_TRUE(v6.requests().empty());

    // The IPv6 gateway does answer when it is the only address.
    options.resolver = resolver("dual.test", addresses({"::1"}));
    ASSERT_TRUE(fetch(make_client(options), get(url)));
    EXPECT_EQ(v6.requests().size(), 1u);
    // The Host header keeps the name from the URL and not the address it was resolved to.
    EXPECT_EQ(v6.requests()[0].headers.get("Host"), "dual.test:" + std::to_string(gateway.port()));
}

TEST_F(Ipv4FirstResolverTest, AFailedLookupIsATransportErrorAndLiteralsSkipTheLookup) {
    net::ClientOptions options;
    options.resolver = resolver("known.test", addresses({"127.0.0.1"}));
    const auto client = make_client(options);

    const auto failed = fetch(client, get("http://unknown.test/health"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(), "dns error: no such host unknown.test");
    EXPECT_EQ(lookups, 1);

    ASSERT_TRUE(fetch(client, get(gateway.base_url() + "/health")));
    EXPECT_EQ(lookups, 1);

    // An answer is kept for a while rather than looked up for every request.
    const auto url = "http://known.test:" + std::to_string(gateway.port()) + "/health";
    ASSERT_TRUE(fetch(client, get(url)));
    ASSERT_TRUE(fetch(client, get(url)));
    // One lookup for the failed name and one for the first request to known.test; the second
    // request adds none.
    EXPECT_EQ(lookups, 2);
}

}  // namespace
}  // namespace ostrel::gateway
