/*
 * Maps the single error value of a sync run to the three things its callers need: a message, a
 * process exit status and a stable name. The two converters turn narrower errors, from manifest
 * checks and from apply, into this type, giving a few cases their own variant and wrapping the
 * rest whole. The message and the status come from visiting the variant, while the name comes from
 * a table indexed by the variant's position. Adding or moving an alternative therefore means
 * updating the table, the message visitor and, unless status 1 is right, the status visitor.
 */
#include "sync/error.hpp"

#include <array>

#include <fmt/format.h>

#include "cli/credential_failure.hpp"
#include "overloaded.hpp"

namespace ostrel::sync::error {

namespace {

// Position in this table is the alternative's index in SyncError::value, so the order must follow
// the variant's declaration, not the order of the structs or any sorting. PubkeyStale, for
// example, has index 21 and is the 22nd entry here.
constexpr std::array<std::string_view, 30> names = {
    "CredentialCache",  "Partial", "Persistence",   "Config",           "Trust",
    "NoCredential",     "Authentication", "Provision", "OrgPluginsDenied", "OrgPluginsCreate", "GatewayUnauthorized",
    "Gateway", "Profile", "ClaudeCodeSettings", "UnsignedRefusedPinned", "Cancelled", "SignatureFailed",  "SchemaTooNew",
    "ManifestShape",    "OstrelTooOld",  "OrgPluginsNeedElevation", "PubkeyStale",
    "PathUnresolvable", "PathMissing",   "ApplyFailed",  "ReplayedManifest", "ManifestSkew",
    "PubkeyNotPinned",  "ReplayStateCorrupt", "Superseded",
};
// Catches an alternative added without a name, but compares counts only: two swapped entries still
// compile and would make name() report the wrong variant.
static_assert(std::variant_size_v<decltype(SyncError::value)> == names.size());

}  // namespace

// The two version cases are split off because they have their own variants and messages. Key and
// signature errors are not separated here; they end up in ManifestShape like a parse error.
SyncError SyncError::from_verify(manifest::ManifestVerifyError error) {
    using V = manifest::ManifestVerifyError;
    // as() yields a pointer into the error, so both lookups have to be finished before the error
    // is moved from at the end.
    if (const auto* schema = error.as<V::SchemaTooNew>())
        return SyncError{SchemaTooNew{schema->required, schema->supported}};
    // The pointer is to const, so the two version strings are copied out rather than moved.
    if (const auto* old = error.as<V::OstrelTooOld>()) return SyncError{OstrelTooOld{old->local, old->required}};
    // The whole error is kept, which lets text() show its own wording inside the parentheses of
    // the ManifestShape message.
    return SyncError{ManifestShape{std::move(error)}};
}

// Takes the error by value so that its contents can be moved into the result in both branches.
SyncError SyncError::from_apply(ApplyError error) {
    // Goes through get_if on the mutable variant, which gives a non-const pointer and allows the
    // two strings to be moved out.
    if (auto* superseded = std::get_if<ApplyError::Superseded>(&error.value))
        return SyncError{Superseded{std::move(superseded->started_for), std::move(superseded->current)}};
    return SyncError{ApplyFailed{std::move(error)}};
}

// Scripts can tell failures apart by these values, and several variants share one: 3 for Gateway
// and Profile, 4 for the two signature policy failures, 8 for a stale or absent pin, 11 for the
// three manifest compatibility errors.
int SyncError::exit_status() const {
    // An exact overload wins over the generic lambda, which gives 1 to everything not listed, such
    // as Config, Partial or ApplyFailed. A new variant thus compiles without an entry and exits
    // with 1. Authentication alone takes its status from the wrapped error, cast to int because
    // the lambdas must agree on a return type.
    return std::visit(
        Overloaded{
            [](const NoCredential&) { return 5; },
            [](const Authentication& e) { return static_cast<int>(cli::credential_failure(e.source).exit_code); },
            [](const GatewayUnauthorized&) { return 10; },
            [](const Gateway&) { return 3; },
            [](const Profile&) { return 3; },
            [](const UnsignedRefusedPinned&) { return 4; },
            [](const Cancelled&) { return 14; },
            [](const SignatureFailed&) { return 4; },
            [](const SchemaTooNew&) { return 11; },
            [](const ManifestShape&) { return 11; },
            [](const OstrelTooOld&) { return 11; },
            [](const OrgPluginsNeedElevation&) { return 12; },
            [](const PubkeyStale&) { return 8; },
            [](const ReplayedManifest&) { return 6; },
            [](const ManifestSkew&) { return 7; },
            [](const PubkeyNotPinned&) { return 8; },
            [](const ReplayStateCorrupt&) { return 9; },
            [](const Superseded&) { return 13; },
            [](const auto&) { return 1; },
        },
        value);
}

// There is no generic lambda here, so a new variant does not compile until it has a message. Each
// lambda has to return std::string, which is why fixed texts are wrapped explicitly. Partial
// dereferences its shared summary, so that pointer must not be null.
std::string SyncError::text() const {
    return std::visit(
        Overloaded{
            [](const CredentialCache& e) { return fmt::format("credential cache: {}", e.source.text()); },
            [](const Partial& e) { return e.summary->summary_line(); },
            [](const Persistence& e) {
                return fmt::format("persist sync state at {}: {}", e.path.string(), e.source.text());
            },
            [](const Config& e) { return e.source.text(); },
            [](const Trust& e) { return e.source.text(); },
            [](const NoCredential& e) {
                return fmt::format("no valid credential available; run `{} login` first", e.bin);
            },
            [](const Authentication& e) { return fmt::format("authentication: {}", e.source.text()); },
            [](const Provision& e) { return e.source.text(); },
            [](const OrgPluginsDenied& e) {
                // The remedy follows the path with no separator, so it must bring its own leading
                // punctuation or space; an empty one ends the message at the path.
                return fmt::format("{}; the current user cannot replace a plugin directory under {}{}", e.source.text(),
                                   e.path.string(), e.remedy);
            },
            [](const OrgPluginsCreate& e) {
                return fmt::format("could not create org-plugins directory at {}: {}", e.path.string(),
                                   e.source.text());
            },
            [](const GatewayUnauthorized& e) { return e.rejection.text(); },
            [](const Gateway& e) { return fmt::format("gateway: {}", e.source.text()); },
            [](const Profile& e) { return fmt::format("ostrel profile: {}", e.source.text()); },
            [](const ClaudeCodeSettings& e) { return fmt::format("claude code {}: {}", e.what, e.source.text()); },
            [](const UnsignedRefusedPinned& e) {
                return fmt::format("--allow-unsigned refused: a manifest signing pubkey is pinned for {} (from the {}); "
                                   "remove the pin to sync unsigned manifests",
                                   e.gateway, e.pin_source);
            },
            [](const Cancelled& e) {
                return fmt::format("sync cancelled after {} plugin(s) were applied; nothing was published", e.applied);
            },
            [](const SignatureFailed& e) {
                // The fix comes last as a sentence of its own, so it needs its own capital and
                // full stop.
                return fmt::format("manifest signature verification failed: {}. The manifest served by {} does not "
                                   "match the pubkey pinned from the {} — either the gateway rotated its signing key, "
                                   "or the pin belongs to a different gateway. {}",
                                   e.detail, e.gateway, e.pin_source, e.fix);
            },
            [](const SchemaTooNew& e) {
                return fmt::format("manifest requires schema {} but this ostrel supports up to {} — upgrade the "
                                   "ostrel to sync against this gateway",
                                   e.required, e.supported);
            },
            [](const ManifestShape& e) {
                // Both alternatives of the detail offer text() with the same result type, so one
                // generic lambda serves a verification error and a gateway error alike.
                const auto detail = std::visit([](const auto& inner) { return inner.text(); }, e.detail);
                return fmt::format("gateway returned a manifest this ostrel cannot parse ({}) — the gateway and "
                                   "ostrel versions are out of step; upgrade whichever is older",
                                   detail);
            },
            [](const OstrelTooOld& e) {
                return fmt::format("this ostrel is {} but the gateway requires {} or newer — update the ostrel to "
                                   "sync against it",
                                   e.local, e.required);
            },
            [](const OrgPluginsNeedElevation& e) {
                return fmt::format("Cowork reads {} but this process cannot write there — re-run `{} install --apply` "
                                   "and approve the single administrator prompt (it provisions the Claude policy and "
                                   "grants you write access to org-plugins), or disable the Claude Desktop host for "
                                   "this user",
                                   e.system_path.string(), e.bin);
            },
            [](const PubkeyStale& e) {
                return fmt::format("manifest signing pubkey on file was pinned for {}, but the gateway is now {}; "
                                   "explicitly pin the intended gateway key with `install --apply --pubkey <base64>`",
                                   e.pinned_for, e.current);
            },
            [](const PathUnresolvable&) { return std::string("org-plugins directory not resolvable"); },
            [](const PathMissing& e) {
                // The message names the path before the binary, the reverse of the struct's member
                // order; positional initialisation must follow the struct.
                return fmt::format("org-plugins directory does not exist at {} — run `sudo {} install --apply` to "
                                   "provision it (Claude Desktop only reads from this system path on macOS)",
                                   e.path.string(), e.bin);
            },
            [](const ApplyFailed& e) { return fmt::format("sync apply failed: {}", e.source.text()); },
            [](const ReplayedManifest& e) {
                // The incoming version is printed first although last is declared first. Swapping
                // them when building the error would compile, since both have the same type.
                return fmt::format("manifest replay rejected: incoming {} is not newer than last applied {}",
                                   e.incoming, e.last);
            },
            [](const ManifestSkew& e) {
                // Both times arrive as finished strings, and the 5m is literal text here, not a
                // value taken from the check.
                return fmt::format("manifest clock skew rejected: not_before {} outside +/- 5m of now {}", e.not_before,
                                   e.now);
            },
            [](const PubkeyNotPinned&) {
                return std::string(
                    "manifest signing pubkey is not pinned; provide it out of band via MDM (`install --apply --pubkey "
                    "<base64>`) or rerun with `--allow-tofu` to fetch over the wire (insecure first-run)");
            },
            [](const ReplayStateCorrupt& e) { return fmt::format("replay state corrupt: {}", e.source.text()); },
            [](const Superseded& e) {
                return fmt::format("sync for {} discarded — the gateway is now {}; nothing from the superseded run "
                                   "was applied",
                                   e.started_for, e.current);
            },
        },
        value);
}

// The returned view points at a string literal, so it stays valid after the error is gone.
std::string_view SyncError::name() const { return names[value.index()]; }

}  // namespace ostrel::sync::error
