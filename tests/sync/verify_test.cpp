// The manifest's signature check and the gated reading of its payload: signatures made with
// the test gateway's key, hand-made Ed25519 vectors that only a strict verifier refuses, and
// payloads around the fixture.
#include <sodium.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base64.hpp"
#include "brand.hpp"
#include "semver.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::sync::manifest {
namespace {

using V = ManifestVerifyError;

// Standard alphabet with padding. sodium's length macro counts the closing NUL, which
// sodium_bin2base64 writes, so one character is cut off at the end: 64 bytes need 89 characters of
// room and give 88 of text.
std::string b64(std::string_view bytes) {
    std::string out(sodium_base64_ENCODED_LEN(bytes.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                      sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);
    return out;
}

// The streamed message is evaluated only when the expectation fails, so error() is never called on
// a good result. After a failure the test goes on with an empty envelope.
SignedManifestEnvelope envelope_of(const json::Value& v) {
    auto envelope = json::read<SignedManifestEnvelope>(v);
    EXPECT_TRUE(envelope) << envelope.error().text();
    return envelope.value_or(SignedManifestEnvelope{});
}

// parse_payload does not look at the signature, so an empty one is enough for the tests that are
// only about the payload.
SignedManifestEnvelope unsigned_envelope(std::string payload) { return {std::move(payload), ""}; }

// The smallest plain release above this build. It is computed so that the version gate test keeps
// holding when the build's version changes.
std::string next_patch_of_build() {
    auto version = semver::parse(brand::current().version).value();
    return fmt::format("{}.{}.{}", version.major, version.minor, version.patch + 1);
}

// `key` is initialised from `routes`, and members are built in the order they are declared, so
// `routes` has to stay first.
class Signed : public ::testing::Test {
protected:
    testing::ManifestRoutes routes;
    std::string key = routes.public_key();
};

TEST_F(Signed, TheGatewaysSignatureVerifiesAndTrimmedKeysToo) {
    const auto envelope = envelope_of(routes.envelope(testing::kManifestPayload));
    // The last variant wraps the key in a no-break space and an em space, so trimming has to cover
    // Unicode white space and not only ASCII.
    for (const auto& k : {key, "  " + key + "\n", "\u00a0" + key + "\u2003"}) {
        auto verified = verify_signature(envelope, k);
        EXPECT_TRUE(verified) << verified.error().text();
    }
    auto padded = envelope;
    padded.signature = " " + padded.signature + "\r\n";
    EXPECT_TRUE(verify_signature(padded, key));
}

TEST_F(Signed, AnyChangeOfThePayloadBytesFailsVerify) {
    const auto envelope = envelope_of(routes.envelope(testing::kManifestPayload));
    auto changed = envelope;
    // Same length and still valid JSON: only one letter differs, so nothing but the signature can
    // notice the change.
    changed.payload[changed.payload.find("acme-review")] = 'A';
    auto reserialised = envelope;
    // Parsing and dumping keeps the meaning but changes the white space. The signature covers the
    // exact bytes of the string, so the payload must never be written anew before the check. The
    // assertion below makes sure the text really changed.
    reserialised.payload = json::Value::parse(envelope.payload).dump();
    ASSERT_NE(reserialised.payload, envelope.payload);
    for (const auto& e : {changed, reserialised}) {
        auto verified = verify_signature(e, key);
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().as<V::Verify>()) << verified.error().text();
    }
}

TEST_F(Signed, JsonEscapesAreUndoneBeforeTheBytesAreChecked) {
    // The wire text carries "\u00e9" and "\/"; the signature covers the unescaped string.
    const std::string payload = R"({"note":"café/x"})";
    // The dumped envelope holds the letter é as raw UTF-8. It is then swapped for an escaped
    // spelling of the same text, which a JSON reader must turn back into the signed bytes.
    auto wire = routes.envelope(payload).dump();
    const auto at = wire.find("caf\u00e9");
    ASSERT_NE(at, std::string::npos);
    wire.replace(at, std::string("caf\u00e9/").size(), "caf\\u00e9\\/");
    auto envelope = json::read_text<SignedManifestEnvelope>(wire);
    ASSERT_TRUE(envelope) << envelope.error().text();
    EXPECT_EQ(envelope->payload, payload);
    EXPECT_TRUE(verify_signature(*envelope, key));
}

TEST_F(Signed, KeyAndSignatureFailuresInOrder) {
    const auto envelope = envelope_of(routes.envelope(testing::kManifestPayload));
    const auto raw_key = base64::decode_standard(key).value();
    // The same key in the URL-safe alphabet, where - and _ take the place of + and /. Only the
    // standard alphabet is accepted.
    std::string url_safe = key;
    for (auto& c : url_safe) c = c == '+' ? '-' : c == '/' ? '_' : c;
    // 32 bytes holding the little-endian number 2 as the y coordinate, for which the curve has no
    // point. The length is right, so the check gets as far as decoding the point.
    const std::string not_a_point = b64(std::string("\x02", 1) + std::string(31, '\0'));
    auto short_signature = envelope;
    // 63 bytes encode to 84 characters without padding, so this is valid base64 and fails on its
    // length alone.
    short_signature.signature = b64(base64::decode_standard(envelope.signature).value().substr(0, 63));
    auto unpadded_signature = envelope;
    // 64 bytes encode to 86 characters and two padding signs. Removing both leaves all data in
    // place, so it is the missing padding that is refused.
    unpadded_signature.signature.pop_back();
    unpadded_signature.signature.pop_back();

    // An empty `text` means that only the name of the error is checked, not its wording.
    struct Case {
        std::string name;
        SignedManifestEnvelope envelope;
        std::string key;
        std::string text;
    };
    const std::vector<Case> cases = {
        {"unpadded key", envelope, key.substr(0, 43), ""},
        {"31 bytes", envelope, b64(raw_key.substr(0, 31)), "pubkey must be 32 bytes (ed25519), got 31"},
        {"33 bytes", envelope, b64(raw_key + "x"), "pubkey must be 32 bytes (ed25519), got 33"},
        {"no curve point", envelope, not_a_point, "pubkey parse: the bytes do not decode to a point of the curve"},
        {"63-byte signature", short_signature, key, "signature must be 64 bytes (ed25519), got 63"},
        {"unpadded signature", unpadded_signature, key, ""},
    };
    // Matched to `cases` by index, so a row added there needs its name at the same place here. The
    // key is decoded, measured and then parsed as a point, and each stage has an error of its own.
    const std::vector<std::string_view> variants = {"PubkeyBase64", "PubkeyLength", "PubkeyLength",
                                                    "PubkeyParse",  "SignatureLength", "SignatureBase64"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        auto verified = verify_signature(cases[i].envelope, cases[i].key);
        ASSERT_FALSE(verified) << cases[i].name;
        EXPECT_EQ(verified.error().name(), variants[i]) << cases[i].name << ": " << verified.error().text();
        if (!cases[i].text.empty()) {
            EXPECT_EQ(verified.error().text(), cases[i].text);
        }
    }
    // A key with neither + nor / is spelled the same in both alphabets and would rightly verify,
    // so the check is skipped for it.
    if (url_safe != key) {
        auto verified = verify_signature(envelope, url_safe);
        ASSERT_FALSE(verified);
        EXPECT_TRUE(verified.error().as<V::PubkeyBase64>());
    }
}

// Vectors a lax Ed25519 verifier accepts: the equation [S]B = R + [h]A holds, but S is not
// reduced, or R and the key are of small order.
TEST(StrictVerify, RefusesNonCanonicalSAndSmallOrderPoints) {
    unsigned char pk[crypto_sign_PUBLICKEYBYTES];
    unsigned char sk[crypto_sign_SECRETKEYBYTES];
    crypto_sign_keypair(pk, sk);
    const std::string payload = R"({"manifest":"vector"})";
    unsigned char sig[crypto_sign_BYTES];
    crypto_sign_detached(sig, nullptr, reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), sk);
    const std::string key(reinterpret_cast<const char*>(pk), sizeof pk);
    const std::string good(reinterpret_cast<const char*>(sig), sizeof sig);
    // The untouched signature has to pass first; otherwise the refusals below could come from a
    // mistake in the set-up.
    ASSERT_TRUE(verify_signature({payload, b64(good)}, b64(key)));

