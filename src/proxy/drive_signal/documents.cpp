#include "proxy/drive_signal/documents.hpp"

namespace ostrel::proxy::drive_signal {

namespace {

template <class E>
std::expected<E, json::Error> read_enum(const json::Fields& fields, std::string_view key,
                                        std::initializer_list<std::pair<std::string_view, E>> names) {
    const json::Value* v = fields.find(key);
    if (!v) return std::unexpected(json::missing_field(key));
    return json::read_variant<E>(*v, names);
}

std::expected<ShareLevel, json::Error> read_level(const json::Fields& fields) {
    return read_enum<ShareLevel>(fields, "level",
                                 {{"view", ShareLevel::View},
                                  {"comment", ShareLevel::Comment},
                                  {"edit", ShareLevel::Edit},
                                  {"share", ShareLevel::Share},
                                  {"own", ShareLevel::Own}});
}

}  // namespace

std::string_view text(ShareLevel level) {
    static constexpr std::string_view names[] = {"view", "comment", "edit", "share", "own"};
    return names[static_cast<int>(level)];
}

std::expected<DocumentRevisionCreatedEvent, json::Error> json_read(const json::Value& v,
                                                                   json::Tag<DocumentRevisionCreatedEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentRevisionCreatedEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto revision_id = TRY(f.required<identifiers::DocumentRevisionId>("revision_id"));
    auto parent = TRY(f.optional<identifiers::DocumentRevisionId>("parent_revision_id"));
    auto hash = TRY(f.required<identifiers::ContentHash>("content_sha256"));
    auto author = TRY(f.required<identifiers::UserId>("author_id"));
    const auto actor = TRY(read_enum<ActorKind>(f, "actor_kind",
                                                {{"user", ActorKind::User},
                                                 {"agent", ActorKind::Agent},
                                                 {"ostrel", ActorKind::Ostrel},
                                                 {"import", ActorKind::Import},
                                                 {"system", ActorKind::System}}));
    const auto origin = TRY(read_enum<OriginKind>(f, "origin_kind",
                                                  {{"mcp_execution", OriginKind::McpExecution},
                                                   {"ostrel_device", OriginKind::OstrelDevice},
                                                   {"web_session", OriginKind::WebSession},
                                                   {"edit_session", OriginKind::EditSession},
                                                   {"api", OriginKind::Api}}));
    return DocumentRevisionCreatedEvent{std::move(document_id), std::move(revision_id), std::move(parent),
                                        std::move(hash), std::move(author), actor, origin};
}

std::expected<DocumentPresenceEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentPresenceEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentPresenceEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto user_id = TRY(f.required<identifiers::UserId>("user_id"));
    const auto state =
        TRY(read_enum<PresenceState>(f, "state", {{"viewing", PresenceState::Viewing}, {"editing", PresenceState::Editing}}));
    const auto source = TRY(read_enum<PresenceSource>(
        f, "source_kind", {{"ostrel", PresenceSource::Ostrel}, {"agent", PresenceSource::Agent}, {"web", PresenceSource::Web}}));
    auto source_ref = TRY(f.required<std::string>("source_ref"));
    auto cursor = TRY(f.optional<json::Value>("cursor"));
    return DocumentPresenceEvent{std::move(document_id), std::move(user_id), state, source, std::move(source_ref),
                                 std::move(cursor)};
}

std::expected<DocumentSharedEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentSharedEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentSharedEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto subject_kind = TRY(f.required<std::string>("subject_kind"));
    auto subject_value = TRY(f.required<std::string>("subject_value"));
    const auto level = TRY(read_level(f));
    auto by = TRY(f.required<identifiers::UserId>("by"));
    return DocumentSharedEvent{std::move(document_id), std::move(subject_kind), std::move(subject_value), level,
                               std::move(by)};
}

std::expected<DocumentProposalEvent, json::Error> json_read(const json::Value& v, json::Tag<DocumentProposalEvent>) {
    const auto f = TRY(json::Fields::open(v, "DocumentProposalEvent"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto proposal_id = TRY(f.required<identifiers::DocumentProposalId>("proposal_id"));
    const auto status = TRY(read_enum<ProposalStatus>(f, "status",
                                                      {{"open", ProposalStatus::Open},
                                                       {"accepted", ProposalStatus::Accepted},
                                                       {"rejected", ProposalStatus::Rejected},
                                                       {"superseded", ProposalStatus::Superseded}}));
    auto proposer = TRY(f.required<identifiers::UserId>("proposer_id"));
    auto base = TRY(f.required<identifiers::DocumentRevisionId>("base_revision_id"));
    auto proposed = TRY(f.required<identifiers::DocumentRevisionId>("proposed_revision_id"));
    auto reviewer = TRY(f.optional<identifiers::UserId>("reviewer_id"));
    auto landed = TRY(f.optional<identifiers::DocumentRevisionId>("landed_revision_id"));
    auto message = TRY(f.optional<std::string>("message"));
    return DocumentProposalEvent{std::move(document_id), std::move(proposal_id), status,          std::move(proposer),
                                 std::move(base),        std::move(proposed),    std::move(reviewer), std::move(landed),
                                 std::move(message)};
}

}  // namespace ostrel::proxy::drive_signal
