/*
 * Pins down how sync failures reach the user: the exact message of each error and the process exit
 * status that goes with it. Lower-level errors (manifest verification, applying plugins, io,
 * gateway, authentication) are wrapped into SyncError, and the tables check both the inner wording
 * and what the wrapper adds. The later tests cover the conversions: from_apply for apply errors,
 * stale_pin_remedy and from_verify for verification errors. The tests share no state and build
 * their errors from literals, so they can run in any order. Changing a message or status means
 * changing the matching row here.
 */
#include "sync/error.hpp"

#include <gtest/gtest.h>

#include "config/trust.hpp"
#include "install/mdm/claude_code_settings/helper.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"

namespace ostrel::sync {
namespace {

using manifest::ManifestVerifyError;
using V = ManifestVerifyError;

// Verification messages are checked alone first, because SyncError embeds some of them. The
// PayloadParse text, for example, reappears in parentheses inside the ManifestShape message of the
// next test.
TEST(ManifestVerifyError, Texts) {
    // Field order matters where both fields have the same type, since a swap would still compile.
    // SchemaTooNew{3, 2} is the required schema, then the supported one: "requires schema 3 ...
    // supports up to 2". OstrelTooOld{"0.74.0", "0.80.0"} is the running version, then the one the
    // gateway requires. The length errors carry only the actual size; the expected 32 and 64 are
    // part of the message.
    const std::vector<std::pair<ManifestVerifyError, std::string>> cases = {
        {{V::PubkeyBase64{"invalid padding"}}, "pubkey base64 decode: invalid padding"},
        {{V::PubkeyLength{31}}, "pubkey must be 32 bytes (ed25519), got 31"},
        {{V::PubkeyLengthMismatch{}}, "pubkey length mismatch"},
        {{V::PubkeyParse{"not a point"}}, "pubkey parse: not a point"},
        {{V::SignatureBase64{"invalid length 3"}}, "signature base64 decode: invalid length 3"},
        {{V::SignatureLength{65}}, "signature must be 64 bytes (ed25519), got 65"},
        {{V::SignatureLengthMismatch{}}, "signature length mismatch"},
        {{V::Verify{"bad signature"}}, "signature verification failed: bad signature"},
        {{V::PayloadParse{json::Error{"expected value"}}}, "manifest payload parse: expected value"},
        {{V::SchemaTooNew{3, 2}}, "manifest requires schema 3 but this ostrel supports up to 2; upgrade the ostrel"},
        {{V::OstrelTooOld{"0.74.0", "0.80.0"}}, "ostrel 0.74.0 is older than the 0.80.0 this gateway requires"},
    };
    // EXPECT rather than ASSERT lets the loop go on after a mismatch, so one run reports every
    // wrong row. The streamed name() tells which variant failed.
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text) << error.name();
}

// Some variants put a prefix before the nested error's text, such as "gateway: " or "credential
// cache: ", while Trust and Provision show the nested text with nothing added. Keep that
// difference in mind when adding a variant, or the message ends up with two prefixes or none.
TEST(SyncError, Texts) {
    using E = SyncError;
    // Only the message string shows up in the expected texts, not the error kind. The "(os error
    // 13)" tail is therefore part of this literal and is repeated in each row that wraps it.
    const io::Error denied = io::error(io::ErrorKind::PermissionDenied, "Permission denied (os error 13)");
    // Of the rejection's fields, "down" ends the rendered text, giving "gateway returned status
    // 500 from whoami: down". The last field, "x", does not appear in it.
    const auto rejected = gateway::GatewayError::rejected("whoami", 500, gateway::GatewayRejection{{}, {}, "down", "x"});
    // Several rows fix an argument order that is easy to get wrong. ReplayedManifest takes the
    // last applied version first and the incoming one second, but the message names the incoming
    // one first; it also keeps the +01:00 offset as written instead of converting to UTC.
    // OrgPluginsDenied puts the io text first and appends its hint last, so the hint must bring
    // its own leading "; ". ManifestSkew gets both times as strings, so no clock is read. The
    // ClaudeCodeSettings row builds its expected tail from the helper's own text(), so it checks
    // only the prefix.
    const std::vector<std::pair<SyncError, std::string>> cases = {
        {{E::CredentialCache{denied}}, "credential cache: Permission denied (os error 13)"},
        {{E::Persistence{"/m/last-sync.json", denied}},
         "persist sync state at /m/last-sync.json: Permission denied (os error 13)"},
        {{E::Trust{config::trust::TrustError{config::trust::TrustError::KeyLength{31}}}},
         "signing trust key decodes to 31 bytes; an Ed25519 public key is 32"},
        {{E::NoCredential{"nimbrel-ostrel"}}, "no valid credential available; run `nimbrel-ostrel login` first"},
        {{E::Authentication{auth::ChainError{auth::ChainError::NoneSucceeded{}}}},
         "authentication: no credential source succeeded"},
        {{E::Provision{{provision::ProvisionError::Task{"/opt/Claude/org-plugins", "task was cancelled"}}}},
         "provisioning task for /opt/Claude/org-plugins did not complete: task was cancelled"},
        {{E::Provision{{provision::ProvisionError::Elevated{"/op", "the elevated helper could not run"}}}},
         "org-plugins provisioning for /op: the elevated helper could not run"},
        {{E::Provision{{provision::ProvisionError::Stage{"org-plugins", "system org-plugins path unresolvable"}}}},
         "stage org-plugins: system org-plugins path unresolvable"},
        {{E::ClaudeCodeSettings{"model picker", install::mdm::claude_code_settings::helper::io_error(
                                                     "write and verify", "/c/settings.json", denied)}},
         "claude code model picker: " + install::mdm::claude_code_settings::helper::io_error(
                                             "write and verify", "/c/settings.json", denied).text()},
        {{E::OrgPluginsCreate{"/op", denied}},
         "could not create org-plugins directory at /op: Permission denied (os error 13)"},
        {{E::Gateway{rejected}}, "gateway: gateway returned status 500 from whoami: down"},
        {{E::Profile{auth::AccessError{auth::AccessError::Cache{denied}}}},
         "ostrel profile: credential cache: Permission denied (os error 13)"},
        {{E::UnsignedRefusedPinned{"https://gw.test", "config file"}},
         "--allow-unsigned refused: a manifest signing pubkey is pinned for https://gw.test (from the config file); "
         "remove the pin to sync unsigned manifests"},
        {{E::Cancelled{3}}, "sync cancelled after 3 plugin(s) were applied; nothing was published"},
        {{E::SchemaTooNew{3, 2}},
         "manifest requires schema 3 but this ostrel supports up to 2 — upgrade the ostrel to sync against this gateway"},
        {{E::ManifestShape{V{V::PayloadParse{json::Error{"eof"}}}}},
         "gateway returned a manifest this ostrel cannot parse (manifest payload parse: eof) — the gateway and ostrel "
         "versions are out of step; upgrade whichever is older"},
        {{E::OstrelTooOld{"0.74.0", "0.80.0"}},
         "this ostrel is 0.74.0 but the gateway requires 0.80.0 or newer — update the ostrel to sync against it"},
        {{E::OrgPluginsNeedElevation{"nimbrel-ostrel", "/sys/op"}},
         "Cowork reads /sys/op but this process cannot write there — re-run `nimbrel-ostrel install --apply` and "
         "approve the single administrator prompt (it provisions the Claude policy and grants you write access to "
         "org-plugins), or disable the Claude Desktop host for this user"},
        {{E::PubkeyStale{"https://old.test", "https://new.test"}},
         "manifest signing pubkey on file was pinned for https://old.test, but the gateway is now https://new.test; "
         "explicitly pin the intended gateway key with `install --apply --pubkey <base64>`"},
        {{E::PathUnresolvable{}}, "org-plugins directory not resolvable"},
        {{E::PathMissing{"nimbrel-ostrel", "/sys/op"}},
         "org-plugins directory does not exist at /sys/op — run `sudo nimbrel-ostrel install --apply` to provision it "
         "(Claude Desktop only reads from this system path on macOS)"},
        {{E::ReplayedManifest{*manifest::ManifestVersion::parse("2026-12-16T09:30:00Z-0000000b"),
                              *manifest::ManifestVersion::parse("2026-12-16T09:30:00+01:00-0000000a")}},
         "manifest replay rejected: incoming 2026-12-16T09:30:00+01:00-0000000a is not newer than last applied "
         "2026-12-16T09:30:00Z-0000000b"},
        {{E::OrgPluginsDenied{"/op", "; run `sudo x install --apply`", denied}},
         "Permission denied (os error 13); the current user cannot replace a plugin directory under /op; run `sudo x "
         "install --apply`"},
        {{E::ApplyFailed{ApplyError{ApplyError::UnsafePath{"../x"}}}}, "sync apply failed: unsafe path in manifest: ../x"},
        {{E::ManifestSkew{"2030-01-01T00:00:00Z", "2029-01-01T00:00:00Z"}},
         "manifest clock skew rejected: not_before 2030-01-01T00:00:00Z outside +/- 5m of now 2029-01-01T00:00:00Z"},
        {{E::PubkeyNotPinned{}},
         "manifest signing pubkey is not pinned; provide it out of band via MDM (`install --apply --pubkey <base64>`) "
         "or rerun with `--allow-tofu` to fetch over the wire (insecure first-run)"},
        {{E::ReplayStateCorrupt{summary::ReplayStateError{summary::ReplayStateError::MetadataPathUnresolvable{}}}},
         "replay state corrupt: ostrel metadata path unresolvable"},
        {{E::Superseded{"https://a.test", "https://b.test"}},
         "sync for https://a.test discarded — the gateway is now https://b.test; nothing from the superseded run was "
         "applied"},
    };
    for (const auto& [error, text] : cases) EXPECT_EQ(error.text(), text) << error.name();
}

// Exit statuses are what a calling script can branch on, so a renumbering here changes behaviour
// outside the program. Related failures share a number: both version errors and ManifestShape give
// 11, both pubkey pin errors give 8, and UnsignedRefusedPinned and SignatureFailed give 4.
TEST(SyncError, ExitStatuses) {
    using E = SyncError;
    using Chain = auth::ChainError;
    // The wording is free here because this test compares only statuses, not texts.
    const io::Error denied = io::error(io::ErrorKind::PermissionDenied, "denied");
    // Authentication is the one variant whose status depends on what it wraps: NoneSucceeded gives
    // 5, the same as NoCredential, while a Cache error gives 1. The two Providers rows give 10 for
    // "timed out" with false and 1 for "revoked" with true. Status 1 is also shared by the path,
    // provisioning, settings and apply failures listed here, so it does not identify a single
    // cause.
    const std::vector<std::pair<SyncError, int>> cases = {
        {{E::NoCredential{"x"}}, 5},
        {{E::Authentication{Chain{Chain::NoneSucceeded{}}}}, 5},
        {{E::Authentication{Chain{Chain::Providers{{"timed out"}, false}}}}, 10},
        {{E::Authentication{Chain{Chain::Providers{{"revoked"}, true}}}}, 1},
        {{E::Authentication{Chain{Chain::Cache{denied}}}}, 1},
        {{E::Gateway{gateway::GatewayError::rejected("manifest", 500, gateway::GatewayRejection{{}, {}, "", ""})}}, 3},
        {{E::UnsignedRefusedPinned{"g", "config file"}}, 4},
        {{E::SignatureFailed{"d", "g", "config file", "f"}}, 4},
        {{E::Cancelled{3}}, 14},
        {{E::SchemaTooNew{3, 2}}, 11},
        {{E::OstrelTooOld{"1", "2"}}, 11},
        {{E::ManifestShape{V{V::PayloadParse{json::Error{"eof"}}}}}, 11},
        {{E::OrgPluginsNeedElevation{"x", "/op"}}, 12},
        {{E::PubkeyStale{"a", "b"}}, 8},
        {{E::PubkeyNotPinned{}}, 8},
        {{E::ReplayedManifest{*manifest::ManifestVersion::parse("2026-12-16T09:30:00Z-0000000b"),
                              *manifest::ManifestVersion::parse("2026-12-16T09:30:00Z-0000000a")}},
         6},
        {{E::ManifestSkew{"a", "b"}}, 7},
        {{E::ReplayStateCorrupt{summary::ReplayStateError{summary::ReplayStateError::MetadataPathUnresolvable{}}}}, 9},
        {{E::Superseded{"a", "b"}}, 13},
        {{E::PathUnresolvable{}}, 1},
        {{E::OrgPluginsDenied{"/op", "", denied}}, 1},
        {{E::Provision{{provision::ProvisionError::Stage{"org-plugins", "x"}}}}, 1},
        {{E::ClaudeCodeSettings{"default model seed", install::mdm::claude_code_settings::helper::resolve_error("x")}},
         1},
        {{E::ApplyFailed{ApplyError{ApplyError::UnsafePath{"p"}}}}, 1},
    };
    for (const auto& [error, status] : cases) EXPECT_EQ(error.exit_status(), status) << error.name();
}

// Each row is used twice: for the ApplyError's own text, and for the SyncError that from_apply
// makes of it.
TEST(ApplyError, TextsAndTheirSyncErrors) {
    using A = ApplyError;
    const io::Error denied = io::error(io::ErrorKind::PermissionDenied, "denied");
    // SkillDirCollision uses ids that differ only in case, "Review" and "review", which map to one
    // folder. ForeignShape takes path, key, the shape found and then the shape expected; swapping
    // the last two would reverse the meaning of the message.
    const std::vector<std::pair<ApplyError, std::string>> cases = {
        {{A::HashMismatch{"p/a.md", "aa", "bb"}}, "hash mismatch for p/a.md: expected aa, got bb"},
        {{A::UnsafePath{"../a"}}, "unsafe path in manifest: ../a"},
        {{A::UnsafePluginId{"a/b"}}, "unsafe plugin id in manifest: a/b"},
        {{A::UnsafeSkillId{".."}}, "unsafe skill id in manifest: .."},
        {{A::SkillDirCollision{"review", "Review", "review"}},
         "skills Review and review both map to the folder review; rename one"},
        {{A::SkillFrontmatter{"s1", "bad yaml"}}, "render frontmatter for skill s1: bad yaml"},
        {{A::UnsafeAgentName{"a/b"}}, "unsafe agent name in manifest: a/b"},
        {{A::StaleManifest{"p1"}},
         "gateway no longer serves plugin p1 at the manifest's digest; the manifest is stale"},
        {{A::Superseded{"https://a.test", "https://b.test"}}, "gateway changed to https://b.test while syncing https://a.test"},
        {{A::ElevationRequired{"claude policy", "write denied"}}, "claude policy needs administrator approval: write denied"},
        {{A::Io{"staging", denied}}, "io error in staging: denied"},
        {{A::Step{"hooks", "boom"}}, "hooks: boom"},
        {{A::Serialize{"user.json", "bad"}}, "serialize user.json: bad"},
        {{A::ForeignShape{"/h/s.json", "env", "a string", "an object"}},
         "/h/s.json: `env` is a string, expected an object; not rewriting a foreign value"},
        {{A::Toml{"codex config", "expected ="}}, "toml codex config: expected ="},
    };
    for (const auto& [error, text] : cases) {
        EXPECT_EQ(error.text(), text) << error.name();
        const auto sync = SyncError::from_apply(error);
        // Superseded is lifted to SyncError's own variant instead of being wrapped in ApplyFailed.
        // That matters for the exit status: the table above expects 13 for Superseded, but 1 for
        // the ApplyFailed it lists.
        if (error.as<A::Superseded>()) {
            const auto* superseded = sync.as<SyncError::Superseded>();
            // as<> yields a null pointer when another variant is held, so this has to be an
            // ASSERT: it leaves the test before the dereferences below.
            ASSERT_NE(superseded, nullptr) << sync.name();
            EXPECT_EQ(superseded->started_for, "https://a.test");
            EXPECT_EQ(superseded->current, "https://b.test");
        } else {
            ASSERT_NE(sync.as<SyncError::ApplyFailed>(), nullptr) << error.name();
            // The wrapper adds only its prefix, so Step{"hooks", "boom"} becomes "sync apply
            // failed: hooks: boom".
            EXPECT_EQ(sync.text(), "sync apply failed: " + text);
        }
    }
}

TEST(StalePinRemedy, KeyAndSignatureFailuresBlameThePin) {
    // A 31-byte key pinned by managed policy.
    const auto managed = config::trust::stale_pin_remedy({V::PubkeyLength{31}}, "https://gw.test", false);
    const auto* failed = managed.as<SyncError::SignatureFailed>();
    ASSERT_NE(failed, nullptr) << managed.text();
    // The full text is spelled out once to show how the parts join: the verification error's own
    // text, the gateway URL, the pin source, and finally the remedy for that source.
    EXPECT_EQ(managed.text(),
              "manifest signature verification failed: pubkey must be 32 bytes (ed25519), got 31. The manifest served "
              "by https://gw.test does not match the pubkey pinned from the managed policy — either the gateway "
              "rotated its signing key, or the pin belongs to a different gateway. Update the policy-supplied key (env "
              "var or managed policy) to the key this gateway serves at /v1/ostrel/pubkey.");

    // These are eight of the eleven variants in the first table. The other three, PayloadParse,
    // SchemaTooNew and OstrelTooOld, concern the manifest's content rather than the key or
    // signature, and the next test covers them. A new key or signature variant belongs in this
    // list.
    const std::vector<ManifestVerifyError> key_or_signature = {
        {V::PubkeyBase64{"x"}},    {V::PubkeyLength{1}},    {V::PubkeyLengthMismatch{}},    {V::PubkeyParse{"x"}},
        {V::SignatureBase64{"x"}}, {V::SignatureLength{1}}, {V::SignatureLengthMismatch{}}, {V::Verify{"x"}},
    };
    for (const auto& error : key_or_signature) {
        const auto mapped = config::trust::stale_pin_remedy(error, "https://gw.test", true);
        const auto* signature = mapped.as<SyncError::SignatureFailed>();
        ASSERT_NE(signature, nullptr) << error.name();
        EXPECT_EQ(signature->detail, error.text());
        EXPECT_EQ(signature->pin_source, "config file");
        // Compared with pin_remedy(true) rather than a literal, so the config file remedy can be
        // reworded without touching this test. The managed policy wording is fixed by the full
        // text above.
        EXPECT_EQ(signature->fix, config::trust::pin_remedy(true));
    }
}

// Replacing the pin would not cure a version mismatch, so these errors must keep their own variant
// even when they pass through stale_pin_remedy. The two calls use different pin source flags, and
// neither turns the result into SignatureFailed.
TEST(StalePinRemedy, PayloadFailuresTakeThePlainConversion) {
    const auto schema = config::trust::stale_pin_remedy({V::SchemaTooNew{4, 2}}, "https://gw.test", true);
    ASSERT_NE(schema.as<SyncError::SchemaTooNew>(), nullptr);
    // The required schema is the first field, 4, not the supported 2, so this also catches a
    // conversion that swaps them.
    EXPECT_EQ(schema.as<SyncError::SchemaTooNew>()->required, 4u);
    const auto old = config::trust::stale_pin_remedy({V::OstrelTooOld{"0.1.0", "0.2.0"}}, "https://gw.test", false);
    ASSERT_NE(old.as<SyncError::OstrelTooOld>(), nullptr);
    EXPECT_EQ(old.as<SyncError::OstrelTooOld>()->required, "0.2.0");
    // Calls from_verify directly, without a gateway or pin source. A payload that cannot be parsed
    // becomes ManifestShape, which has status 11 in the table above.
    const auto shape = SyncError::from_verify({V::PayloadParse{json::Error{"eof"}}});
    EXPECT_EQ(shape.name(), "ManifestShape");
}

}  // namespace
}  // namespace ostrel::sync
