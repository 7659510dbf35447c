/*
 * Checks what build_http_client hands back when its environment is usable and when it is not. Each
 * test reads the client's options and then sends a real request to the fixture's gateway, so both
 * the settings and the connection are covered. Log events are captured around the build: a good
 * build leaves none, while a failed one leaves a single warning and still yields a client that
 * works.
 */
#include "context/http_client.hpp"

#include <gtest/gtest.h>

#include "net/client_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::context {
namespace {

using namespace std::chrono_literals;
using testing::environment;
using testing::LogCapture;

class BuildHttpClientTest : public testing::HttpClientFixture {};

TEST_F(BuildHttpClientTest, HasTheSharedClientsSettings) {
    const LogCapture capture;
    const auto client = build_http_client(runtime.executor(), runtime.blocking_executor(), environment());
    EXPECT_EQ(client.options().connect_timeout, 10s);
    EXPECT_EQ(client.options().total_timeout, 30s);
    EXPECT_EQ(client.options().max_idle_connections, 8u);
    EXPECT_NE(client.options().resolver, nullptr);
    EXPECT_TRUE(capture.events().empty());

    const auto response = fetch(client, get(gateway.base_url() + "/health"));
    ASSERT_TRUE(response) << response.error().text();
    EXPECT_EQ(response->status, 200u);
}

TEST_F(BuildHttpClientTest, AFailedBuildWarnsAndKeepsTheTimeOuts) {
    const testing::TempDir folder;
    // Nothing creates this file in the fresh folder, so reading the certificates fails with a
    // predictable system error.
    const auto missing = (folder.path() / "missing.pem").string();
    // A second gateway plays the proxy, so its request list shows which fetches were routed
    // through it.
    testing::TestGateway proxy;
    proxy.start();
    const LogCapture capture;
    const auto client = build_http_client(runtime.executor(), runtime.blocking_executor(),
                                          environment({{"SSL_CERT_FILE", missing}, {"HTTP_PROXY", proxy.base_url()}}));

    const auto warnings = capture.with_message("http client set-up failed");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, obs::Level::Warn);
    EXPECT_EQ(warnings[0].target, "nimbrel_ostrel::context");
    EXPECT_EQ(warnings[0].field("error"),
              "http client unavailable: cannot read the certificates in SSL_CERT_FILE " + missing +
                  ": No such file or directory");

    // Without time-outs a request could wait forever.
    EXPECT_EQ(client.options().connect_timeout, 10s);
    EXPECT_EQ(client.options().total_timeout, 30s);
    EXPECT_EQ(client.options().resolver, nullptr);
    EXPECT_EQ(client.options().environment.get("SSL_CERT_FILE"), std::nullopt);
    ASSERT_TRUE(fetch(client, get(gateway.base_url() + "/health")));
    // The proxy variables still count.
    ASSERT_TRUE(fetch(client, get("http://gateway.example/x")));
    // One request means the gateway.example fetch alone used the proxy. Had the health fetch gone
    // through it as well, the count would be 2.
    EXPECT_EQ(proxy.requests().size(), 1u);
}

}  // namespace
}  // namespace ostrel::context
