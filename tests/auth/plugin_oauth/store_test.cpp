/*
 * Checks how a plugin's OAuth client is kept in two halves: a JSON record in the cache folder and
 * a secret in a SecretStore, joined by the client id. The fixture's credential store never opens,
 * so its secrets stay in memory. Tests save through save_client or write the record by hand, then
 * go through load_client, client_for_gateway and delete_client and look at the result, the file
 * and the log. Several cases put one half in place without the other. The last test leaves records
 * aside and drives SecretStore alone from several threads.
 */
#include "auth/plugin_oauth/store.hpp"

#include <atomic>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "auth/credential_home.hpp"
#include "auth/plugin_oauth/memory_store.hpp"
#include "support/log_capture.hpp"

namespace ostrel::auth::plugin_oauth {
namespace {

using testing::CredentialHome;
using testing::LogCapture;

// Logged when the record names a client whose secret the store lacks; the load still succeeds,
// with no client.
constexpr auto kNoClientMessage = "OAuth metadata on disk but no keyring entry; treating as unprovisioned";
constexpr auto kOtherGatewayMessage = "stored OAuth client belongs to a different gateway; re-provisioning";

// Stands in for the gateway's provisioning answer. Its two scopes let the tests see their order
// and layout in the record.
gateway::OstrelOAuthClientResponse client(std::string id, std::string secret) {
    return {std::move(id), std::move(secret), {"hook:govern", "hook:track"}, "http://127.0.0.1:9000/oauth/token"};
}

class OAuthStoreTest : public ::testing::Test {
protected:
    // Worked out from the cache file's folder and not from oauth_client_path, so that function's
    // answer can be checked against it.
    std::filesystem::path file() const { return home.cache_file().parent_path() / "oauth_client.json"; }

    CredentialHome home;
    // Built from `home`, which must therefore be declared before it.
    platform::Environment env = home.env();
    SecretStore store{testing::no_credential_store()};
};

TEST_F(OAuthStoreTest, SavesAPrettyPrivateRecordAndKeepsTheSecretOutOfIt) {
    // The trailing slash must survive into the record: gateways are put in canonical form when
    // they are compared, not when they are saved.
    ASSERT_TRUE(save_client(store, client("hook-client-1", "s3cr3t-value"), "https://gw.example/", env));
    EXPECT_EQ(oauth_client_path(env), file());
    EXPECT_EQ(testing::read_file(file()), R"({
  "client_id": "hook-client-1",
  "token_endpoint": "http://127.0.0.1:9000/oauth/token",
  "scopes": [
    "hook:govern",
    "hook:track"
  ],
  "gateway": "https://gw.example/"
})");
    // The mask leaves the nine read, write and execute bits, which must be exactly 0600; a bit for
    // group or others fails the test.
    EXPECT_EQ(std::filesystem::status(file()).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

    const auto loaded = load_client(store, env);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().text();
    ASSERT_TRUE(loaded->has_value());
    EXPECT_EQ((*loaded)->client_secret, "s3cr3t-value");
    EXPECT_EQ((*loaded)->creds, (StoredCreds{"hook-client-1", "http://127.0.0.1:9000/oauth/token",
                                             {"hook:govern", "hook:track"}, "https://gw.example/"}));
}

TEST_F(OAuthStoreTest, ReadsRecordsStrictlyButToleratesUnknownAndMissingOptionalKeys) {
    // The unknown key is skipped, and the absent scopes and gateway become an empty list and no
    // value. A repeated key is refused, as neither of its values could be preferred.
    const auto lenient = json::read_text<StoredCreds>(R"({"client_id":"c","token_endpoint":"e","extra":1})");
    ASSERT_TRUE(lenient.has_value());
    EXPECT_EQ(*lenient, (StoredCreds{"c", "e", {}, std::nullopt}));
    EXPECT_FALSE(json::read_text<StoredCreds>(R"({"client_id":"c","client_id":"d","token_endpoint":"e"})"));

    // A record without a required key is an error, unlike an absent file or secret, which means no
    // client.
    testing::write_file(file(), R"({"token_endpoint":"e"})");
    const auto missing = load_client(store, env);
    ASSERT_FALSE(missing.has_value());
    EXPECT_NE(missing.error().as<PluginOAuthError::CredsDecode>(), nullptr);
    EXPECT_EQ(missing.error().text(), "decode OAuth client credentials: missing field `client_id`");
}

TEST_F(OAuthStoreTest, NoFileOrNoSecretIsNoClient) {
    EXPECT_EQ(load_client(store, env).value(), std::nullopt);

    testing::write_file(file(), R"({"client_id":"orphan","token_endpoint":"e"})");
    const LogCapture logs;
    EXPECT_EQ(load_client(store, env).value(), std::nullopt);
    const auto warned = logs.with_message(kNoClientMessage);
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].target, "nimbrel_ostrel::auth::plugin_oauth");
    EXPECT_EQ(warned[0].field("client_id"), "orphan");
    // Loading leaves the orphaned record where it is.
    EXPECT_TRUE(std::filesystem::exists(file()));
}

