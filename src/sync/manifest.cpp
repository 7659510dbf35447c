/*
 * Checks the signature of a manifest envelope and turns its payload text into a SignedManifest.
 * The envelope keeps the payload as a string, so the signature check and the parser work on the
 * same bytes. These are separate steps: parse_payload does not look at the signature, so a caller
 * that needs an authenticated manifest has to run verify_signature itself. Parsing first probes
 * the version requirements, then reads the fields one by one, and on failure scans the text again
 * to say where the bad value starts. Failures of both steps share ManifestVerifyError, which
 * renders and names them.
 */
#include "sync/manifest.hpp"

#include <array>

#include <sodium.h>

#include <fmt/format.h>

#include "base64.hpp"
#include "brand.hpp"
#include "ed25519.hpp"
#include "identifiers/text.hpp"
#include "overloaded.hpp"

namespace ostrel::sync::manifest {

namespace {

// These four characters are the whole of JSON's whitespace. std::isspace would also accept others
// and depends on the locale.
bool json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Indexed by the alternative's position in ManifestVerifyError::value, so entries must stay in the
// variant's declaration order.
constexpr std::array<std::string_view, 11> names = {
    "PubkeyBase64",    "PubkeyLength",            "PubkeyLengthMismatch", "PubkeyParse",
    "SignatureBase64", "SignatureLength",         "SignatureLengthMismatch", "Verify",
    "PayloadParse",    "SchemaTooNew",            "OstrelTooOld",
};
// Guards the number of entries only; a wrong order goes unnoticed by the compiler.
static_assert(std::variant_size_v<decltype(ManifestVerifyError::value)> == names.size());

using E = ManifestVerifyError;

// Wraps one alternative into the full error, so that a function returning any std::expected with
// this error type can return it directly.
std::unexpected<ManifestVerifyError> fail(auto variant) {
    return std::unexpected(ManifestVerifyError{std::move(variant)});
}

// Reads the payload's fields in table order and remembers the key whose value failed, so
// that a failure can be placed in the text.
class PayloadReader {
public:
    // Only a reference to the fields is kept, so they must outlive the reader.
    explicit PayloadReader(const json::Fields& fields) : f_(fields) {}

    // Empty until a read fails. The view refers to the key literals passed to note(), so it does
    // not depend on the JSON document.
    std::string_view failed_key() const { return failed_; }

    // Each line passes its result through note() before TRY can return, otherwise the failing key
    // would be lost. The first failure ends the read, so with two bad fields the one listed
    // earlier here is reported, wherever they stand in the text.
    std::expected<SignedManifest, json::Error> read() {
        using std::vector;
        // A payload without this key gets 0, meaning it asks for no particular schema.
        auto min_schema_version = TRY(note("min_schema_version", f_.or_default<std::uint32_t>("min_schema_version", 0)));
        auto min_ostrel_version = TRY(note("min_ostrel_version", read_min_version()));
        auto manifest_version = TRY(note("manifest_version", f_.required<ManifestVersion>("manifest_version")));
        auto issued_at = TRY(note("issued_at", read_time("issued_at")));
        auto not_before = TRY(note("not_before", read_time("not_before")));
        auto user_id = TRY(note("user_id", f_.required<identifiers::UserId>("user_id")));
        auto tenant_id = TRY(note("tenant_id", f_.optional<identifiers::TenantId>("tenant_id")));
        auto user = TRY(note("user", f_.optional<UserInfo>("user")));
        auto plugins = TRY(note("plugins", f_.required<vector<PluginEntry>>("plugins")));
        // The lists read with or_default may be left out and are then empty, unlike plugins,
        // managed_mcp_servers and revocations, which must be present even when they have no
        // entries.
        auto skills = TRY(note("skills", f_.or_default("skills", vector<SkillEntry>{})));
        auto rules = TRY(note("rules", f_.or_default("rules", vector<RuleEntry>{})));
        auto agents = TRY(note("agents", f_.or_default("agents", vector<AgentEntry>{})));
        auto hooks = TRY(note("hooks", f_.or_default("hooks", vector<HookEntry>{})));
        auto servers =
            TRY(note("managed_mcp_servers", f_.required<vector<ManagedMcpServerWire>>("managed_mcp_servers")));
        auto revocations = TRY(note("revocations", f_.required<vector<std::string>>("revocations")));
        auto enabled_hosts = TRY(note("enabled_hosts", f_.or_default("enabled_hosts", vector<models::HostKind>{})));
        auto protocols = TRY(note("host_model_protocols",
                                  f_.or_default("host_model_protocols",
                                                std::map<models::HostKind, vector<std::string>>{})));
        auto artifacts = TRY(note("artifacts", f_.or_default("artifacts", vector<ArtifactEntry>{})));
        // Leaving the key out keeps the connectors disallowed.
        auto connectors = TRY(note("allow_claude_ai_connectors", f_.or_default("allow_claude_ai_connectors", false)));
        auto desktop_policy = TRY(note("desktop_policy", read_desktop_policy()));
        auto auto_update = TRY(note("auto_update", f_.or_default("auto_update", AutoUpdate::Staged)));
        auto diagnostics = TRY(note("diagnostics", f_.or_default("diagnostics", vector<std::string>{})));
        auto marketplaces = TRY(note("marketplaces", f_.or_default("marketplaces", vector<ManifestMarketplace>{})));
        // The values are matched to members by position, so the order must follow the struct's
        // declaration. issued_at and not_before have the same type, and exchanging them would
        // compile.
        return SignedManifest{min_schema_version,
                              std::move(min_ostrel_version),
                              std::move(manifest_version),
                              issued_at,
                              not_before,
                              std::move(user_id),
                              std::move(tenant_id),
                              std::move(user),
                              std::move(plugins),
                              std::move(skills),
                              std::move(rules),
                              std::move(agents),
                              std::move(hooks),
                              std::move(servers),
                              std::move(revocations),
                              std::move(enabled_hosts),
                              std::move(protocols),
                              std::move(artifacts),
                              connectors,
                              std::move(desktop_policy),
                              auto_update,
                              std::move(diagnostics),
                              std::move(marketplaces)};
    }

private:
    template <class T>
    std::expected<T, json::Error> note(std::string_view key, std::expected<T, json::Error> result) {
        // Keeps the first failing key only and passes the result on unchanged, so the wrapper can
        // sit around any read.
        if (!result && failed_.empty()) failed_ = key;
        return result;
    }

