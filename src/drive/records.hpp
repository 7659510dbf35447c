// The bodies exchanged with the gateway's document store. Reading: unknown keys are ignored;
// a missing required key, a wrong type, an unlisted enumeration value or an invalid identifier
// fails the whole body; an optional key may be absent or null. Drive paths are plain texts
// here: they are checked before they touch a file.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "proxy/drive_signal/documents.hpp"
#include "rfc3339.hpp"

namespace ostrel::drive {

using proxy::drive_signal::ActorKind;
using proxy::drive_signal::OriginKind;
using proxy::drive_signal::PresenceSource;
using proxy::drive_signal::PresenceState;
using proxy::drive_signal::ProposalStatus;
using proxy::drive_signal::ShareLevel;

enum class DocumentFormat { Docx, Xlsx, Pptx, Odt, Ods, Odp, Html, Markdown, Text };

// "docx", "xlsx", "pptx", "odt", "ods", "odp", "html", "markdown", "text".
std::string_view text(DocumentFormat format);
std::expected<DocumentFormat, json::Error> json_read(const json::Value& v, json::Tag<DocumentFormat>);

// One document at its head revision.
struct DriveEntry {
    identifiers::DocumentId document_id;
    std::string path;
    DocumentFormat format;
    identifiers::DocumentRevisionId head_revision_id;
    identifiers::ContentHash content_sha256;
    std::uint64_t size_bytes = 0;
    rfc3339::Time updated_at;
    friend bool operator==(const DriveEntry&, const DriveEntry&) = default;
};

// The whole store now; `cursor` is the change-feed position matching this listing.
struct DriveManifest {
    rfc3339::Time generated_at;
    std::string cursor;
    std::vector<DriveEntry> entries;
    friend bool operator==(const DriveManifest&, const DriveManifest&) = default;
};

// What happened to a document: an object tagged by "type"; "renamed" carries "from", the
// path before the rename.
struct DriveChangeKind {
    struct Created {
        friend bool operator==(const Created&, const Created&) = default;
    };
    struct Updated {
        friend bool operator==(const Updated&, const Updated&) = default;
    };
    struct Renamed {
        std::string from;
        friend bool operator==(const Renamed&, const Renamed&) = default;
    };
    struct Deleted {
        friend bool operator==(const Deleted&, const Deleted&) = default;
    };
    std::variant<Created, Updated, Renamed, Deleted> value;
    friend bool operator==(const DriveChangeKind&, const DriveChangeKind&) = default;
};

struct DriveChange {
    std::string cursor;  // feed position just after this change
    identifiers::DocumentId document_id;
    std::string path;  // after the change
    std::optional<identifiers::DocumentRevisionId> revision_id;
    std::optional<identifiers::ContentHash> content_sha256;
    DriveChangeKind kind;
    friend bool operator==(const DriveChange&, const DriveChange&) = default;
};

// One page of the change feed.
struct DriveChanges {
    std::vector<DriveChange> changes;
    std::string next_cursor;
    friend bool operator==(const DriveChanges&, const DriveChanges&) = default;
};

struct DriveProposal {
    identifiers::DocumentProposalId proposal_id;
    identifiers::DocumentId document_id;
    identifiers::UserId proposer_id;
    ActorKind actor_kind;
    std::optional<std::string> message;
    rfc3339::Time created_at;
    friend bool operator==(const DriveProposal&, const DriveProposal&) = default;
};

struct DriveProposals {
    std::vector<DriveProposal> proposals;
    friend bool operator==(const DriveProposals&, const DriveProposals&) = default;
};

// The "meta" part of a commit. Written compact, keys in this order, an absent option left out.
struct DriveCommitMeta {
    std::optional<identifiers::DocumentId> document_id;  // absent for a file the store does not know
    std::string path;
    std::optional<identifiers::DocumentRevisionId> base_revision;  // absent for a new file
    identifiers::ContentHash content_sha256;
    std::uint64_t size_bytes = 0;
    identifiers::DriveDeviceId device_id;
    std::optional<std::string> message;
    friend bool operator==(const DriveCommitMeta&, const DriveCommitMeta&) = default;
};

// The answer of a commit, tagged by "status".
struct DriveCommitResponse {
    struct Committed {
        identifiers::DocumentRevisionId revision_id;  // the new head, exactly the uploaded bytes
        friend bool operator==(const Committed&, const Committed&) = default;
    };
    struct Merged {
        identifiers::DocumentRevisionId revision_id;
        identifiers::ContentHash content_sha256;  // of the merged head
        friend bool operator==(const Merged&, const Merged&) = default;
    };
    struct Conflict {
        identifiers::DocumentRevisionId head_revision_id;
        identifiers::ContentHash head_content_sha256;
        std::optional<identifiers::DocumentRevisionId> base_revision_id;
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    std::variant<Committed, Merged, Conflict> value;
    friend bool operator==(const DriveCommitResponse&, const DriveCommitResponse&) = default;
};

// The body of the presence call: keys in this order, `cursor` left out when absent.
struct PresenceBeacon {
    identifiers::DocumentId document_id;
    PresenceState state = PresenceState::Editing;
    PresenceSource source_kind = PresenceSource::Ostrel;
    std::string source_ref;  // the drive device id
    std::optional<std::string> cursor;
    friend bool operator==(const PresenceBeacon&, const PresenceBeacon&) = default;
};

std::expected<DriveEntry, json::Error> json_read(const json::Value& v, json::Tag<DriveEntry>);
std::expected<DriveManifest, json::Error> json_read(const json::Value& v, json::Tag<DriveManifest>);
std::expected<DriveChangeKind, json::Error> json_read(const json::Value& v, json::Tag<DriveChangeKind>);
std::expected<DriveChange, json::Error> json_read(const json::Value& v, json::Tag<DriveChange>);
std::expected<DriveChanges, json::Error> json_read(const json::Value& v, json::Tag<DriveChanges>);
std::expected<DriveProposal, json::Error> json_read(const json::Value& v, json::Tag<DriveProposal>);
std::expected<DriveProposals, json::Error> json_read(const json::Value& v, json::Tag<DriveProposals>);
std::expected<DriveCommitResponse, json::Error> json_read(const json::Value& v, json::Tag<DriveCommitResponse>);

void to_json(json::Value& j, const DriveCommitMeta& meta);
void to_json(json::Value& j, const PresenceBeacon& beacon);

// A record as compact JSON bytes; a text that is not UTF-8 fails with the writer's message.
std::expected<std::string, json::Error> encode(const DriveCommitMeta& meta);
std::expected<std::string, json::Error> encode(const PresenceBeacon& beacon);

}  // namespace ostrel::drive
