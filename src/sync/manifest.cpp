#include "sync/manifest.hpp"

#include <array>

#include <fmt/format.h>

#include "overloaded.hpp"

namespace ostrel::sync::manifest {

namespace {

constexpr std::array<std::string_view, 11> names = {
    "PubkeyBase64",    "PubkeyLength",            "PubkeyLengthMismatch", "PubkeyParse",
    "SignatureBase64", "SignatureLength",         "SignatureLengthMismatch", "Verify",
    "PayloadParse",    "SchemaTooNew",            "OstrelTooOld",
};
static_assert(std::variant_size_v<decltype(ManifestVerifyError::value)> == names.size());

}  // namespace

std::expected<SignedManifestEnvelope, json::Error> json_read(const json::Value& v, json::Tag<SignedManifestEnvelope>) {
    const auto fields = TRY(json::Fields::open(v, "SignedManifestEnvelope", {"payload", "signature"}));
    auto payload = TRY(fields.required<std::string>("payload"));
    auto signature = TRY(fields.required<std::string>("signature"));
    return SignedManifestEnvelope{std::move(payload), std::move(signature)};
}

void to_json(json::Value& v, const SignedManifestEnvelope& envelope) {
    v = json::Value{{"payload", envelope.payload}, {"signature", envelope.signature}};
}

std::string ManifestVerifyError::text() const {
    using E = ManifestVerifyError;
    return std::visit(
        Overloaded{
            [](const E::PubkeyBase64& e) { return fmt::format("pubkey base64 decode: {}", e.source); },
            [](const E::PubkeyLength& e) { return fmt::format("pubkey must be 32 bytes (ed25519), got {}", e.actual); },
            [](const E::PubkeyLengthMismatch&) { return std::string("pubkey length mismatch"); },
            [](const E::PubkeyParse& e) { return fmt::format("pubkey parse: {}", e.source); },
            [](const E::SignatureBase64& e) { return fmt::format("signature base64 decode: {}", e.source); },
            [](const E::SignatureLength& e) {
                return fmt::format("signature must be 64 bytes (ed25519), got {}", e.actual);
            },
            [](const E::SignatureLengthMismatch&) { return std::string("signature length mismatch"); },
            [](const E::Verify& e) { return fmt::format("signature verification failed: {}", e.source); },
            [](const E::PayloadParse& e) { return fmt::format("manifest payload parse: {}", e.source.text()); },
            [](const E::SchemaTooNew& e) {
                return fmt::format("manifest requires schema {} but this ostrel supports up to {}; upgrade the ostrel",
                                   e.required, e.supported);
            },
            [](const E::OstrelTooOld& e) {
                return fmt::format("ostrel {} is older than the {} this gateway requires", e.local, e.required);
            },
        },
        value);
}

std::string_view ManifestVerifyError::name() const { return names[value.index()]; }

bool ManifestVerifyError::is_key_or_signature() const {
    return !as<PayloadParse>() && !as<SchemaTooNew>() && !as<OstrelTooOld>();
}

}  // namespace ostrel::sync::manifest
