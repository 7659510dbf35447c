// Every failure of the policy writer: its spool, the requester that waits on it, and the
// writer run that serves it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "config/store/error.hpp"
#include "config/trust.hpp"
#include "install/elevated_job.hpp"
#include "io/error.hpp"
#include "sync/manifest.hpp"

namespace ostrel::install {
struct InstallError;
}

namespace ostrel::install::policy_writer {

// The policy-layer error holds this one and this one holds it back (the rendering's failure,
// the org-plugins check), so it is held here through a pointer.
using BoxedInstallError = std::shared_ptr<const InstallError>;

struct PolicyWriterError {
    // "policy write request protocol {actual} is unsupported; expected 1"
    struct Version {
        std::uint32_t actual;
    };
    // "no signing trust anchor in the machine policy; the writer refuses an unverifiable manifest"
    struct NoAnchor {};
    // "the request names gateway {requested} but the machine anchor is pinned for {anchored}"
    struct GatewayMismatch {
        std::string requested;
        std::string anchored;
    };
    // "manifest signature: {source}"
    struct Signature {
        sync::manifest::ManifestVerifyError source;
    };
    // "trust anchor: {source}"
    struct Anchor {
        config::trust::TrustError source;
    };
    // "policy: {source}"
    struct Policy {
        BoxedInstallError source;
    };
    // "policy store: {source}"
    struct Store {
        config::store::StoreError source;
    };
    // "{context}: {source}"
    struct Io {
        std::string context;
        io::Error source;
    };
    // "the policy writer task is not registered on this computer"
    struct NotRegistered {};
    // "the policy writer task is registered but {reason}"
    struct Unavailable {
        std::string reason;
    };
    // "policy written through the elevated writer, but org-plugins is not usable: {source}"
    struct OrgPluginsUnusable {
        BoxedInstallError source;
    };
    // "the policy writer did not answer within 60s"
    struct Timeout {};
    // "policy writer result: {source}"
    struct Protocol {
        elevated_job::ElevatedResultError source;
    };
    // "the policy writer serves only the account install --apply enrolled ({enrolled}); the
    // request of {requester} is refused", or without an enrolled account "the policy writer
    // has no enrolled account; re-run install --apply through sudo or pkexec from the user's
    // own account"
    struct NotEnrolled {
        std::string requester;
        std::optional<std::string> enrolled;
    };

    std::variant<Version, NoAnchor, GatewayMismatch, Signature, Anchor, Policy, Store, Io, NotRegistered, Unavailable,
                 OrgPluginsUnusable, Timeout, Protocol, NotEnrolled>
        value;

    std::string text() const;
    // The wrapped error's text; nothing for the cases that wrap none.
    std::optional<std::string> source() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

}  // namespace ostrel::install::policy_writer
