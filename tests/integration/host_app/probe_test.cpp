// Probe facts over a real metadata folder holding the stored manifest envelope.
#include "integration/host_app/probe.hpp"

#include <gtest/gtest.h>

#include "basedirs.hpp"
#include "integration/host_fixture.hpp"
#include "support/log_capture.hpp"
#include "sync/manifest_fixture.hpp"
#include "sync/registry_refresh.hpp"

namespace ostrel::integration::host_app::probe {
namespace {

namespace fs = std::filesystem;
using models::ModelProtocol;

// The log capture selects entries by this text, so it must match the logged message exactly.
constexpr std::string_view kUnreadable = "host profile facts are unreadable; host probes report their settings as unverifiable";

// Adds a stored manifest to the temporary host home. Tests put an envelope in the metadata folder
// first and gather the facts afterwards, because gathering reads what is on disk.
class ProbeFacts : public testing::HostHome {
protected:
    // Stores through the production writer and takes the payload as plain text, so a test can also
    // store one that does not decode. A failed ASSERT leaves just this helper; the calling test
    // goes on.
    void store_envelope(std::string_view gateway_url, std::string payload) {
        const auto dir = sync::registry_refresh::ensure_metadata_dir(env());
        ASSERT_TRUE(dir) << dir.error().text();
        const auto written = sync::registry_refresh::write_envelope_record(
            *dir, gateway_url, sync::manifest::SignedManifestEnvelope{std::move(payload), "c2ln"}, std::nullopt);
        ASSERT_TRUE(written) << written.error().text();
    }
    // Names the file directly so that a test can put broken bytes where the reader looks.
    fs::path envelope_file() const { return *basedirs::metadata_dir(env()) / "manifest-envelope.json"; }
};

TEST_F(ProbeFacts, WithoutAStoredManifestTheInputsHaveNoOverrides) {
    const auto context = host_context(port);
    const auto facts = profile_facts(context);
    // Having no manifest is a normal state: the inputs are still valid, with the base URL built
    // from the port.
    ASSERT_TRUE(facts.inputs) << facts.inputs.error().text();
    EXPECT_TRUE(facts.inputs->overrides.empty());
    EXPECT_EQ(facts.inputs->base_url, fmt::format("http://127.0.0.1:{}", port));
    EXPECT_EQ(facts.proxy_port, port);
    EXPECT_EQ(facts.lookup, context.lookup);
    EXPECT_FALSE(facts.writer_available);
}

TEST_F(ProbeFacts, TheStoredManifestOfTheGatewayInForceGivesTheHostModelProtocols) {
    // Storing under the URL of the gateway in force is what makes this manifest count; the next
    // test changes nothing but that URL.
    store_envelope(gateway.base_url(), std::string(testing::kManifestPayload));
    const auto facts = profile_facts(host_context(port));
    ASSERT_TRUE(facts.inputs) << facts.inputs.error().text();
    EXPECT_EQ(facts.inputs->overrides, (ProtocolOverrides{{HostKind::ClaudeCode, {ModelProtocol::Claude}},
                                                          {HostKind::OpenCode, {ModelProtocol::Claude, ModelProtocol::OpenAi}}}));
}

TEST_F(ProbeFacts, AManifestOfAnotherGatewayIsLeftOut) {
    store_envelope("https://other-gateway.example", std::string(testing::kManifestPayload));
    const auto stored = stored_manifest(env());
    ASSERT_TRUE(stored) << stored.error().text();
    // The outer result is a success and the inner value is empty: another gateway's manifest is
    // treated as none, not as an error.
    EXPECT_FALSE(*stored);
    const auto facts = profile_facts(host_context(port));
    ASSERT_TRUE(facts.inputs) << facts.inputs.error().text();
    EXPECT_TRUE(facts.inputs->overrides.empty());
}

TEST_F(ProbeFacts, AnUnreadableManifestMakesTheInputsTheErrorAndWarnsOncePerGathering) {
    using Kind = reapply::ProfileFactsError::Kind;
    // Each case pairs a way to damage the stored manifest with the error kind it must give. The
    // first breaks the envelope itself; the second has a sound envelope whose payload has a number
    // for `plugins`.
    struct Case {
        std::string name;
        std::function<void()> arrange;
        Kind kind;
    };
    const std::vector<Case> cases = {
        {"envelope not JSON", [&] {
             // The folder must exist before the raw write, as this case bypasses the writer.
             ASSERT_TRUE(sync::registry_refresh::ensure_metadata_dir(env()));
             testing::write_file(envelope_file(), "{not json");
         }, Kind::StoredEnvelope},
        {"payload not a manifest", [&] { store_envelope(gateway.base_url(), "{\"plugins\": 5}"); }, Kind::StoredDecode},
    };
    // The cases share one home, so the second replaces the broken file left by the first.
    for (const auto& c : cases) {
        c.arrange();
        // A new capture for each case, started after the arranging, keeps the count to the
        // warnings of one gathering.
        const testing::LogCapture log;
        const auto context = host_context(port);
        const auto facts = profile_facts(context);
        ASSERT_FALSE(facts.inputs) << c.name;
        EXPECT_EQ(facts.inputs.error().kind, c.kind) << c.name;
        const auto warnings = log.with_message(kUnreadable);
        ASSERT_EQ(warnings.size(), 1u) << c.name;
        EXPECT_EQ(warnings.front().level, obs::Level::Warn);
        // The log and the returned error must tell the same story, so the field is compared with
        // the error's own text.
        EXPECT_EQ(warnings.front().field("error"), facts.inputs.error().text()) << c.name;
    }
}

}  // namespace
}  // namespace ostrel::integration::host_app::probe
