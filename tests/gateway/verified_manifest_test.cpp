// The trust decision of a sync over real sockets: pins from the configuration file (under a
// temporary XDG_CONFIG_HOME) and from machine policy hives in a temporary folder, and trust on
// first use against the test gateway's key route.
#include <cstdlib>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "brand.hpp"
#include "config/edit.hpp"
#include "config/file.hpp"
#include "config/store/windows_registry.hpp"
#include "config/trust.hpp"
#include "gateway/fetch.hpp"
#include "net/client_fixture.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/scoped_environment.hpp"
#include "support/temp_dir.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::gateway {
namespace {

namespace fs = std::filesystem;
namespace reg = config::store::windows_registry;
using sync::SyncError;
using sync::manifest::SignedManifestEnvelope;
using testing::RecordedRequest;
using testing::Response;

// Used both for the layout handed to the check and for the folder machine_pin writes to; the two
// must agree or the policy pin would not be found.
constexpr std::string_view kOwnKey = "SOFTWARE\\Policies\\nimbrel";
// The exact advice expected when a signature fails under a key attributed to the configuration
// file.
constexpr std::string_view kConfigRemedy =
    "Remove the [sync.trust] section from the config file, or run `install --apply --pubkey <base64>`, then sync "
    "again.";

using Checked = std::expected<sync::manifest::SignedManifest, SyncError>;

// The runtime's completion needs a default-constructible result.
boost::asio::awaitable<std::optional<Checked>> boxed(boost::asio::awaitable<Checked> task) {
    // An empty optional is the default value, and the awaited result fills it. The task is taken
    // by value, so this coroutine's frame owns it until it has finished.
    co_return co_await std::move(task);
}

// Gives each test its own configuration file, policy folders and gateway, with the gateway's URL
// configured and nothing pinned. check() plays one sync run, file_pin() reads back what that run
// left on disk, and machine_pin() puts a policy in place beforehand.
class VerifiedManifest : public testing::HttpClientFixture {
protected:
    void SetUp() override {
        HttpClientFixture::SetUp();
        // Has to come before the gateway URL is stored below, since that writes the configuration
        // file and would otherwise go to the real one.
        environment.set("XDG_CONFIG_HOME", (dir / "config").string());
        // Unset so that a value from the calling shell cannot take part in the test.
        environment.set(brand::env_var("CONFIG"), std::nullopt);
        routes.install(gateway);
        ASSERT_TRUE(config::set_gateway_url_at(gateway.base_url()).has_value());
    }

    testing::ScopedEnvironment environment;

    config::store::StoreLayout layout() const { return {dir / "machine", dir / "user", std::string(kOwnKey)}; }

    // The pin is JSON inside JSON: the record is dumped to a string first, and that string becomes
    // the data of a REG_SZ value. A second call replaces the first pin, because the file is opened
    // afresh.
    void machine_pin(std::string_view for_gateway, std::string_view key) const {
        const json::Value record{{"gateway", for_gateway}, {"key", key}, {"source", "policy"}};
        const json::Value values{{"manifestTrust", {{"type", "REG_SZ"}, {"data", record.dump()}}}};
        const auto folder = reg::key_folder(reg::Hive{config::store::PolicyHive::Machine, dir / "machine"}, kOwnKey);
        // An ofstream does not create missing folders. The stream on the next line is a temporary,
        // so the file is closed and complete before a check reads it.
        fs::create_directories(folder);
        std::ofstream(folder / reg::kValuesFile) << values.dump();
    }

    // The key the configuration file pins now, if any.
    std::optional<std::string> file_pin() const {
        // Reads from disk at every call, so it sees a pin that a check has just written.
        auto loaded = config::Config::load();
        // ASSERT macros return nothing and cannot be used in a function with a result, hence
        // EXPECT followed by an explicit return.
        EXPECT_TRUE(loaded) << loaded.error().text();
        if (!loaded || !loaded->sync || !loaded->sync->trust) return std::nullopt;
        return loaded->sync->trust->key;
    }

    // Signs with the key of the given routes. Passing routes that are not installed on the gateway
    // gives a well-formed envelope whose signature does not fit the key the gateway serves.
    SignedManifestEnvelope signed_by(const testing::ManifestRoutes& signer, std::string_view payload) const {
        return json::read<SignedManifestEnvelope>(signer.envelope(payload)).value();
    }

