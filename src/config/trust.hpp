// The manifest-signing key the program trusts for the gateway it is configured for.
//
// A key is pinned in one of two places: the machine policy value "manifestTrust" under the
// program's own policy key (an administrator's, or `install --apply --pubkey`), and the
// `[sync.trust]` table of the configuration file (the program's own pin). A pin belongs to one
// gateway through the canonical form of its base URL and never applies to another. A readable
// machine value decides alone for its gateway; only without one does the file's pin count, and
// only for the configured gateway. Nothing is cached: every resolution reads the policy value
// and the configuration file again.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "config/edit_error.hpp"
#include "config/file_error.hpp"
#include "config/store/error.hpp"
#include "config/store/store.hpp"
#include "identifiers/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::config {
struct Config;
}
namespace ostrel::sync::manifest {
struct ManifestVerifyError;
}
namespace ostrel::sync::error {
struct SyncError;
}

namespace ostrel::config::trust {

// The name of the machine policy value that pins the key.
inline constexpr std::string_view kPolicyValueName = "manifestTrust";

struct TrustError {
    // The configuration could not be loaded; its own text.
    struct Config {
        ConfigFileError source;
    };
    // The policy store failed; its own text.
    struct Store {
        store::StoreError source;
    };
    // The locked edit of the configuration file failed; its own text.
    struct Write {
        ConfigEditError source;
    };
    // "signing trust gateway is not a URL: {source}"
    struct GatewayUnparseable {
        std::string source;
    };
    // "signing trust requires an HTTP(S) gateway base URL without credentials, query or fragment"
    struct GatewayShape {};
    // "signing trust key is not base64: {source}"
    struct KeyEncoding {
        std::string source;
    };
    // "signing trust key decodes to {actual} bytes; an Ed25519 public key is 32"
    struct KeyLength {
        std::size_t actual;
    };
    // "signing trust key is not a valid Ed25519 public key: {source}"
    struct KeyInvalid {
        std::string source;
    };
    // "managed signing trust is invalid: {source}; configure manifestTrust with gateway, key and source"
    struct InvalidPolicy {
        json::Error source;
    };
    // "signing trust gateway is not a valid URL: {source}"
    struct GatewayInvalid {
        identifiers::IdError source;
    };
    // "signing trust record cannot be encoded: {source}"
    struct RecordEncode {
        std::string source;
    };

    std::variant<Config, Store, Write, GatewayUnparseable, GatewayShape, KeyEncoding, KeyLength, KeyInvalid, InvalidPolicy,
                 GatewayInvalid, RecordEncode>
        value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// Who pinned a key; written "policy" and "operator".
enum class PinSource { Policy, Operator };

std::string_view pin_source_text(PinSource source);

// A pinned key. Read from TOML or JSON with the keys `gateway`, `key`, `source` (all required,
// unknown keys ignored) or as a sequence of the three values in that order. The gateway is put
// into canonical form while it is read, and a gateway without one fails the record with that
// error's text; the key is kept as read and checked only when the pin is used.
struct TrustRecord {
    std::string gateway;  // canonical gateway base URL
    std::string key;      // standard Base64 of the Ed25519 public key, unchanged
    PinSource source;

    // A checked record: the key is canonical standard Base64 (KeyEncoding) of 32 bytes
    // (KeyLength) that decode to a point of the Ed25519 curve (KeyInvalid); then the gateway
    // is put into canonical form. The key text is kept unchanged.
    static std::expected<TrustRecord, TrustError> create(std::string_view gateway, std::string_view key,
                                                         PinSource source);

    // One compact JSON object {"gateway":…,"key":…,"source":…}; text that is not UTF-8 is
    // RecordEncode.
    std::expected<std::string, TrustError> serialize() const;