    // S + L, little-endian: the same scalar modulo L.
    static constexpr unsigned char L[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                            0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                            0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};
    std::string s_plus_l = good;
    unsigned carry = 0;
    // Adds byte by byte with a carry. S is the second half of the signature, hence the offset of
    // 32. A byte 0x20 plus 0xed gives 0x10d: 0x0d is stored and 1 carried on. The cast to unsigned
    // char matters where char is signed, since bytes from 0x80 up would turn negative. S is below
    // L, so the sum stays below 2^253 and no carry is left at the end.
    for (int i = 0; i < 32; ++i) {
        const unsigned sum = static_cast<unsigned char>(s_plus_l[32 + i]) + L[i] + carry;
        s_plus_l[32 + i] = static_cast<char>(sum & 0xff);
        carry = sum >> 8;
    }
    // The identity point: of small order, and a valid encoding.
    const std::string identity = std::string("\x01", 1) + std::string(31, '\0');
    // With the identity as the key as well, [h]A is the identity for every h, so both sides of the
    // equation agree whatever the payload says. A lax verifier would take this one signature for
    // any manifest.
    const std::string small_order_all = identity + std::string(32, '\0');  // R = identity, S = 0
    const std::string small_r = identity + std::string(32, '\0');

    struct Case {
        const char* name;
        std::string signature;
        std::string key;
    };
    for (const auto& c : {Case{"S + L", s_plus_l, key}, Case{"small-order R", small_r, key},
                          Case{"small-order key and R", small_order_all, identity}}) {
        auto verified = verify_signature({payload, b64(c.signature)}, b64(c.key));
        ASSERT_FALSE(verified) << c.name;
        // The error must be Verify and not a key error: the identity decodes as a point, so the
        // key passes parsing and is refused by the strict check.
        EXPECT_TRUE(verified.error().as<V::Verify>()) << c.name << ": " << verified.error().text();
    }
}

