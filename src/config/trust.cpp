/*
 * Decides which Ed25519 key, if any, is pinned for the gateway in use. A managed policy record
 * outranks the pin in the config file, and either one counts only for the gateway it names,
 * compared in canonical form. effective_trust loads the config and resolves the gateway,
 * trust_for_gateway adds the policy record, and choose_trust makes the decision; effective_pin
 * reduces the result to the key. The other functions create, store and read pin records and word
 * the errors and remedies.
 */
#include "config/trust.hpp"

#include <sodium.h>

#include <fmt/format.h>

#include "base64.hpp"
#include "config/edit.hpp"
#include "config/file.hpp"
#include "config/profile.hpp"
#include "config/store/windows_registry.hpp"
#include "ed25519.hpp"
#include "identifiers/text.hpp"
#include "identifiers/url.hpp"
#include "obs/event.hpp"
#include "sync/error.hpp"
#include "sync/manifest.hpp"
#include "web_url.hpp"

namespace ostrel::config::trust {

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::config::trust";

using E = TrustError;

// TrustError::text() visits the variant and calls the overload for the alternative it holds, so a
// new alternative needs a show of its own before text() compiles.
std::string show(const E::Config& e) { return e.source.text(); }
std::string show(const E::Store& e) { return e.source.text(); }
std::string show(const E::Write& e) { return e.source.text(); }
std::string show(const E::GatewayUnparseable& e) {
    return fmt::format("signing trust gateway is not a URL: {}", e.source);
}
// The message leaves the URL out, since a refused one may contain a password.
std::string show(const E::GatewayShape&) {
    return "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment";
}
std::string show(const E::KeyEncoding& e) { return fmt::format("signing trust key is not base64: {}", e.source); }
std::string show(const E::KeyLength& e) {
    return fmt::format("signing trust key decodes to {} bytes; an Ed25519 public key is 32", e.actual);
}
std::string show(const E::KeyInvalid& e) {
    return fmt::format("signing trust key is not a valid Ed25519 public key: {}", e.source);
}
std::string show(const E::InvalidPolicy& e) {
    return fmt::format(
        "managed signing trust is invalid: {}; configure manifestTrust with gateway, key and source", e.source.text());
}
std::string show(const E::GatewayInvalid& e) {
    return fmt::format("signing trust gateway is not a valid URL: {}", e.source.text());
}
std::string show(const E::RecordEncode& e) { return fmt::format("signing trust record cannot be encoded: {}", e.source); }

// Yields a bare std::unexpected, which converts to std::expected<T, TrustError> for whatever T the
// calling function returns.
std::unexpected<TrustError> fail(auto variant) { return std::unexpected(TrustError{std::move(variant)}); }

// The key as an Ed25519 verifying key: canonical Base64 of 32 bytes that name a curve point.
std::expected<void, TrustError> check_key(std::string_view key) {
    auto bytes = base64::decode_standard(key);
    if (!bytes) return fail(E::KeyEncoding{std::move(bytes.error())});
    // The length is settled before the point check, so a key of 31 bytes is reported by its size
    // and not as an invalid point.
    if (bytes->size() != crypto_core_ed25519_BYTES) return fail(E::KeyLength{bytes->size()});
    if (auto point = ed25519::check_point(*bytes); !point) return fail(E::KeyInvalid{std::move(point.error())});
    return {};
}

}  // namespace

std::string TrustError::text() const {
    return std::visit([](const auto& e) { return show(e); }, value);
}

std::expected<void, TrustError> pin_in_config(std::string_view gateway, std::string_view key) {
    // Creating the record first validates both parts, so a bad key or gateway fails before the
    // config file is touched. The gateway written is the canonical one, the form choose_trust
    // compares.
    auto record = TrustRecord::create(gateway, key, PinSource::Operator);
    if (!record) return std::unexpected(std::move(record.error()));
    if (auto written = set_trust_pin_at(record->gateway, record->key); !written)
        return fail(E::Write{std::move(written.error())});
    return {};
}

// These words must stay the same as those json_read accepts, or a serialized record could not be
// read back.
std::string_view pin_source_text(PinSource source) { return source == PinSource::Policy ? "policy" : "operator"; }