    // Parses the version only to validate it and returns the text as it was written. An absent
    // version passes as none, while something like `1.x` becomes a JSON error. In parse_payload a
    // successful probe has already reported such a text as OstrelTooOld.
    std::expected<std::optional<std::string>, json::Error> read_min_version() const {
        auto text = TRY(f_.optional<std::string>("min_ostrel_version"));
        if (text)
            if (auto parsed = semver::parse(*text); !parsed)
                return std::unexpected(json::Error{fmt::format("invalid semantic version `{}`: {}", *text, parsed.error())});
        return text;
    }

    // Reads the string first, so a missing key or a wrong type fails before the time format is
    // examined.
    std::expected<rfc3339::Time, json::Error> read_time(std::string_view key) const {
        const auto text = TRY(f_.required<std::string>(key));
        return rfc3339::read_json(text);
    }

    // Absent is none; a section that is present (null included) must read and pass the check.
    std::expected<std::optional<install::mdm::desktop_policy::Raw>, json::Error> read_desktop_policy() const {
        namespace dp = install::mdm::desktop_policy;
        // Looks up the raw value because find() tells an absent key from one that holds null.
        const json::Value* value = f_.find("desktop_policy");
        if (!value) return std::nullopt;
        auto raw = TRY(json::read<dp::Raw>(*value));
        // The policy's own error is converted to a JSON error, so a rejected policy is reported
        // and located like a malformed field.
        if (auto checked = dp::validate(raw); !checked) return std::unexpected(json::Error{checked.error().text()});
        return raw;
    }