TEST_F(OAuthStoreTest, WithoutACacheFolderLoadFailsAndDeleteHasNothingToDo) {
    const platform::Environment bare(std::map<std::string, std::string, std::less<>>{});
    EXPECT_EQ(oauth_client_path(bare), std::nullopt);
    const auto loaded = load_client(store, bare);
    ASSERT_FALSE(loaded.has_value());
    EXPECT_EQ(loaded.error().text(), "OAuth client credentials path is unresolvable");
    // With no path there can be no record to delete, so this succeeds where loading fails.
    EXPECT_TRUE(delete_client(store, bare).has_value());
}

TEST_F(OAuthStoreTest, ReplacingTheClientRemovesTheSecretOfTheOldOne) {
    ASSERT_TRUE(save_client(store, client("old", "old-secret"), "https://gw.example", env));
    ASSERT_TRUE(save_client(store, client("new", "new-secret"), "https://gw.example", env));
    EXPECT_EQ(store.secret("old").value(), std::nullopt);
    EXPECT_EQ(store.secret("new").value(), "new-secret");

    // Saving the same id again must not run into the clean-up of the old client: removing the
    // secret under "new" after writing it would lose the rotated one.
    ASSERT_TRUE(save_client(store, client("new", "rotated-secret"), "https://gw.example", env));
    EXPECT_EQ(store.secret("new").value(), "rotated-secret");
}

TEST_F(OAuthStoreTest, DeleteRemovesSecretAndFile) {
    EXPECT_TRUE(delete_client(store, env).has_value());

    ASSERT_TRUE(save_client(store, client("c1", "s1"), "https://gw.example", env));
    ASSERT_TRUE(delete_client(store, env).has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_EQ(store.secret("c1").value(), std::nullopt);

    // The secret is already gone: the file still goes.
    ASSERT_TRUE(save_client(store, client("c2", "s2"), "https://gw.example", env));
    ASSERT_TRUE(store.remove_secret("c2"));
    ASSERT_TRUE(delete_client(store, env).has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));
}

TEST_F(OAuthStoreTest, AMalformedRecordDoesNotBlockDeletion) {
    // No client id can be read from this, so there is no secret to look up; deletion warns with
    // the path and removes the file anyway.
    testing::write_file(file(), "{not json");
    const LogCapture logs;
    ASSERT_TRUE(delete_client(store, env).has_value());
    EXPECT_FALSE(std::filesystem::exists(file()));
    const auto warned = logs.with_message("discarding unreadable OAuth client credentials");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].field("path"), file().string());
}

