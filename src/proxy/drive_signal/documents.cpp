/*
 * Translates document events between JSON and typed records, and enumerations between values and
 * their fixed strings. One text table per enumeration serves both directions, so writing and
 * reading cannot drift apart. Each record reader opens the value as a set of fields, reads them
 * one by one and stops at the first error, which becomes the result; a record is built only after
 * all its fields were read.
 */
#include "proxy/drive_signal/documents.hpp"

#include <array>

#include "models/enum_text.hpp"

namespace ostrel::proxy::drive_signal {

namespace {

// The tables are matched to the enumerators by position: in this one index 2 is "ostrel", which
// stands for ActorKind::Ostrel. Inserting or reordering an enumerator in the header without the
// same change here would silently give other values the wrong string.
constexpr std::array<std::string_view, 5> kActorKindTexts = {"user", "agent", "ostrel", "import", "system"};
constexpr std::array<std::string_view, 5> kOriginKindTexts = {"mcp_execution", "ostrel_device", "web_session",
                                                              "edit_session", "api"};
constexpr std::array<std::string_view, 2> kPresenceStateTexts = {"viewing", "editing"};
// Shares the words "ostrel" and "agent" with the actor kinds but at other positions, so the tables
// are not interchangeable.
constexpr std::array<std::string_view, 3> kPresenceSourceTexts = {"ostrel", "agent", "web"};
constexpr std::array<std::string_view, 5> kShareLevelTexts = {"view", "comment", "edit", "share", "own"};
constexpr std::array<std::string_view, 4> kProposalStatusTexts = {"open", "accepted", "rejected", "superseded"};

// Reads a required enumeration field. An absent key gives a missing-field error that names the
// key; a present one goes through json::read to the json_read overload for E, which accepts only
// the strings of its table.
template <class E>
std::expected<E, json::Error> read_enum(const json::Fields& fields, std::string_view key) {
    const json::Value* v = fields.find(key);
    if (!v) return std::unexpected(json::missing_field(key));
    return json::read<E>(*v);
}

}  // namespace

// Writing looks the value up by position in its table, so the string has static storage and the
// returned view stays valid.
std::string_view text(ActorKind kind) { return models::detail::enum_text(kind, kActorKindTexts); }
std::string_view text(OriginKind kind) { return models::detail::enum_text(kind, kOriginKindTexts); }
std::string_view text(PresenceState state) { return models::detail::enum_text(state, kPresenceStateTexts); }
std::string_view text(PresenceSource source) { return models::detail::enum_text(source, kPresenceSourceTexts); }
std::string_view text(ShareLevel level) { return models::detail::enum_text(level, kShareLevelTexts); }
std::string_view text(ProposalStatus status) { return models::detail::enum_text(status, kProposalStatusTexts); }

// Reading searches the same table that text() writes from, so "agent" gives ActorKind::Agent and
// text() gives "agent" back. The five overloads below differ only in type and table.
std::expected<ActorKind, json::Error> json_read(const json::Value& v, json::Tag<ActorKind>) {
    return models::detail::read_enum_text<ActorKind>(v, kActorKindTexts);
}
std::expected<OriginKind, json::Error> json_read(const json::Value& v, json::Tag<OriginKind>) {
    return models::detail::read_enum_text<OriginKind>(v, kOriginKindTexts);
}
std::expected<PresenceState, json::Error> json_read(const json::Value& v, json::Tag<PresenceState>) {
    return models::detail::read_enum_text<PresenceState>(v, kPresenceStateTexts);
}
std::expected<PresenceSource, json::Error> json_read(const json::Value& v, json::Tag<PresenceSource>) {
    return models::detail::read_enum_text<PresenceSource>(v, kPresenceSourceTexts);
}
std::expected<ShareLevel, json::Error> json_read(const json::Value& v, json::Tag<ShareLevel>) {
    return models::detail::read_enum_text<ShareLevel>(v, kShareLevelTexts);
}
std::expected<ProposalStatus, json::Error> json_read(const json::Value& v, json::Tag<ProposalStatus>) {
    return models::detail::read_enum_text<ProposalStatus>(v, kProposalStatusTexts);
}

// The final initialiser is positional, so its order must follow the members of the struct.
// Swapping two members of the same type would still compile and mix up their values.
std::expected<DocumentRevisionCreatedEvent, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<DocumentRevisionCreatedEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentRevisionCreatedEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto revision_id = TRY(f.required<identifiers::DocumentRevisionId>("revision_id"));
    // The parent may be absent, and the record then holds none; the other six fields must be
    // there.
    auto parent = TRY(f.optional<identifiers::DocumentRevisionId>("parent_revision_id"));
    auto hash = TRY(f.required<identifiers::ContentHash>("content_sha256"));
    auto author = TRY(f.required<identifiers::UserId>("author_id"));
    const auto actor = TRY(read_enum<ActorKind>(f, "actor_kind"));
    const auto origin = TRY(read_enum<OriginKind>(f, "origin_kind"));
    return DocumentRevisionCreatedEvent{std::move(document_id), std::move(revision_id), std::move(parent),
                                        std::move(hash), std::move(author), actor, origin};
}