    const json::Fields& f_;
    std::string_view failed_;
};

// Line and column (1-based; columns count bytes) of byte `offset` of `text`.
std::string position_text(std::string_view text, std::size_t offset) {
    std::size_t line = 1;
    std::size_t line_start = 0;
    // Only line breaks before the offset count, so an offset that points at a break still belongs
    // to the line it ends.
    for (std::size_t i = 0; i < offset && i < text.size(); ++i)
        if (text[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    return fmt::format("line {} column {}", line, offset - line_start + 1);
}

// The offset of the value of `key` in the top-level object of the JSON `text` (the last
// occurrence), or none. The text is known to parse.
std::optional<std::size_t> top_level_value_offset(std::string_view text, std::string_view key) {
    // Overwritten at each match instead of returning early, which is what makes the last
    // occurrence win.
    std::optional<std::size_t> found;
    // Depth is 1 directly inside the top-level object and higher in nested values. In `{"a": 1,
    // "b": [2]}` the key b is found at depth 1 and its value offset is 14, the opening bracket.
    int depth = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '{' || c == '[') ++depth;
        else if (c == '}' || c == ']') --depth;
        else if (c == '"') {
            const std::size_t start = i + 1;
            // Strings are skipped whole, so brackets inside them do not disturb the depth. A
            // backslash also skips the character after it, so an escaped quote does not end the
            // string. The loop stops on the closing quote.
            for (++i; i < text.size() && text[i] != '"'; ++i)
                if (text[i] == '\\') ++i;
            // Skips equal names in nested objects, such as an `id` within `user`.
            if (depth != 1) continue;
            std::size_t after = i + 1;
            while (after < text.size() && json_space(text[after])) ++after;
            // A string with no colon after it is a value, not a key. In `{"user_id": "plugins",
            // "plugins": 5}` the first `plugins` is passed over for this reason.
            if (after >= text.size() || text[after] != ':') continue;
            // Compares the raw text between the quotes, so a key written with escapes does not
            // match and the caller falls back to the end of the document.
            if (text.substr(start, i - start) != key) continue;
            // Only `after` moves on to the value; `i` stays on the key's closing quote, so the
            // outer loop still scans the value and keeps the depth right.
            for (++after; after < text.size() && json_space(text[after]);) ++after;
            found = after;
        }
    }
    return found;
}

}  // namespace

// Only display_name and roles may be absent; without roles the user simply has an empty list.
std::expected<UserInfo, json::Error> json_read(const json::Value& v, json::Tag<UserInfo>) {
    const auto f = TRY(json::Fields::open(v, "UserInfo"));
    auto id = TRY(f.required<identifiers::UserId>("id"));
    auto name = TRY(f.required<std::string>("name"));
    auto email = TRY(f.required<std::string>("email"));
    auto display_name = TRY(f.optional<std::string>("display_name"));
    auto roles = TRY(f.or_default("roles", std::vector<std::string>{}));
    return UserInfo{std::move(id), std::move(name), std::move(email), std::move(display_name), std::move(roles)};
}

void to_json(json::Value& out, const UserInfo& user) {
    out = json::Value::object();
    out["id"] = user.id;
    out["name"] = user.name;
    out["email"] = user.email;
    // A missing display name is written as null, so the key is present in either case.
    out["display_name"] = user.display_name ? json::Value(*user.display_name) : json::Value(nullptr);
    out["roles"] = user.roles;
}

// Reads the fields directly: there is no version probe here, and errors carry no line or column.
// parse_payload adds both.
std::expected<SignedManifest, json::Error> json_read(const json::Value& v, json::Tag<SignedManifest>) {
    const auto f = TRY(json::Fields::open(v, "SignedManifest"));
    return PayloadReader(f).read();
}

// Reads just the two version requirements, both optional, and leaves the version as unparsed text.
// This lets it succeed on payloads whose other fields cannot be read.
std::expected<VersionProbe, json::Error> json_read(const json::Value& v, json::Tag<VersionProbe>) {
    const auto f = TRY(json::Fields::open(v, "VersionProbe", {"min_schema_version", "min_ostrel_version"}));
    auto schema = TRY(f.optional<std::uint32_t>("min_schema_version"));
    auto version = TRY(f.optional<std::string>("min_ostrel_version"));
    return VersionProbe{schema, std::move(version)};
}

// Checks the key completely before touching the signature, so a bad key is reported as such even
// when the signature is malformed too.
std::expected<void, ManifestVerifyError> verify_signature(const SignedManifestEnvelope& envelope,
                                                          std::string_view key) {
    // Surrounding whitespace is trimmed first, so a key read from a file with a trailing line
    // break still decodes.
    auto key_bytes = base64::decode_standard(identifiers::trim_unicode(key));
    if (!key_bytes) return fail(E::PubkeyBase64{std::move(key_bytes.error())});
    // libsodium takes the key as a bare pointer and reads 32 bytes from it, so the size has to be
    // settled before the call.
    if (key_bytes->size() != crypto_sign_PUBLICKEYBYTES) return fail(E::PubkeyLength{key_bytes->size()});
    // Separates a key that is no usable curve point from a signature that does not match; the
    // verify call alone would report both as the same failure.
    if (auto point = ed25519::check_point(*key_bytes); !point) return fail(E::PubkeyParse{std::move(point.error())});
    auto signature = base64::decode_standard(identifiers::trim_unicode(envelope.signature));
    if (!signature) return fail(E::SignatureBase64{std::move(signature.error())});
    // As with the key, the verify call receives no length and reads 64 bytes.
    if (signature->size() != crypto_sign_BYTES) return fail(E::SignatureLength{signature->size()});
    // libsodium refuses a non-canonical S, a small-order R and a small-order key here.
    const auto* message = reinterpret_cast<const unsigned char*>(envelope.payload.data());
    // The signed message is the payload string byte for byte. Parsing it and writing it out again
    // could change spacing or key order and would invalidate the signature. The call returns 0 on
    // success.
    if (crypto_sign_verify_detached(reinterpret_cast<const unsigned char*>(signature->data()), message,
                                    envelope.payload.size(),
                                    reinterpret_cast<const unsigned char*>(key_bytes->data())) != 0)
        return fail(E::Verify{"the Ed25519 signature does not match the payload under this key"});
    return {};
}

// A version that does not parse never meets the minimum, so an unreadable local version is treated
// as too old.
bool build_meets_min_version(std::string_view version, const semver::Version& minimum) {
    auto parsed = semver::parse(version);
    if (!parsed) return false;
    // Build metadata is removed on both sides so that it cannot affect the result: 1.2.0+a meets a
    // minimum of 1.2.0+b. The pre-release part is left in place.
    parsed->build.clear();
    auto floor = minimum;
    floor.build.clear();
    return semver::compare(*parsed, floor) >= 0;
}

// The order of steps decides which error is seen: invalid JSON first, then a schema that is too
// new, then a version that is too old, and only then a field that cannot be read.
std::expected<SignedManifest, ManifestVerifyError> parse_payload(const SignedManifestEnvelope& envelope) {
    const std::string_view text = envelope.payload;
    auto document = json::parse(text, json::ParseOptions{kMcpServerLastWinsMaps});
    if (!document) return fail(E::PayloadParse{std::move(document.error())});
    // Runs before the full read because a newer payload may have fields this build cannot read,
    // and the useful answer is then to upgrade. If the probe itself cannot be read, the error is
    // not reported here; the full read below fails on the same field and adds its position.
    if (auto probe = json::read<VersionProbe>(*document)) {
        // The supported schema itself is accepted. With a limit of 2, a payload asking for 2 goes
        // on and one asking for 3 fails.
        if (probe->min_schema_version && *probe->min_schema_version > kSupportedSchema)
            return fail(E::SchemaTooNew{*probe->min_schema_version, kSupportedSchema});
        if (probe->min_ostrel_version) {
            const auto local = brand::current().version;
            const auto minimum = semver::parse(*probe->min_ostrel_version);
            // A minimum that does not parse is refused as well, since it cannot be shown to be
            // met. For a local 1.4.0 and a minimum of 1.5.0 the error carries both texts as
            // written.
            if (!minimum || !build_meets_min_version(local, *minimum))
                return fail(E::OstrelTooOld{std::string(local), *probe->min_ostrel_version});
        }
    }
    // Fails when the payload is valid JSON but not an object; this error gets no position.
    auto fields = json::Fields::open(*document, "SignedManifest");
    if (!fields) return fail(E::PayloadParse{std::move(fields.error())});
    PayloadReader reader(*fields);
    auto manifest = reader.read();
    if (manifest) return std::move(*manifest);
    // A missing key is placed at the end of the document, where the reader noticed it.
    const auto offset = top_level_value_offset(text, reader.failed_key());
    // The offset marks the start of the top-level value, so a fault deep inside `plugins` is
    // placed at that list's opening bracket. The fallback finds a brace because the text has
    // already been opened as an object.
    const auto at = offset ? *offset : text.find_last_of('}');
    return fail(E::PayloadParse{
        json::Error{fmt::format("{} at {}", manifest.error().text(), position_text(text, at))}});
}

// The payload arrives as a JSON string that itself contains JSON. It is left unparsed, because the
// signature covers this decoded string.
std::expected<SignedManifestEnvelope, json::Error> json_read(const json::Value& v, json::Tag<SignedManifestEnvelope>) {
    const auto fields = TRY(json::Fields::open(v, "SignedManifestEnvelope", {"payload", "signature"}));
    auto payload = TRY(fields.required<std::string>("payload"));
    auto signature = TRY(fields.required<std::string>("signature"));
    return SignedManifestEnvelope{std::move(payload), std::move(signature)};
}

// Writes the same two keys that json_read requires, with the payload again as a string, so a
// stored envelope can still be verified after it is read back.
void to_json(json::Value& v, const SignedManifestEnvelope& envelope) {
    v = json::Value{{"payload", envelope.payload}, {"signature", envelope.signature}};
}

// As there is no catch-all lambda, each new alternative needs its own text here before the code
// compiles. The 32 and 64 in the length messages are literals that match the sizes checked in
// verify_signature.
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
                // SyncError::from_verify turns the two version errors into its own variants with
                // their own wording, so this text appears only where the error is rendered
                // directly.
                return fmt::format("manifest requires schema {} but this ostrel supports up to {}; upgrade the ostrel",
                                   e.required, e.supported);
            },
            [](const E::OstrelTooOld& e) {
                return fmt::format("ostrel {} is older than the {} this gateway requires", e.local, e.required);
            },
        },
        value);
}

// Relies on the table above having the variant's order; the view refers to static text.
std::string_view ManifestVerifyError::name() const { return names[value.index()]; }

// Decided by exclusion: whatever is not one of the three payload errors counts as a key or
// signature failure. A new payload-related alternative must be added here, or it will be classed
// with the signature failures.
bool ManifestVerifyError::is_key_or_signature() const {
    return !as<PayloadParse>() && !as<SchemaTooNew>() && !as<OstrelTooOld>();
}

}  // namespace ostrel::sync::manifest