    Checked check(const SignedManifestEnvelope& envelope,
                  bool allow_unsigned, bool allow_tofu) {
        // Loaded anew for every check, as a separate run would, so a pin stored by an earlier
        // check takes effect in the next.
        auto loaded = config::Config::load();
        EXPECT_TRUE(loaded) << loaded.error().text();
        // The URL gets a trailing slash that the pins written by these tests lack, so a pin that
        // matches also shows that the slash does not matter.
        fetch::ManifestCheck context{GatewayClient{gateway.base_url() + "/", make_client()}, std::move(*loaded),
                                     runtime.blocking_executor(), layout(), {}};
        // The star takes the result out of the optional that boxed() put around it.
        return *runtime.run(boxed(fetch::verified_manifest(std::move(context), envelope, allow_unsigned, allow_tofu)));
    }

    testing::TempDir dir;
    testing::ManifestRoutes routes;
    // Must stay declared after `routes`, whose key signs it, because members are initialized in
    // order of declaration.
    SignedManifestEnvelope envelope = signed_by(routes, testing::kManifestPayload);
};

TEST_F(VerifiedManifest, FirstUseFetchesTheKeyVerifiesAndOnlyThenPins) {
    // An empty pin is the condition for first use, so the test is only meaningful if this holds.
    ASSERT_FALSE(file_pin());
    const auto manifest = check(envelope, false, true);
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->manifest_version.text(), "2026-12-16T09:30:00Z-5f3a9c1e");
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/pubkey").size(), 1u);
    EXPECT_EQ(file_pin(), routes.public_key());

    // Pinned now: the next run verifies under the pin without asking for the key.
    const auto again = check(envelope, false, false);
    // Both flags are off, which is refused when nothing is pinned, so success here rests on the
    // key stored by the first run.
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(gateway.requests_to("/v1/ostrel/pubkey").size(), 1u);
}

// Goes through the steps of first use in turn: getting the key, checking the signature, checking
// the schema, reading the manifest. The last two envelopes carry a valid signature, so a pin
// stored as soon as the signature held would be caught by them.
TEST_F(VerifiedManifest, FirstUseFailuresPinNothing) {
    // Has its own key pair and is not installed on the gateway; it only signs.
    const testing::ManifestRoutes stranger;
    struct Case {
        const char* name;
        std::optional<Response> key_answer;
        SignedManifestEnvelope envelope;
        std::string_view variant;
    };
    // An empty key answer means the normal key route is used and the failure has to come from the
    // envelope.
    const std::vector<Case> cases = {
        {"401 on the key route", Response::json(401, {}), envelope, "GatewayUnauthorized"},
        {"an empty object", Response::json(200, json::Value::object()), envelope, "Gateway"},
        {"a signature by another key", std::nullopt, signed_by(stranger, testing::kManifestPayload),
         "SignatureFailed"},
        {"a newer schema", std::nullopt, signed_by(routes, R"({"min_schema_version": 3})"), "SchemaTooNew"},
        {"a payload that does not read", std::nullopt, signed_by(routes, R"({"plugins": []})"), "ManifestShape"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The key route is set in every round, so an answer from an earlier case cannot carry
        // over. The handler keeps its own copy of the response.
        if (c.key_answer)
            gateway.route("GET", "/v1/ostrel/pubkey", [answer = *c.key_answer](const RecordedRequest&) { return answer; });
        else
            routes.install(gateway);
        const auto manifest = check(c.envelope, false, true);
        ASSERT_FALSE(manifest);
        EXPECT_EQ(manifest.error().name(), c.variant) << manifest.error().text();
        // Checked in every round also because a pin left behind would turn the remaining cases
        // into checks against a pin.
        EXPECT_FALSE(file_pin());
        if (c.variant == "GatewayUnauthorized") {
            EXPECT_NE(manifest.error().text().find("rejected the request"), std::string::npos) << manifest.error().text();
            EXPECT_NE(manifest.error().text().find("from pubkey"), std::string::npos) << manifest.error().text();
        }
        if (c.variant == "SignatureFailed") {
            const auto* failed = manifest.error().as<SyncError::SignatureFailed>();
            // The key was fetched a moment ago and is not stored, yet the failure names the
            // configuration file as its source and gives that file's remedy.
            EXPECT_EQ(failed->pin_source, "config file");
            EXPECT_EQ(failed->fix, kConfigRemedy);
            EXPECT_EQ(failed->gateway, gateway.base_url() + "/");
        }
    }
}

// Neither flag allows a way forward, so the refusal needs no key and the gateway's key route stays
// untouched.
TEST_F(VerifiedManifest, NothingPinnedWithoutFirstUseRefusesBeforeAnyRequest) {
    const auto manifest = check(envelope, false, false);
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().as<SyncError::PubkeyNotPinned>()) << manifest.error().text();
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/pubkey").empty());
}

