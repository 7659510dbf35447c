// The signed manifest as the gateway serves it, and the failures of its check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identifiers/ids.hpp"
#include "install/mdm/desktop_policy.hpp"
#include "json/strict.hpp"
#include "models/host.hpp"
#include "rfc3339.hpp"
#include "semver.hpp"
#include "sync/manifest/agent.hpp"
#include "sync/manifest/hook.hpp"
#include "sync/manifest/marketplace.hpp"
#include "sync/manifest/mcp_server.hpp"
#include "sync/manifest/plugin.hpp"
#include "sync/manifest/skill.hpp"
#include "sync/manifest/version.hpp"

namespace ostrel::sync::manifest {

// The manifest answer: `payload` is the manifest text exactly as signed, `signature` the
// standard Base64 of its Ed25519 signature. Both keys required, unknown keys ignored.
struct SignedManifestEnvelope {
    std::string payload;
    std::string signature;
    friend bool operator==(const SignedManifestEnvelope&, const SignedManifestEnvelope&) = default;
};

std::expected<SignedManifestEnvelope, json::Error> json_read(const json::Value& v, json::Tag<SignedManifestEnvelope>);
void to_json(json::Value& v, const SignedManifestEnvelope& envelope);

struct ManifestVerifyError {
    // "pubkey base64 decode: {source}"
    struct PubkeyBase64 {
        std::string source;
    };
    // "pubkey must be 32 bytes (ed25519), got {actual}"
    struct PubkeyLength {
        std::size_t actual;
    };
    // "pubkey length mismatch"
    struct PubkeyLengthMismatch {};
    // "pubkey parse: {source}"
    struct PubkeyParse {
        std::string source;
    };
    // "signature base64 decode: {source}"
    struct SignatureBase64 {
        std::string source;
    };
    // "signature must be 64 bytes (ed25519), got {actual}"
    struct SignatureLength {
        std::size_t actual;
    };
    // "signature length mismatch"
    struct SignatureLengthMismatch {};
    // "signature verification failed: {source}"
    struct Verify {
        std::string source;
    };
    // "manifest payload parse: {source}"
    struct PayloadParse {
        json::Error source;
    };
    // "manifest requires schema {required} but this ostrel supports up to {supported}; upgrade the ostrel"
    struct SchemaTooNew {
        std::uint32_t required;
        std::uint32_t supported;
    };
    // "ostrel {local} is older than the {required} this gateway requires"
    struct OstrelTooOld {
        std::string local;
        std::string required;
    };

    std::variant<PubkeyBase64, PubkeyLength, PubkeyLengthMismatch, PubkeyParse, SignatureBase64, SignatureLength,
                 SignatureLengthMismatch, Verify, PayloadParse, SchemaTooNew, OstrelTooOld>
        value;

    std::string text() const;
    // The variant's name as declared, e.g. "PubkeyLength".
    std::string_view name() const;
    // A failure of the key or the signature (the first eight variants) rather than of the payload.
    bool is_key_or_signature() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// The highest manifest schema this build reads (also announced on the manifest request).
inline constexpr std::uint32_t kSupportedSchema = 2;

// The user a manifest belongs to. Written with "display_name" as null when absent.
struct UserInfo {
    identifiers::UserId id;
    std::string name;
    std::string email;
    std::optional<std::string> display_name;
    std::vector<std::string> roles;
    friend bool operator==(const UserInfo&, const UserInfo&) = default;
};

std::expected<UserInfo, json::Error> json_read(const json::Value& v, json::Tag<UserInfo>);
void to_json(json::Value& out, const UserInfo& user);

// The payload document. Unknown keys are ignored, a repeated key fails the whole document;
// null means none only for "min_ostrel_version", "tenant_id" and "user". "desktop_policy"
// has passed validation against the desktop settings catalog. Read only through parse_payload.
struct SignedManifest {
    std::uint32_t min_schema_version = 0;
    std::optional<std::string> min_ostrel_version;  // a semantic version
    ManifestVersion manifest_version;
    rfc3339::Time issued_at;
    rfc3339::Time not_before;
    identifiers::UserId user_id;
    std::optional<identifiers::TenantId> tenant_id;
    std::optional<UserInfo> user;
    std::vector<PluginEntry> plugins;
    std::vector<SkillEntry> skills;
    std::vector<RuleEntry> rules;
    std::vector<AgentEntry> agents;
    std::vector<HookEntry> hooks;
    std::vector<ManagedMcpServerWire> managed_mcp_servers;
    std::vector<std::string> revocations;
    std::vector<models::HostKind> enabled_hosts;
    std::map<models::HostKind, std::vector<std::string>> host_model_protocols;
    std::vector<ArtifactEntry> artifacts;
    bool allow_claude_ai_connectors = false;
    std::optional<install::mdm::desktop_policy::Raw> desktop_policy;
    AutoUpdate auto_update = AutoUpdate::Staged;
    std::vector<std::string> diagnostics;
    std::vector<ManifestMarketplace> marketplaces;
};

std::expected<SignedManifest, json::Error> json_read(const json::Value& v, json::Tag<SignedManifest>);

// The lenient first reading of a payload: only the two gate keys (absent or null: none),
// every other key skipped; also accepted as [min_schema_version, min_ostrel_version].
struct VersionProbe {
    std::optional<std::uint32_t> min_schema_version;
    std::optional<std::string> min_ostrel_version;
};

std::expected<VersionProbe, json::Error> json_read(const json::Value& v, json::Tag<VersionProbe>);

// Whether the envelope's signature is the Ed25519 signature of the payload's exact bytes
// under `key` (standard Base64 with padding; surrounding Unicode white space is trimmed from
// key and signature). Strict: non-canonical S, small-order R and small-order keys fail
// Verify. Failures: PubkeyBase64, PubkeyLength, PubkeyParse, SignatureBase64,
// SignatureLength, Verify.
std::expected<void, ManifestVerifyError> verify_signature(const SignedManifestEnvelope& envelope,
                                                          std::string_view key);

// The payload after the gates: a "min_schema_version" above kSupportedSchema is SchemaTooNew,
// a "min_ostrel_version" that does not parse or is newer than this build is OstrelTooOld
// (both judged on the version probe alone, so a newer schema is reported even when the rest
// does not read); any failure of the full reading is PayloadParse, its message ending with
// " at line {l} column {c}" of the failing value. The signature is not looked at.
std::expected<SignedManifest, ManifestVerifyError> parse_payload(const SignedManifestEnvelope& envelope);

// True when `version` is a semantic version not older than `minimum` by precedence
// (pre-releases below their release, build metadata ignored).
bool build_meets_min_version(std::string_view version, const semver::Version& minimum);

}  // namespace ostrel::sync::manifest