    friend bool operator==(const TrustRecord&, const TrustRecord&) = default;
};

std::expected<TrustRecord, json::Error> json_read(const json::Value& v, json::Tag<TrustRecord>);

// What applies to the configured gateway.
struct SigningTrust {
    // A valid key is pinned for it; `from_config` tells the configuration file from the policy.
    struct Pinned {
        std::string key;
        bool from_config;
        friend bool operator==(const Pinned&, const Pinned&) = default;
    };
    struct Unpinned {
        friend bool operator==(const Unpinned&, const Unpinned&) = default;
    };
    // The machine policy pins a key for another gateway.
    struct PinnedElsewhere {
        TrustRecord pin;
        std::string configured;  // canonical
        friend bool operator==(const PinnedElsewhere&, const PinnedElsewhere&) = default;
    };

    std::variant<Pinned, Unpinned, PinnedElsewhere> state;

    friend bool operator==(const SigningTrust&, const SigningTrust&) = default;
};

// The canonical gateway base URL: parsed as a browser would (web_url.hpp; failure is
// GatewayUnparseable), http or https with a host, no user name, password, query or fragment
// (else GatewayShape), every trailing "/" removed. "HTTPS://GW.Example:443/api/" gives
// "https://gw.example/api".
std::expected<std::string, TrustError> normalize_gateway_url(std::string_view gateway);

// Pins `key` for `gateway` into [sync.trust] of the configuration file (source "operator"):
// the record is checked first, so a bad key or gateway writes nothing; the locked edit then
// refuses when the configured gateway is no longer the record's (Write).
std::expected<void, TrustError> pin_in_config(std::string_view gateway, std::string_view key);

// The machine value: a JSON record (failure InvalidPolicy) whose gateway passes the
// validated-URL check (GatewayInvalid). Its source is "policy" whatever the text says.
std::expected<TrustRecord, TrustError> parse_policy_record(std::string_view text);

// The text of value `name` under the program's own policy key: the machine hive when the key
// exists there, else the user hive; the first hive holding the key is the only one read, so a
// machine key without the value means none. A layout without a user hive has no key there.
std::expected<std::optional<std::string>, store::StoreError> read_policy_string(
    std::string_view name, const store::StoreLayout& layout = store::default_layout());

// Resolves the pin for `gateway` (the gateway in force) from the machine value and the
// configuration's `[sync.trust]`. A broken machine value fails; the file is not consulted then.
std::expected<SigningTrust, TrustError> trust_for_gateway(const Config& config, std::string_view gateway,
                                                          const store::StoreLayout& layout = store::default_layout());

// The pin selection. The machine pin when there is one, else the configuration pin; it applies
// when its gateway equals the canonical `gateway` (its key then checked as in create). A
// machine pin for another gateway is PinnedElsewhere; a configuration pin for another gateway
// logs WARN "operator pin names another gateway; it is not in effect for the configured
// gateway" (`pinned_for`, `current`) and is Unpinned.
std::expected<SigningTrust, TrustError> choose_trust(const std::optional<TrustRecord>& machine,
                                                     const std::optional<TrustRecord>& configured,
                                                     std::string_view gateway);

// Loads the configuration (failure: Config), resolves the gateway in force and returns
// trust_for_gateway. The second form reads the given environment and policy hives.
std::expected<SigningTrust, TrustError> effective_trust();
std::expected<SigningTrust, TrustError> effective_trust(const platform::Environment& env,
                                                        const store::StoreLayout& layout);

// The key of a Pinned effective_trust; none in the two other states.
std::expected<std::optional<std::string>, TrustError> effective_pin();
std::expected<std::optional<std::string>, TrustError> effective_pin(const platform::Environment& env,
                                                                    const store::StoreLayout& layout);

// Where a Pinned key came from, as failure texts name it: "config file" or "managed policy".
std::string_view pin_origin(bool from_config);

// What to do when the gateway's signature does not verify under the pin of that origin.
std::string_view pin_remedy(bool from_config);

// The sync error for a manifest check that failed under a pin of that origin: a key or
// signature failure is SignatureFailed (its text, `gateway`, the pin's origin and remedy);
// any other failure takes SyncError::from_verify.
sync::error::SyncError stale_pin_remedy(sync::manifest::ManifestVerifyError error, std::string_view gateway,
                                        bool from_config);

}  // namespace ostrel::config::trust
