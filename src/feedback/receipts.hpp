// The records of installation evidence: what a receipt says was read back from an installed
// publication, the gateway's plan and answer, the session binding, and the pending
// installation kept in the outbox until its receipt is queued.
//
// Every record is written with its keys in declaration order. Digests are exactly 64 lower-case
// hexadecimal digits; timestamps are read as any RFC 3339 date-time and written in UTC with "Z"
// and the fewest of 0, 3, 6 or 9 fraction digits that is exact. Every key is required unless a
// field says otherwise. FileReadback, RuntimeFileReadback and ConsumerReceiptRequest refuse
// unknown keys (they are the evidence itself); the other records ignore them.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "models/client.hpp"
#include "rfc3339.hpp"
#include "sync/manifest/plugin.hpp"

namespace ostrel::feedback {

// "claude-code", "open-code", "codex", "hermes", "claude-desktop"; "opencode" is refused.
using ReceiptHost = models::ConsumerHost;

enum class ContentCheck { Verified, Mismatch, Unavailable };
// "verified", "mismatch", "unavailable".
std::string_view text(ContentCheck check);
void to_json(json::Value& out, ContentCheck check);
std::expected<ContentCheck, json::Error> json_read(const json::Value& v, json::Tag<ContentCheck>);

enum class ReceiptAcknowledgement { Accepted, IdenticalRetry };
// "accepted", "identical_retry".
std::string_view text(ReceiptAcknowledgement acknowledgement);
void to_json(json::Value& out, ReceiptAcknowledgement acknowledgement);
std::expected<ReceiptAcknowledgement, json::Error> json_read(const json::Value& v, json::Tag<ReceiptAcknowledgement>);

// One canonical file of a bundle as read back.
struct FileReadback {
    std::string revision_id;
    std::string path;  // relative to the installed root, "/"-separated
    identifiers::Sha256Digest digest;
    std::uint64_t bytes = 0;
    bool executable = false;
    ContentCheck content_check = ContentCheck::Unavailable;
    ContentCheck mode_check = ContentCheck::Unavailable;
    friend bool operator==(const FileReadback&, const FileReadback&) = default;
};
void to_json(json::Value& out, const FileReadback& record);
std::expected<FileReadback, json::Error> json_read(const json::Value& v, json::Tag<FileReadback>);

// One file the program itself wrote into the installed root from the plan, as read back.
struct RuntimeFileReadback {
    std::string path;
    identifiers::Sha256Digest digest;
    std::uint64_t bytes = 0;
    bool executable = false;
    ContentCheck content_check = ContentCheck::Unavailable;
    ContentCheck mode_check = ContentCheck::Unavailable;
    friend bool operator==(const RuntimeFileReadback&, const RuntimeFileReadback&) = default;
};
void to_json(json::Value& out, const RuntimeFileReadback& record);
std::expected<RuntimeFileReadback, json::Error> json_read(const json::Value& v, json::Tag<RuntimeFileReadback>);

// One runtime file to write, as the gateway's plan sends it: "bytes" is an array of numbers
// 0 to 255, one per byte.
struct InstallationPlanFile {
    std::string path;
    std::vector<std::uint8_t> bytes;
    bool executable = false;
    friend bool operator==(const InstallationPlanFile&, const InstallationPlanFile&) = default;
};
void to_json(json::Value& out, const InstallationPlanFile& record);
std::expected<InstallationPlanFile, json::Error> json_read(const json::Value& v, json::Tag<InstallationPlanFile>);

// The gateway's plan for one publication on one host.
struct ConsumerInstallationPlan {
    std::string publication_id;
    std::string resource_id;
    std::string revision_id;
    std::uint64_t generation = 0;
    identifiers::Sha256Digest bundle_digest;
    ReceiptHost host = ReceiptHost::ClaudeCode;
    std::vector<FileReadback> canonical_files;
    std::vector<InstallationPlanFile> runtime_files;
    friend bool operator==(const ConsumerInstallationPlan&, const ConsumerInstallationPlan&) = default;
};
void to_json(json::Value& out, const ConsumerInstallationPlan& record);
std::expected<ConsumerInstallationPlan, json::Error> json_read(const json::Value& v,
                                                               json::Tag<ConsumerInstallationPlan>);

// The receipt, posted as it is and kept verbatim in the outbox. "runtime_files" reads as empty
// when absent and is always written.
struct ConsumerReceiptRequest {
    std::string installation_id;
    std::string publication_id;
    std::string resource_id;
    std::string revision_id;
    std::uint64_t generation = 0;
    identifiers::Sha256Digest bundle_digest;
    ReceiptHost host = ReceiptHost::ClaudeCode;
    rfc3339::Time observed_at;
    std::vector<FileReadback> files;
    std::vector<RuntimeFileReadback> runtime_files;
    friend bool operator==(const ConsumerReceiptRequest&, const ConsumerReceiptRequest&) = default;
};
void to_json(json::Value& out, const ConsumerReceiptRequest& record);
std::expected<ConsumerReceiptRequest, json::Error> json_read(const json::Value& v, json::Tag<ConsumerReceiptRequest>);

// The gateway's answer to a receipt.
struct ConsumerReceiptResponse {
    std::string receipt_id;
    ReceiptAcknowledgement acknowledgement = ReceiptAcknowledgement::Accepted;
    rfc3339::Time acknowledged_at;
    bool fully_verified = false;
    friend bool operator==(const ConsumerReceiptResponse&, const ConsumerReceiptResponse&) = default;
};
void to_json(json::Value& out, const ConsumerReceiptResponse& record);
std::expected<ConsumerReceiptResponse, json::Error> json_read(const json::Value& v,
                                                              json::Tag<ConsumerReceiptResponse>);

// Tells the gateway that a native session ran with an acknowledged receipt; sent, never stored.
struct SessionBindingRequest {
    std::string receipt_id;
    ReceiptHost host = ReceiptHost::ClaudeCode;
    std::string session_id;
    friend bool operator==(const SessionBindingRequest&, const SessionBindingRequest&) = default;
};
void to_json(json::Value& out, const SessionBindingRequest& record);

namespace outbox_installations {

// An installation the program made whose receipt is not queued yet. The publication keeps the
// manifest's form of its reference (a signed generation).
struct PendingInstallation {
    ostrel::sync::manifest::ManagedPublicationRef publication;
    ReceiptHost host = ReceiptHost::ClaudeCode;
    std::vector<std::string> roots;  // installed skill folders to read back
    bool superseded = false;         // a newer generation of the resource is known for the host
    std::uint32_t attempts = 0;      // recovery attempts; saturates
    rfc3339::Time next_attempt;

    // Not superseded, no attempts, next attempt at `now`.
    static PendingInstallation make(ostrel::sync::manifest::ManagedPublicationRef publication, ReceiptHost host,
                                    std::vector<std::string> roots,
                                    rfc3339::Time now = std::chrono::system_clock::now());

    friend bool operator==(const PendingInstallation&, const PendingInstallation&) = default;
};
void to_json(json::Value& out, const PendingInstallation& record);
std::expected<PendingInstallation, json::Error> json_read(const json::Value& v, json::Tag<PendingInstallation>);

}  // namespace outbox_installations
}  // namespace ostrel::feedback
