// SyncError: the one error of a sync run and of the manifest fetch. Each variant renders the
// text the command line prints, the GUI shows and the activity log records; wrapping variants
// show the inner error's text unchanged.
//
// The variants that wrap errors of the sync run's own later stages (the partial summary,
// org-plugins provisioning and apply, and the Claude Code settings) join this type together
// with those errors.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "auth/chain.hpp"
#include "config/file_error.hpp"
#include "config/trust.hpp"
#include "gateway/errors.hpp"
#include "install/error.hpp"
#include "io/error.hpp"
#include "sync/apply_error.hpp"
#include "sync/manifest.hpp"
#include "sync/manifest/version.hpp"
#include "sync/provision_error.hpp"
#include "sync/summary.hpp"

namespace ostrel::sync::error {

struct SyncError {
    // "credential cache: {source}"
    struct CredentialCache {
        io::Error source;
    };
    // The summary line of the sync that applied only in part.
    struct Partial {
        std::shared_ptr<const summary::SyncSummary> summary;
    };
    // "persist sync state at {path}: {source}"
    struct Persistence {
        std::filesystem::path path;
        io::Error source;
    };
    // The configuration error's own text.
    struct Config {
        config::ConfigFileError source;
    };
    // The trust error's own text.
    struct Trust {
        config::trust::TrustError source;
    };
    // "no valid credential available; run `{bin} login` first"
    struct NoCredential {
        std::string bin;
    };
    // "authentication: {source}"
    struct Authentication {
        auth::ChainError source;
    };
    // The provisioning error's own text.
    struct Provision {
        provision::ProvisionError source;
    };
    // "{source}; the current user cannot replace a plugin directory under {path}{remedy}"
    struct OrgPluginsDenied {
        std::filesystem::path path;
        std::string remedy;
        io::Error source;
    };
    // "could not create org-plugins directory at {path}: {source}"
    struct OrgPluginsCreate {
        std::filesystem::path path;
        io::Error source;
    };
    // The credential rejection's own text.
    struct GatewayUnauthorized {
        gateway::errors::CredentialRejection rejection;
    };
    // "gateway: {source}"
    struct Gateway {
        gateway::GatewayError source;
    };
    // "ostrel profile: {source}"
    struct Profile {
        auth::AccessError source;
    };
    // "claude code {what}: {source}"
    struct ClaudeCodeSettings {
        std::string what;
        install::InstallError source;
    };
    // "--allow-unsigned refused: a manifest signing pubkey is pinned for {gateway} (from the
    // {pin_source}); remove the pin to sync unsigned manifests"
    struct UnsignedRefusedPinned {
        std::string gateway;
        std::string pin_source;
    };
    // "sync cancelled after {applied} plugin(s) were applied; nothing was published"
    struct Cancelled {
        std::size_t applied;
    };
    // "manifest signature verification failed: {detail}. The manifest served by {gateway} does
    // not match the pubkey pinned from the {pin_source} — ... {fix}"
    struct SignatureFailed {
        std::string detail;
        std::string gateway;
        std::string pin_source;
        std::string fix;
    };
    // "manifest requires schema {required} but this ostrel supports up to {supported} — upgrade
    // the ostrel to sync against this gateway"
    struct SchemaTooNew {
        std::uint32_t required;
        std::uint32_t supported;
    };
    // "gateway returned a manifest this ostrel cannot parse ({detail}) — the gateway and ostrel
    // versions are out of step; upgrade whichever is older"
    struct ManifestShape {
        std::variant<manifest::ManifestVerifyError, gateway::GatewayError> detail;
    };
    // "this ostrel is {local} but the gateway requires {required} or newer — update the ostrel
    // to sync against it"
    struct OstrelTooOld {
        std::string local;
        std::string required;
    };
    // "Cowork reads {system_path} but this process cannot write there — re-run `{bin} install
    // --apply` ..."
    struct OrgPluginsNeedElevation {
        std::string bin;
        std::filesystem::path system_path;
    };
    // "manifest signing pubkey on file was pinned for {pinned_for}, but the gateway is now
    // {current}; ..."
    struct PubkeyStale {
        std::string pinned_for;
        std::string current;
    };
    // "org-plugins directory not resolvable"
    struct PathUnresolvable {};
    // "org-plugins directory does not exist at {path} — run `sudo {bin} install --apply` ..."
    struct PathMissing {
        std::string bin;
        std::filesystem::path path;
    };
    // "manifest replay rejected: incoming {incoming} is not newer than last applied {last}"
    struct ReplayedManifest {
        manifest::ManifestVersion last;
        manifest::ManifestVersion incoming;
    };
    // "sync apply failed: {source}"
    struct ApplyFailed {
        ApplyError source;
    };
    // "manifest clock skew rejected: not_before {not_before} outside +/- 5m of now {now}"
    struct ManifestSkew {
        std::string not_before;
        std::string now;
    };
    // "manifest signing pubkey is not pinned; provide it out of band via MDM ..."
    struct PubkeyNotPinned {};
    // "replay state corrupt: {source}"
    struct ReplayStateCorrupt {
        summary::ReplayStateError source;
    };
    // "sync for {started_for} discarded — the gateway is now {current}; nothing from the
    // superseded run was applied"
    struct Superseded {
        std::string started_for;
        std::string current;
    };

    std::variant<CredentialCache, Partial, Persistence, Config, Trust, NoCredential, Authentication, Provision,
                 OrgPluginsDenied, OrgPluginsCreate, GatewayUnauthorized, Gateway, Profile, ClaudeCodeSettings,
                 UnsignedRefusedPinned, Cancelled, SignatureFailed, SchemaTooNew, ManifestShape,
                 OstrelTooOld, OrgPluginsNeedElevation, PubkeyStale, PathUnresolvable, PathMissing, ApplyFailed,
                 ReplayedManifest, ManifestSkew, PubkeyNotPinned, ReplayStateCorrupt, Superseded>
        value;

    // The failure of a manifest check where no pin is involved: SchemaTooNew and OstrelTooOld
    // become their own variants, everything else ManifestShape.
    static SyncError from_verify(manifest::ManifestVerifyError error);

    // Superseded becomes Superseded with the same gateways, anything else ApplyFailed.
    static SyncError from_apply(ApplyError error);

    std::string text() const;
    // The status the `sync` command exits with for this error.
    int exit_status() const;
    // The variant's name as declared, e.g. "PubkeyStale".
    std::string_view name() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::sync::error

namespace ostrel::sync {
using error::SyncError;
}  // namespace ostrel::sync
