/*
 * Runs the host handlers against a test gateway and checks what they post and which errors they
 * return. The fixture writes a configuration that names the gateway, and each call gets that
 * environment together with a credential look-up supplied by the test. The handler passes the
 * configured gateway's URL to the look-up, then posts with the token it returns. If the look-up
 * finds nothing or fails, no request may be sent.
 */
#include "gui/hosts/handlers.hpp"

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::gui::hosts::handlers {
namespace {

using Cached = std::expected<std::optional<std::string>, std::string>;

class HostHandlersTest : public testing::HttpClientFixture {
protected:
    // The base set-up has to come first, since the routes and the configuration below both use its
    // gateway.
    void SetUp() override {
        HttpClientFixture::SetUp();
        testing::add_identity_routes(gateway);
        const auto config = basedirs::config_file_path(env()).value();
        std::filesystem::create_directories(config.parent_path());
        testing::write_file(config, "gateway_url = \"" + gateway.base_url() + "\"\n");
    }

    platform::Environment env() const { return testing::environment({{"XDG_CONFIG_HOME", dir_.path().string()}}); }

    // Runs the handler to its end with a look-up that returns `cached` and records which gateway
    // it was asked about.
    std::expected<void, GuiError> set_enabled(Cached cached) {
        return runtime.run(enabled(make_client(), models::HostKind::OpenCode, true,
                                   [this, cached](const config::Config&, std::string_view gateway) {
                                       asked_ = gateway;
                                       return cached;
                                   },
                                   env()));
    }

    std::string asked_;
    testing::TempDir dir_;
};

TEST_F(HostHandlersTest, PostsWithTheCachedCredentialOfTheGatewayInForce) {
    ASSERT_TRUE(set_enabled(std::optional<std::string>("cached-token")));
    EXPECT_EQ(asked_, gateway.base_url());
    const auto requests = gateway.requests_to("/v1/ostrel/profile/enabled_hosts");
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].headers.get("authorization"), "Bearer cached-token");
    EXPECT_EQ(requests[0].body, R"({"host_id":"opencode","enabled":true})");

    // No filter is passed, and the body must then carry an explicit null and not leave the key
    // out.
    const auto filtered = runtime.run(model_filter(make_client(), models::HostKind::ClaudeCode, std::nullopt,
                                                   [](const config::Config&, std::string_view) { return Cached("t"); },
                                                   env()));
    ASSERT_TRUE(filtered) << filtered.error().text();
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/profile/host-model-filter").at(0).body,
              R"({"host_id":"claude-code","model_protocols":null})");
}

TEST_F(HostHandlersTest, FailsWithoutRequestWhenNoCredentialIsCached) {
    // An empty cache and an unreadable one are different outcomes: the first gives the plain "not
    // authenticated", the second keeps the cause behind a prefix.
    const std::pair<Cached, std::string> cases[] = {
        {std::optional<std::string>(), "not authenticated"},
        {std::unexpected(std::string("cache file unreadable")), "profile: credential cache: cache file unreadable"},
    };
    for (const auto& [cached, text] : cases) {
        SCOPED_TRACE(text);
        const auto result = set_enabled(cached);
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().text(), text);
    }
    // Checked after both cases, so neither of them may have reached the gateway.
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(HostHandlersTest, ReportsGatewayFailures) {
    // Takes the place of the identity route for this path. The gateway's own message, "expired",
    // must come through in the error beside the status.
    gateway.route("POST", "/v1/ostrel/profile/enabled_hosts",
                  [](const testing::RecordedRequest&) { return testing::Response::json(401, {{"message", "expired"}}); });
    const auto result = set_enabled(std::optional<std::string>("old"));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "gateway: gateway returned status 401 from enabled-hosts: expired");
}

}  // namespace
}  // namespace ostrel::gui::hosts::handlers
