// Document events of the gateway's document store as the event stream carries them (the
// "value" of a frame). Identifiers are checked while a record is read; unknown keys are
// ignored, a repeated or missing required key or an unlisted enumeration value fails it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"

namespace ostrel::proxy::drive_signal {

enum class ActorKind { User, Agent, Ostrel, Import, System };
enum class OriginKind { McpExecution, OstrelDevice, WebSession, EditSession, Api };
enum class PresenceState { Viewing, Editing };
enum class PresenceSource { Ostrel, Agent, Web };
enum class ShareLevel { View, Comment, Edit, Share, Own };
enum class ProposalStatus { Open, Accepted, Rejected, Superseded };

// Each value as its JSON string, in declaration order: "user", "agent", "ostrel", "import",
// "system"; "mcp_execution", "ostrel_device", "web_session", "edit_session", "api"; "viewing",
// "editing"; "ostrel", "agent", "web"; "view", "comment", "edit", "share", "own" (also a
// share level's display text); "open", "accepted", "rejected", "superseded".
std::string_view text(ActorKind kind);
std::string_view text(OriginKind kind);
std::string_view text(PresenceState state);
std::string_view text(PresenceSource source);
std::string_view text(ShareLevel level);
std::string_view text(ProposalStatus status);

// Read from those strings; any other value fails the record.
std::expected<ActorKind, json::Error> json_read(const json::Value& v, json::Tag<ActorKind>);
std::expected<OriginKind, json::Error> json_read(const json::Value& v, json::Tag<OriginKind>);
std::expected<PresenceState, json::Error> json_read(const json::Value& v, json::Tag<PresenceState>);
std::expected<PresenceSource, json::Error> json_read(const json::Value& v, json::Tag<PresenceSource>);
std::expected<ShareLevel, json::Error> json_read(const json::Value& v, json::Tag<ShareLevel>);
std::expected<ProposalStatus, json::Error> json_read(const json::Value& v, json::Tag<ProposalStatus>);

struct DocumentRevisionCreatedEvent {
    identifiers::DocumentId document_id;
    identifiers::DocumentRevisionId revision_id;
    std::optional<identifiers::DocumentRevisionId> parent_revision_id;
    identifiers::ContentHash content_sha256;
    identifiers::UserId author_id;
    ActorKind actor_kind;
    OriginKind origin_kind;
    friend bool operator==(const DocumentRevisionCreatedEvent&, const DocumentRevisionCreatedEvent&) = default;
};

struct DocumentPresenceEvent {
    identifiers::DocumentId document_id;
    identifiers::UserId user_id;
    PresenceState state;
    PresenceSource source_kind;
    std::string source_ref;
    std::optional<json::Value> cursor;
    friend bool operator==(const DocumentPresenceEvent&, const DocumentPresenceEvent&) = default;
};

struct DocumentSharedEvent {
    identifiers::DocumentId document_id;
    std::string subject_kind;
    std::string subject_value;
    ShareLevel level;
    identifiers::UserId by;
};

struct DocumentProposalEvent {
    identifiers::DocumentId document_id;
    identifiers::DocumentProposalId proposal_id;
    ProposalStatus status;
    identifiers::UserId proposer_id;
    identifiers::DocumentRevisionId base_revision_id;
    identifiers::DocumentRevisionId proposed_revision_id;
    std::optional<identifiers::UserId> reviewer_id;
    std::optional<identifiers::DocumentRevisionId> landed_revision_id;
    std::optional<std::string> message;
};

// A document shared with the user, or a proposal opened on one.
struct DocumentNotice {
    enum class Kind { Shared, ProposalOpened };
    identifiers::DocumentId document_id;
    identifiers::UserId actor;
    std::optional<identifiers::DocumentProposalId> proposal_id;
    std::optional<std::string> detail;
    Kind kind;
    friend bool operator==(const DocumentNotice&, const DocumentNotice&) = default;
};

std::expected<DocumentRevisionCreatedEvent, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<DocumentRevisionCreatedEvent>);
std::expected<DocumentPresenceEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentPresenceEvent>);
std::expected<DocumentSharedEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentSharedEvent>);
std::expected<DocumentProposalEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentProposalEvent>);

}  // namespace ostrel::proxy::drive_signal