// State and source are separate enumerations: who is present in what way, and through what.
std::expected<DocumentPresenceEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentPresenceEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentPresenceEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto user_id = TRY(f.required<identifiers::UserId>("user_id"));
    const auto state =
        TRY(read_enum<PresenceState>(f, "state"));
    const auto source = TRY(read_enum<PresenceSource>(f, "source_kind"));
    auto source_ref = TRY(f.required<std::string>("source_ref"));
    // Kept as raw JSON, so no shape is demanded of the cursor and a new form of it cannot fail the
    // record.
    auto cursor = TRY(f.optional<json::Value>("cursor"));
    return DocumentPresenceEvent{std::move(document_id), std::move(user_id), state, source, std::move(source_ref),
                                 std::move(cursor)};
}

std::expected<DocumentSharedEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentSharedEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentSharedEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    // The subject's kind and value are taken as plain strings, so an unfamiliar kind is accepted
    // here, unlike an unlisted level, which fails the whole record.
    auto subject_kind = TRY(f.required<std::string>("subject_kind"));
    auto subject_value = TRY(f.required<std::string>("subject_value"));
    const auto level = TRY(read_enum<ShareLevel>(f, "level"));
    auto by = TRY(f.required<identifiers::UserId>("by"));
    return DocumentSharedEvent{std::move(document_id), std::move(subject_kind), std::move(subject_value), level,
                               std::move(by)};
}

// Two revisions are required, the base and the proposed one. Both have the same type, so the
// compiler would not notice if they were exchanged in the initialiser below.
std::expected<DocumentProposalEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentProposalEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentProposalEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto proposal_id = TRY(f.required<identifiers::DocumentProposalId>("proposal_id"));
    const auto status = TRY(read_enum<ProposalStatus>(f, "status"));
    auto proposer = TRY(f.required<identifiers::UserId>("proposer_id"));
    auto base = TRY(f.required<identifiers::DocumentRevisionId>("base_revision_id"));
    auto proposed = TRY(f.required<identifiers::DocumentRevisionId>("proposed_revision_id"));
    // Reviewer, landed revision and message may each be absent, whatever the status is; no rule
    // ties them to it here.
    auto reviewer = TRY(f.optional<identifiers::UserId>("reviewer_id"));
    auto landed = TRY(f.optional<identifiers::DocumentRevisionId>("landed_revision_id"));
    auto message = TRY(f.optional<std::string>("message"));
    return DocumentProposalEvent{std::move(document_id), std::move(proposal_id), status,          std::move(proposer),
                                 std::move(base),        std::move(proposed),    std::move(reviewer), std::move(landed),
                                 std::move(message)};
}

}  // namespace ostrel::proxy::drive_signal