// Brings a gateway to the one spelling used for comparing pins. A path of "/api/" becomes "/api",
// so a trailing slash does not make two gateways out of one.
std::expected<std::string, TrustError> normalize_gateway_url(std::string_view gateway) {
    auto url = web_url::parse(gateway);
    if (!url) return fail(E::GatewayUnparseable{std::move(url.error())});
    const bool http = url->scheme() == "http" || url->scheme() == "https";
    // A user name or password is refused, but an empty user part passes this test and is removed
    // below.
    if (!http || url->encoded_host().empty() || !url->encoded_user().empty() || !url->encoded_password().empty() ||
        url->has_query() || url->has_fragment())
        return fail(E::GatewayShape{});
    url->remove_userinfo();  // an empty one ("http://@host") still shows its "@"
    url->set_encoded_path(web_url::trim_trailing_slashes(url->encoded_path()));
    // The whole text is trimmed again for a slash it may still end in once the path is empty. With
    // query and fragment refused above, the end of the text cannot belong to either of them.
    return std::string(web_url::trim_trailing_slashes(url->buffer()));
}

std::expected<TrustRecord, TrustError> TrustRecord::create(std::string_view gateway, std::string_view key,
                                                           PinSource source) {
    // The key is checked first, so when both parts are bad the key's error is the one reported. It
    // is stored as given, while the gateway is stored in canonical form.
    TRY(check_key(key));
    auto canonical = TRY(normalize_gateway_url(gateway));
    return TrustRecord{std::move(canonical), std::string(key), source};
}

std::expected<std::string, TrustError> TrustRecord::serialize() const {
    // dump throws on invalid UTF-8, so both caller-supplied texts are checked beforehand and a bad
    // one becomes an ordinary RecordEncode error. The source is one of two fixed words and needs
    // no check.
    for (const auto& [name, text] : {std::pair{"gateway", &gateway}, std::pair{"key", &key}})
        if (!identifiers::is_valid_utf8(*text)) return fail(E::RecordEncode{fmt::format("{} is not valid UTF-8", name)});
    json::Value record = json::Value::object();
    record["gateway"] = gateway;
    record["key"] = key;
    record["source"] = pin_source_text(source);
    return record.dump();
}

// Leaves the gateway canonical but does not check the key. That happens in choose_trust, once the
// record turns out to apply to the current gateway.
std::expected<TrustRecord, json::Error> json_read(const json::Value& v, json::Tag<TrustRecord>) {
    const auto f = TRY(json::Fields::open(v, "TrustRecord", {"gateway", "key", "source"}));
    const auto gateway = TRY(f.required<std::string>("gateway"));
    auto canonical = normalize_gateway_url(gateway);
    // A reader can only report json::Error, so the gateway's error is passed on as its text.
    if (!canonical) return std::unexpected(json::Error{canonical.error().text()});
    auto key = TRY(f.required<std::string>("key"));
    const auto source_text = TRY(f.required<json::Value>("source"));
    const auto source = TRY(json::read_variant<PinSource>(
        source_text, {{"policy", PinSource::Policy}, {"operator", PinSource::Operator}}));
    return TrustRecord{std::move(*canonical), std::move(key), source};
}

std::expected<TrustRecord, TrustError> parse_policy_record(std::string_view text) {
    auto record = json::read_text<TrustRecord>(text);
    if (!record) return fail(E::InvalidPolicy{std::move(record.error())});
    // The reader has already put the gateway into canonical form.
    if (auto checked = identifiers::ValidatedUrl::parse(record->gateway); !checked)
        return fail(E::GatewayInvalid{std::move(checked.error())});
    // Where the record was found decides its source: one that came through policy counts as Policy
    // even if its text says "operator".
    record->source = PinSource::Policy;
    return std::move(*record);
}

std::expected<std::optional<std::string>, store::StoreError> read_policy_string(std::string_view name,
                                                                                const store::StoreLayout& layout) {
    namespace reg = store::windows_registry;
    // The machine hive has to come first, because the loop below stops at the first hive that has
    // the key.
    std::vector<reg::Hive> hives{{store::PolicyHive::Machine, layout.machine_root}};
    if (layout.user_root) hives.push_back({store::PolicyHive::User, *layout.user_root});
    for (const auto& hive : hives)
        if (const auto key = TRY(reg::open_key(hive, layout.own_key))) return reg::read_sz_value(*key, name);
    return std::nullopt;
}

