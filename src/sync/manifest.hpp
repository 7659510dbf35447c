// The signed manifest as the gateway serves it, and the failures of its check.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"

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

}  // namespace ostrel::sync::manifest