std::expected<SignedManifest, ManifestVerifyError> parse(std::string payload) {
    return parse_payload(unsigned_envelope(std::move(payload)));
}

TEST(ParsePayload, TheFixtureReadsWhole) {
    auto manifest = parse(std::string(testing::kManifestPayload));
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->manifest_version.text(), "2026-12-16T09:30:00Z-5f3a9c1e");
    EXPECT_EQ(manifest->plugins.size(), 2u);
    EXPECT_EQ(manifest->tenant_id->str(), "acme");
    // display_name is optional in a user; the fixture sets it so that the filled case is read too.
    EXPECT_EQ(manifest->user->display_name, "Dana");
    EXPECT_FALSE(manifest->enabled_hosts.empty());
    EXPECT_FALSE(manifest->marketplaces.empty());
}

constexpr std::string_view kRequiredOnly = R"({
  "manifest_version": "2026-12-16T09:30:00Z-5f3a9c1e",
  "issued_at": "2026-12-16T09:30:00Z",
  "not_before": "2026-12-16T09:25:00+01:00",
  "user_id": "user-7f3c",
  "plugins": [],
  "managed_mcp_servers": [],
  "revocations": []
})";

TEST(ParsePayload, SevenRequiredKeysReadWithEveryDefault) {
    auto manifest = parse(std::string(kRequiredOnly));
    ASSERT_TRUE(manifest) << manifest.error().text();
    EXPECT_EQ(manifest->min_schema_version, 0u);
    EXPECT_FALSE(manifest->min_ostrel_version);
    // The offset is applied on reading and the time is written back in UTC: 09:25 at +01:00 is
    // 08:25Z.
    EXPECT_EQ(rfc3339::format(manifest->not_before), "2026-12-16T08:25:00Z");
    EXPECT_FALSE(manifest->tenant_id);
    EXPECT_FALSE(manifest->user);
    EXPECT_FALSE(manifest->desktop_policy);
    EXPECT_EQ(manifest->auto_update, AutoUpdate::Staged);
    EXPECT_FALSE(manifest->allow_claude_ai_connectors);
    EXPECT_TRUE(manifest->skills.empty() && manifest->rules.empty() && manifest->agents.empty() &&
                manifest->hooks.empty() && manifest->artifacts.empty() && manifest->enabled_hosts.empty() &&
                manifest->host_model_protocols.empty() && manifest->diagnostics.empty() &&
                manifest->marketplaces.empty());
}

std::string with(std::string_view extra) {
    std::string text(kRequiredOnly);
    text.insert(text.rfind('}'), fmt::format(",\n  {}\n", extra));
    return text;
}

