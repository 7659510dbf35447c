#include "config/profile.hpp"

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::config::profile {
namespace {

using testing::TempDir;
namespace fs = std::filesystem;
using Vars = std::map<std::string, std::string, std::less<>>;

brand::Brand with_default_gateway(std::string_view url) {
    brand::Brand record = brand::current();
    record.default_gateway_url = url;
    return record;
}

TEST(ResolveGateway, ConfiguredElseTheBrandDefault) {
    testing::LogCapture log;
    const auto configured = ValidatedUrl::parse("https://gw.example.com/").value();
    EXPECT_EQ(resolve_gateway(configured).value(), "https://gw.example.com/");
    EXPECT_EQ(resolve_gateway(std::nullopt).value(), brand::current().default_gateway_url);
    EXPECT_EQ(resolve_gateway(std::nullopt, with_default_gateway("https://other.example")).value(),
              "https://other.example");
    EXPECT_EQ(*shared_gateway(configured).value(), "https://gw.example.com/");

    const auto events = log.with_message("gateway resolved");
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(events[0].level, obs::Level::Debug);
    EXPECT_EQ(events[0].target, "nimbrel_ostrel::config::profile");
    EXPECT_EQ(events[0].field("gateway"), "https://gw.example.com/");
    EXPECT_EQ(events[2].field("gateway"), "https://other.example");

    // A password in the configured URL is never logged, at any level.
    testing::LogCapture trace(obs::Level::Trace);
    const auto with_password = ValidatedUrl::parse("https://ops:canary-pw-4711@gw.example.com/").value();
    EXPECT_EQ(resolve_gateway(with_password).value(), "https://ops:canary-pw-4711@gw.example.com/");
    const auto logged = trace.with_message("gateway resolved");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged[0].field("gateway"), "https://ops:[redacted]@gw.example.com/");
}

TEST(ResolveGateway, AnInvalidBuiltInDefaultIsABuildFault) {
    testing::LogCapture log;
    const auto broken = with_default_gateway("gateway.example");

    const auto gateway = resolve_gateway(std::nullopt, broken);
    ASSERT_FALSE(gateway);
    ASSERT_TRUE(gateway.error().as<ConfigFileError::InvalidDefaultGateway>());
    EXPECT_EQ(gateway.error().text(),
              "config: brand default_gateway_url failed validation: ValidatedUrl: must have a scheme (e.g., "
              "'https://')");
    const auto warnings = log.with_message("config: brand default_gateway_url failed validation");
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_EQ(warnings[0].level, obs::Level::Warn);

    // A configured gateway does not need the default.
    EXPECT_TRUE(resolve_gateway(ValidatedUrl::parse("https://gw.example").value(), broken));
}

class ProfileFiles : public ::testing::Test {
protected:
    platform::Environment env() const {
        return platform::Environment(
            {{brand::env_var("CONFIG"), (dir_ / "ostrel.toml").string()}, {"XDG_STATE_HOME", (dir_ / "state").string()}});
    }
    fs::path last_sync_path() const { return *basedirs::metadata_dir(env()) / "last-sync.json"; }
    void configure(std::string_view toml) const { testing::write_file(dir_ / "ostrel.toml", toml); }

    TempDir dir_;
};

TEST_F(ProfileFiles, LoadWithDefaultGatewayFillsOnlyAnUnsetGateway) {
    EXPECT_EQ(load_with_default_gateway(env()).value().gateway_url, default_gateway_url().value());
    configure("gateway_url = \"https://gw.example\"\n[drive]\nenabled = false\n");
    const auto config = load_with_default_gateway(env()).value();
    EXPECT_EQ(config.gateway_url, ValidatedUrl::parse("https://gw.example").value());
    EXPECT_EQ(config.drive, DriveConfig{false});
    configure("gateway_url = 1\n");
    EXPECT_TRUE(load_with_default_gateway(env()).error().as<ConfigFileError::Malformed>());
}

TEST_F(ProfileFiles, LastSyncCountsOnlyForTheGatewayInForce) {
    const std::string default_gateway(brand::current().default_gateway_url);
    struct Case {
        std::string_view name;
        std::string config;
        std::optional<std::string> summary;  // the file's text; none: no file
        bool kept;
    };
    const Case cases[] = {
        {"no summary", "gateway_url = \"https://gw.example\"", std::nullopt, false},
        {"the configured gateway", "gateway_url = \"https://gw.example\"", R"({"gateway": "https://gw.example"})", true},
        {"another path and a trailing slash on the same origin", "gateway_url = \"https://gw.example/api\"",
         R"({"gateway": "https://GW.example:443/other/", "synced_at": "2024-01-01T00:00:00Z"})", true},
        {"another gateway", "gateway_url = \"https://gw.example\"", R"({"gateway": "https://old.example"})", false},
        {"http is not https", "gateway_url = \"https://gw.example\"", R"({"gateway": "http://gw.example"})", false},
        {"a summary without a gateway", "gateway_url = \"https://gw.example\"", R"({"gateway": null})", false},
        {"the brand default when none is configured", "", fmt::format(R"({{"gateway": "{}/"}})", default_gateway),
         true},
    };
    fs::create_directories(last_sync_path().parent_path());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        configure(c.config);
        fs::remove(last_sync_path());
        if (c.summary) testing::write_file(last_sync_path(), *c.summary);
        const auto state = read_last_sync(env());
        ASSERT_TRUE(state) << state.error().text();
        ASSERT_EQ(state->has_value(), c.kept);
    }
}

TEST_F(ProfileFiles, LastSyncErrors) {
    configure("gateway_url = \"https://gw.example\"");
    fs::create_directories(last_sync_path().parent_path());
    testing::write_file(last_sync_path(), "{\"gateway\": 5}");
    auto state = read_last_sync(env());
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), fmt::format("parse replay state {}: invalid type: integer `5`, expected a string",
                                                last_sync_path().string()));

    testing::write_file(last_sync_path(), "{\"gateway\": \"https://gw.example\"}");
    configure("gateway_url = \"gateway\"");
    state = read_last_sync(env());
    ASSERT_FALSE(state);
    ASSERT_TRUE(state.error().as<sync::summary::ReplayStateError::Config>());
    EXPECT_EQ(state.error().text(), (dir_ / "ostrel.toml").string() +
                                        " is not valid TOML: ValidatedUrl: must have a scheme (e.g., 'https://')");

    state = read_last_sync(platform::Environment(Vars{{"HOME", "relative"}}));
    ASSERT_FALSE(state);
    EXPECT_EQ(state.error().text(), "ostrel metadata path unresolvable");
}

}  // namespace
}  // namespace ostrel::config::profile