std::expected<SigningTrust, TrustError> choose_trust(const std::optional<TrustRecord>& machine,
                                                     const std::optional<TrustRecord>& configured,
                                                     std::string_view gateway) {
    // Normalized before looking at the records, so a malformed gateway is an error even when
    // nothing is pinned.
    const auto current = TRY(normalize_gateway_url(gateway));
    // A machine record hides the configured one even when it names another gateway. With policy
    // for A, a config pin for B and gateway B, the result is PinnedElsewhere, not the config pin.
    const auto& candidate = machine ? machine : configured;
    if (!candidate) return SigningTrust{SigningTrust::Unpinned{}};
    // A plain text comparison, which works because create and json_read both leave a record's
    // gateway canonical.
    if (candidate->gateway == current) {
        // Called for its checks alone; the record it builds is dropped. A bad key for this gateway
        // thus fails the call instead of passing as Unpinned.
        TRY(TrustRecord::create(current, candidate->key, candidate->source));
        // The second field tells whether the key came from the config file, the flag that
        // pin_origin and pin_remedy take.
        return SigningTrust{SigningTrust::Pinned{candidate->key, !machine}};
    }
    if (machine) return SigningTrust{SigningTrust::PinnedElsewhere{*machine, current}};
    // An operator pin for another gateway only earns a warning and leaves this one unpinned,
    // whereas a policy record in the same position is reported as its own state above.
    LOG_WARN(kTarget, "operator pin names another gateway; it is not in effect for the configured gateway",
             {"pinned_for", candidate->gateway}, {"current", current});
    return SigningTrust{SigningTrust::Unpinned{}};
}

std::expected<SigningTrust, TrustError> trust_for_gateway(const Config& config, std::string_view gateway,
                                                          const store::StoreLayout& layout) {
    auto value = read_policy_string(kPolicyValueName, layout);
    // An unreadable store is an error and not an absent policy; otherwise the config pin would
    // quietly take the place of a policy that could not be read.
    if (!value) return fail(E::Store{std::move(value.error())});
    std::optional<TrustRecord> machine;
    if (*value) machine = TRY(parse_policy_record(**value));
    const auto configured = config.sync ? config.sync->trust : std::nullopt;
    return choose_trust(machine, configured, gateway);
}

std::expected<SigningTrust, TrustError> effective_trust() {
    const platform::Environment env;
    // The same environment gives both the config and the store layout, so the two describe one
    // setup.
    return effective_trust(env, store::default_layout(env));
}

std::expected<SigningTrust, TrustError> effective_trust(const platform::Environment& env,
                                                        const store::StoreLayout& layout) {
    auto config = Config::load(env);
    if (!config) return fail(E::Config{std::move(config.error())});
    // Failing to resolve the gateway is reported as a Config error, just as a failed load is.
    auto gateway = profile::resolve_gateway(config->gateway_url);
    if (!gateway) return fail(E::Config{std::move(gateway.error())});
    return trust_for_gateway(*config, *gateway, layout);
}

std::expected<std::optional<std::string>, TrustError> effective_pin() {
    const platform::Environment env;
    return effective_pin(env, store::default_layout(env));
}

std::expected<std::optional<std::string>, TrustError> effective_pin(const platform::Environment& env,
                                                                    const store::StoreLayout& layout) {
    const auto trust = TRY(effective_trust(env, layout));
    // Unpinned and PinnedElsewhere both come out as none here; a caller that must tell them apart
    // needs effective_trust.
    if (const auto* pinned = std::get_if<SigningTrust::Pinned>(&trust.state)) return pinned->key;
    return std::nullopt;
}

std::string_view pin_origin(bool from_config) { return from_config ? "config file" : "managed policy"; }

std::string_view pin_remedy(bool from_config) {
    return from_config ? "Remove the [sync.trust] section from the config file, or run `install --apply --pubkey "
                         "<base64>`, then sync again."
                       : "Update the policy-supplied key (env var or managed policy) to the key this gateway serves "
                         "at /v1/ostrel/pubkey.";
}

sync::error::SyncError stale_pin_remedy(sync::manifest::ManifestVerifyError error, std::string_view gateway,
                                        bool from_config) {
    // Advice about the pin only fits a failure of the key or signature. Other verification errors
    // are passed on without it.
    if (!error.is_key_or_signature()) return sync::error::SyncError::from_verify(std::move(error));
    return sync::error::SyncError{sync::error::SyncError::SignatureFailed{
        error.text(), std::string(gateway), std::string(pin_origin(from_config)), std::string(pin_remedy(from_config))}};
}

}  // namespace ostrel::config::trust