TEST(ParsePayload, ValuesThatFailTheWholePayload) {
    // A default covers a missing key, not a null, for skills, desktop_policy and
    // allow_claude_ai_connectors. The last row repeats a key that kRequiredOnly already has. Only
    // a part of each message is compared, since the full text also carries a prefix and a
    // position.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"("allow_claude_ai_connectors": null)", "invalid type: null"},
        {R"("enabled_hosts": ["OpenCode"])",
         "unknown variant `OpenCode`, expected one of `claude-code`, `claude-desktop`, `codex`, `codex-cli`, "
         "`opencode`, `opencode-cli`, `hermes`"},
        {R"("host_model_protocols": {"Codex": []})", "unknown variant `Codex`"},
        {R"("desktop_policy": {"schema_version": 2})", "desktop_policy requires schema_version: 1"},
        {R"("desktop_policy": {"schema_version": 0, "settings": {"x": 1}})", "desktop_policy requires schema_version: 1"},
        {R"("desktop_policy": {"schema_version": 1, "settings": {"inferenceGatewayHeaders": {}}})",
         "unsupported Desktop setting inferenceGatewayHeaders; use the documented current spelling"},
        {R"("desktop_policy": null)", "invalid type: null"},
        {R"("skills": null)", "invalid type: null"},
        {R"("plugins": [])", "duplicate field `plugins`"},
    };
    for (const auto& [extra, expected] : cases) {
        auto manifest = parse(with(extra));
        ASSERT_FALSE(manifest) << extra;
        ASSERT_TRUE(manifest.error().as<V::PayloadParse>()) << manifest.error().text();
        EXPECT_NE(manifest.error().text().find(expected), std::string::npos) << manifest.error().text();
    }
}

TEST(ParsePayload, AcceptedVariations) {
    // Null is fine for the three optional values listed here, and unknown keys are ignored, so a
    // newer gateway can add some. Schema version 0 passes only without settings; the same version
    // with settings is refused in the test above.
    const std::vector<std::string> cases = {
        R"("enabled_hosts": ["opencode-cli", "claude-code"])",
        R"("tenant_id": null, "user": null, "min_ostrel_version": null)",
        R"("desktop_policy": {"schema_version": 0})",
        R"("an_unknown_key": {"whatever": [1, 2]})",
        R"("host_model_protocols": {"codex": ["responses"]})",
    };
    for (const auto& extra : cases) {
        auto manifest = parse(with(extra));
        EXPECT_TRUE(manifest) << extra << ": " << manifest.error().text();
    }
}

TEST(ParsePayload, EmptyDesktopPolicyIsVersionOneWithoutSettings) {
    auto manifest = parse(with(R"("desktop_policy": {})"));
    ASSERT_TRUE(manifest) << manifest.error().text();
    // A missing schema_version counts as 1, and missing settings stay apart from an empty settings
    // object.
    EXPECT_EQ(manifest->desktop_policy, (install::mdm::desktop_policy::Raw{1, std::nullopt}));
    manifest = parse(with(R"("desktop_policy": {"settings": {"sshHostAllowlist": ["a", "b"]}})"));
    ASSERT_TRUE(manifest) << manifest.error().text();
    // Settings are kept as compact JSON text and not as a parsed value, so the spaces of the input
    // are gone.
    EXPECT_EQ(manifest->desktop_policy->settings, R"({"sshHostAllowlist":["a","b"]})");
}

TEST(ParsePayload, UserWithoutDisplayNameIsWrittenWithNull) {
    auto manifest = parse(with(R"("user": {"id": "user-7f3c", "name": "Dana", "email": "d@a.example"})"));
    ASSERT_TRUE(manifest) << manifest.error().text();
    json::Value written = *manifest->user;
    // Writing fills in what the input left out: display_name as null and roles as an empty list,
    // so the written object has the same keys for every user.
    EXPECT_EQ(written.dump(), R"({"id":"user-7f3c","name":"Dana","email":"d@a.example","display_name":null,"roles":[]})");
}

TEST(ParsePayload, MissingRequiredKeyNamesIt) {
    std::string text(kRequiredOnly);
    text.erase(text.find(R"(,
  "revocations": [])"), std::string_view(R"(,
  "revocations": [])").size());
    auto manifest = parse(text);
    ASSERT_FALSE(manifest);
    EXPECT_EQ(manifest.error().text(), "manifest payload parse: missing field `revocations` at line 8 column 1");
}

TEST(ParsePayload, AFailureIsPlacedAtItsValue) {
    auto manifest = parse(with(R"("auto_update": "sometimes")"));
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().text().ends_with(" at line 10 column 18")) << manifest.error().text();
}