TEST_F(OAuthStoreTest, ClientForGatewayComparesCanonicalGateways) {
    struct Case {
        std::optional<std::string> recorded;
        std::string in_force;
        bool kept;
    };
    // The second pair matches because case in scheme and host does not count, 443 is the default
    // port of https and the final slash is dropped. A record with no gateway cannot be shown to
    // belong to the one in force, so its client is not kept.
    const std::vector<Case> cases = {
        {"https://gw.example/", "https://gw.example", true},
        {"HTTPS://GW.example:443", "https://gw.example/", true},
        {"https://gw.example", "https://other.example", false},
        {std::nullopt, "https://gw.example", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.recorded.value_or("<none>") + " vs " + c.in_force);
        // With the secret in place, a client that is not returned was turned away for its gateway
        // and not for a missing secret.
        ASSERT_TRUE(store.set_secret("c1", "s1"));
        StoredCreds creds{"c1", "https://gw.example/oauth/token", {}, c.recorded};
        testing::write_file(file(), json::Value(creds).dump(2));
        const LogCapture logs;
        const auto found = client_for_gateway(store, c.in_force, env);
        ASSERT_TRUE(found.has_value()) << found.error().text();
        EXPECT_EQ(found->has_value(), c.kept);
        const auto info = logs.with_message(kOtherGatewayMessage);
        ASSERT_EQ(info.size(), c.kept ? 0u : 1u);
        if (!c.kept) {
            EXPECT_EQ(info[0].target, "ostrel::auth::plugin-oauth");
            EXPECT_EQ(info[0].field("client_id"), "c1");
            EXPECT_EQ(info[0].field("stored_gateway"), c.recorded.value_or("<unrecorded>"));
            // The stored gateway is logged as it was written, the one in force in its canonical
            // form.
            EXPECT_EQ(info[0].field("gateway"), *config::trust::normalize_gateway_url(c.in_force));
        }
        EXPECT_TRUE(std::filesystem::exists(file()));
    }
}

TEST_F(OAuthStoreTest, ClientForGatewayRefusesAGatewayThatIsNotAUrl) {
    ASSERT_TRUE(save_client(store, client("c1", "s1"), "https://gw.example", env));
    const auto found = client_for_gateway(store, "not a url", env);
    ASSERT_FALSE(found.has_value());
    // The gateway in force has to be normalized before it can be compared, and that failure comes
    // back with its own text unchanged.
    ASSERT_NE(found.error().as<PluginOAuthError::Trust>(), nullptr);
    EXPECT_EQ(found.error().text(), found.error().as<PluginOAuthError::Trust>()->source.text());
}

TEST(SecretStoreTest, FallsBackToMemoryOnceWithAWarningAndNeverShowsASecret) {
    // Atomic because the opener runs on whichever of the threads below gets there first.
    std::atomic<int> opened{0};
    SecretStore store([&opened]() -> std::expected<const platform::CredentialStore*, platform::CredentialStoreError> {
        ++opened;
        return std::unexpected(platform::CredentialStoreError{"no session bus"});
    });
    // Neither building the store nor describing it opens the credential store; the first real use
    // does.
    EXPECT_EQ(store.debug(), "SecretStore { backend: <uninit> }");
    const LogCapture logs;
    std::vector<std::thread> users;
    // Four first uses race, and they must share one opening and one warning.
    for (int i = 0; i < 4; ++i) users.emplace_back([&store] { EXPECT_TRUE(secret_store::is_memory_only(store)); });
    for (auto& user : users) user.join();
    EXPECT_EQ(opened.load(), 1);

    const auto warned = logs.with_message(
        "no OS credential store available; holding the OAuth client secret in memory for this process only. It is "
        "re-provisioned from the gateway on restart, so hooks keep working, but a second process (e.g. `doctor`) "
        "will report no client. Install a Secret Service provider (gnome-keyring), or allow kernel keyrings (docker: "
        "--security-opt seccomp=unconfined), to make it persistent.");
    ASSERT_EQ(warned.size(), 1u);
    EXPECT_EQ(warned[0].level, obs::Level::Warn);
    EXPECT_EQ(warned[0].target, "ostrel::auth::keystore");
    EXPECT_EQ(warned[0].field("error"), "no session bus");

    ASSERT_TRUE(store.set_secret("c1", "top-secret"));
    EXPECT_EQ(store.debug(), "SecretStore { backend: Memory { entries: 1 } }");
    ASSERT_TRUE(store.remove_secret("c1"));
    // Removing a secret that is already gone succeeds.
    ASSERT_TRUE(store.remove_secret("c1"));
    EXPECT_EQ(store.secret("c1").value(), std::nullopt);
}

}  // namespace
}  // namespace ostrel::auth::plugin_oauth