// Both flags are on, yet no key is fetched or pinned: allowing unsigned manifests takes precedence
// over first use. An empty signature and a meaningless one are treated alike.
TEST_F(VerifiedManifest, UnsignedWithoutPinParsesWhateverTheSignature) {
    for (const auto* signature : {"", "garbage"}) {
        const auto manifest = check(SignedManifestEnvelope{std::string(testing::kManifestPayload), signature}, true, true);
        ASSERT_TRUE(manifest) << manifest.error().text();
    }
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/pubkey").empty());
    EXPECT_FALSE(file_pin());
    // Skipping the signature does not skip the schema check.
    const auto newer = check(SignedManifestEnvelope{R"({"min_schema_version": 9})", ""}, true, false);
    ASSERT_FALSE(newer);
    EXPECT_TRUE(newer.error().as<SyncError::SchemaTooNew>()) << newer.error().text();
}

TEST_F(VerifiedManifest, UnsignedIsRefusedUnderAPinForThisGateway) {
    // The pinned key is the one that signed the envelope, so the refusal is about the flag and not
    // about the signature.
    ASSERT_TRUE(config::trust::pin_in_config(gateway.base_url(), routes.public_key()).has_value());
    auto refused = check(envelope, true, false);
    ASSERT_FALSE(refused);
    ASSERT_TRUE(refused.error().as<SyncError::UnsignedRefusedPinned>()) << refused.error().text();
    EXPECT_EQ(refused.error().as<SyncError::UnsignedRefusedPinned>()->pin_source, "config file");

    // The pin in the configuration file is still there, so the error naming the managed policy
    // shows that the machine's pin is taken first.
    machine_pin(gateway.base_url(), routes.public_key());
    refused = check(envelope, true, false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().text(),
              fmt::format("--allow-unsigned refused: a manifest signing pubkey is pinned for {}/ (from the managed "
                          "policy); remove the pin to sync unsigned manifests",
                          gateway.base_url()));
}

TEST_F(VerifiedManifest, AMachinePinForAnotherGatewayIsStaleWhateverTheFlags) {
    // The key itself would verify the envelope; only the gateway it is pinned for differs.
    machine_pin("https://old-gateway.example", routes.public_key());
    // All four combinations of the two flags, since neither may get past a pin for another
    // gateway.
    for (const auto& [unsigned_flag, tofu] : {std::pair{false, false}, {false, true}, {true, false}, {true, true}}) {
        const auto manifest = check(envelope, unsigned_flag, tofu);
        ASSERT_FALSE(manifest);
        const auto* stale = manifest.error().as<SyncError::PubkeyStale>();
        ASSERT_TRUE(stale) << manifest.error().text();
        EXPECT_EQ(stale->pinned_for, "https://old-gateway.example");
        EXPECT_EQ(manifest.error().exit_status(), 8);
    }
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/pubkey").empty());
    EXPECT_FALSE(file_pin());
}

TEST_F(VerifiedManifest, APolicyPinThatNoLongerMatchesNamesThePolicyRemedy) {
    const testing::ManifestRoutes rotated;
    // First use is allowed below, but a pin for this gateway already exists. A mismatch has to end
    // in an error and must not fetch a replacement key.
    machine_pin(gateway.base_url(), rotated.public_key());
    const auto manifest = check(envelope, false, true);
    ASSERT_FALSE(manifest);
    const auto* failed = manifest.error().as<SyncError::SignatureFailed>();
    ASSERT_TRUE(failed) << manifest.error().text();
    EXPECT_EQ(failed->pin_source, "managed policy");
    // Searching backwards from position 0 can only match at the start, so this tests the prefix
    // and leaves the rest of the detail open.
    EXPECT_EQ(failed->detail.rfind("signature verification failed: ", 0), 0u) << failed->detail;
    EXPECT_TRUE(gateway.requests_to("/v1/ostrel/pubkey").empty());
}

}  // namespace
}  // namespace ostrel::gateway