TEST(ParsePayload, SchemaGateComesBeforeTheReading) {
    // The payload lacks required keys and its plugins have the wrong type, yet the schema error
    // wins. The gate keys are probed before the full read, so a manifest from a newer schema is
    // reported as such and not as garbage.
    auto manifest = parse(R"({"min_schema_version": 3, "plugins": "garbage"})");
    ASSERT_FALSE(manifest);
    const auto* schema = manifest.error().as<V::SchemaTooNew>();
    ASSERT_TRUE(schema) << manifest.error().text();
    EXPECT_EQ(schema->required, 3u);
    EXPECT_EQ(schema->supported, 2u);
    // The highest supported version itself passes; only a greater one is refused.
    EXPECT_TRUE(parse(with(R"("min_schema_version": 2)")));
    // The array form of the probe is read too.
    manifest = parse(R"([3, null])");
    ASSERT_FALSE(manifest);
    EXPECT_TRUE(manifest.error().as<V::SchemaTooNew>()) << manifest.error().text();
}

TEST(ParsePayload, VersionGate) {
    const std::string build(brand::current().version);
    // The build is its own lowest acceptable version, and a pre-release such as build-beta ranks
    // below the release it leads to, so both minimums are met.
    const auto passes = {build, build + "-beta", std::string("0.1.0")};
    for (const auto& minimum : passes) {
        auto manifest = parse(with(fmt::format(R"("min_ostrel_version": "{}")", minimum)));
        EXPECT_TRUE(manifest) << minimum << ": " << manifest.error().text();
    }
    // "latest" and "1.2" are no full semantic versions. A minimum that can't be read counts as not
    // met, and the error repeats it as written. The payload holds nothing else, so this gate too
    // comes before the check for missing fields.
    for (const auto& minimum : {next_patch_of_build(), std::string("latest"), std::string("1.2")}) {
        auto manifest = parse(fmt::format(R"({{"min_ostrel_version": "{}"}})", minimum));
        ASSERT_FALSE(manifest) << minimum;
        const auto* old = manifest.error().as<V::OstrelTooOld>();
        ASSERT_TRUE(old) << manifest.error().text();
        EXPECT_EQ(old->local, build);
        EXPECT_EQ(old->required, minimum);
    }
}

TEST(ParsePayload, AFailedProbeSkipsTheGates) {
    // A wrong type or a repeated key makes the probe fail. No gate error is raised then; the full
    // read runs and reports the problem as a PayloadParse. In the second text the value 3 alone
    // would have been too new, so the duplicate is what decides.
    for (const auto* text : {R"({"min_schema_version": "3"})", R"({"min_schema_version": 3, "min_schema_version": 3})",
                             R"({"min_ostrel_version": 99})"}) {
        auto manifest = parse(text);
        ASSERT_FALSE(manifest) << text;
        EXPECT_TRUE(manifest.error().as<V::PayloadParse>()) << text << ": " << manifest.error().text();
    }
}

TEST(BuildMeetsMinVersion, PrecedenceWithoutBuildMetadata) {
    const auto min = [](const char* t) { return semver::parse(t).value(); };
    EXPECT_TRUE(build_meets_min_version("0.74.0", min("0.74.0")));
    EXPECT_TRUE(build_meets_min_version("0.74.0", min("0.74.0-beta")));
    // Build metadata after the plus sign has no rank, so b1 and b2 count as equal.
    EXPECT_TRUE(build_meets_min_version("0.74.0+b1", min("0.74.0+b2")));
    // The build is on the pre-release side here: 0.74.0-rc.1 comes before 0.74.0 and does not meet
    // it.
    EXPECT_FALSE(build_meets_min_version("0.74.0-rc.1", min("0.74.0")));
    EXPECT_FALSE(build_meets_min_version("0.74.0", min("0.74.1")));
    // The leading v makes the build's own version unreadable. That gives false even against the
    // much lower 0.1.0, so an unknown build never passes the gate.
    EXPECT_FALSE(build_meets_min_version("v0.74.0", min("0.1.0")));
}

}  // namespace
}  // namespace ostrel::sync::manifest
