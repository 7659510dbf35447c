/*
 * Turns the document store's JSON bodies into the Drive record types and writes the two outgoing
 * records back to JSON. The record readers open the value as an object, take its fields one by one
 * and stop at the first that fails, so a caller gets a whole record or an error. Lists and nested
 * records go through the json_read overloads of their own types, chosen by tag. For writing,
 * to_json builds an object and encode dumps it to a string. The functions share no mutable state,
 * so calls need no order.
 */
#include "drive/records.hpp"

#include <array>

#include "models/enum_text.hpp"

namespace ostrel::drive {

namespace {

// The order is that of the DocumentFormat enumerators, and both directions use this one table.
// Markdown is enumerator 7 and "markdown" is element 7; a format inserted in one list has to go to
// the same position in the other.
constexpr std::array<std::string_view, 9> kDocumentFormatTexts = {"docx", "xlsx", "pptx",     "odt", "ods",
                                                                  "odp",  "html", "markdown", "text"};

std::expected<rfc3339::Time, json::Error> read_drive_time(const json::Fields& f, std::string_view key) {
    const auto text = TRY(f.required<std::string>(key));
    return rfc3339::read_json(text);
}

// Compact JSON of a record written by to_json; nlohmann refuses texts that are not UTF-8.
std::expected<std::string, json::Error> encode_record(const json::Value& value) {
    // dump() checks the encoding while it writes, so a record with a bad byte in its path is built
    // without complaint and throws here. Catching that turns the exception into the error value
    // encode returns.
    try {
        return value.dump();
    } catch (const nlohmann::json::exception& e) {
        return std::unexpected(json::Error{e.what()});
    }
}

}  // namespace

std::string_view text(DocumentFormat format) { return models::detail::enum_text(format, kDocumentFormatTexts); }

std::expected<DocumentFormat, json::Error> json_read(const json::Value& v, json::Tag<DocumentFormat>) {
    return models::detail::read_enum_text<DocumentFormat>(v, kDocumentFormatTexts);
}

std::expected<DriveEntry, json::Error> json_read(const json::Value& v, json::Tag<DriveEntry>) {
    const auto f = TRY(json::Fields::open(v, "DriveEntry"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto path = TRY(f.required<std::string>("path"));
    const auto format = TRY(f.required<DocumentFormat>("format"));
    auto head = TRY(f.required<identifiers::DocumentRevisionId>("head_revision_id"));
    auto hash = TRY(f.required<identifiers::ContentHash>("content_sha256"));
    const auto size = TRY(f.required<std::uint64_t>("size_bytes"));
    const auto updated_at = TRY(read_drive_time(f, "updated_at"));
    return DriveEntry{std::move(document_id), std::move(path), format, std::move(head), std::move(hash), size,
                      updated_at};
}

std::expected<DriveManifest, json::Error> json_read(const json::Value& v, json::Tag<DriveManifest>) {
    const auto f = TRY(json::Fields::open(v, "DriveManifest"));
    const auto generated_at = TRY(read_drive_time(f, "generated_at"));
    // Kept as plain text. The sync pass stores it after the listed entries are pulled, so its next
    // call asks for changes from this listing on.
    auto cursor = TRY(f.required<std::string>("cursor"));
    auto entries = TRY(f.required<std::vector<DriveEntry>>("entries"));
    return DriveManifest{generated_at, std::move(cursor), std::move(entries)};
}

std::expected<DriveChangeKind, json::Error> json_read(const json::Value& v, json::Tag<DriveChangeKind>) {
    const auto f = TRY(json::Fields::open(v, "DriveChangeKind"));
    const auto type = TRY(f.required<std::string>("type"));
    if (type == "created") return DriveChangeKind{DriveChangeKind::Created{}};
    if (type == "updated") return DriveChangeKind{DriveChangeKind::Updated{}};
    // Only a rename reads a further key: {"type":"renamed","from":"a.md"} gives Renamed{"a.md"},
    // and leaving out "from" fails the body.
    if (type == "renamed") {
        auto from = TRY(f.required<std::string>("from"));
        return DriveChangeKind{DriveChangeKind::Renamed{std::move(from)}};
    }
    if (type == "deleted") return DriveChangeKind{DriveChangeKind::Deleted{}};
    // Reached when no branch matched: an unlisted type such as "moved" fails with an error built
    // from the text found and the accepted ones. A new kind needs a branch above as well as a
    // place in this list.
    static constexpr std::array<std::string_view, 4> types = {"created", "updated", "renamed", "deleted"};
    return std::unexpected(json::unknown_variant(type, types));
}

std::expected<DriveChange, json::Error> json_read(const json::Value& v, json::Tag<DriveChange>) {
    const auto f = TRY(json::Fields::open(v, "DriveChange"));
    auto cursor = TRY(f.required<std::string>("cursor"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto path = TRY(f.required<std::string>("path"));
    // Revision and hash may both be missing without failing the body, as a deletion or a plain
    // rename can do without them. The sync pass later refuses a creation or update that lacks
    // either.
    auto revision_id = TRY(f.optional<identifiers::DocumentRevisionId>("revision_id"));
    auto hash = TRY(f.optional<identifiers::ContentHash>("content_sha256"));
    auto kind = TRY(f.required<DriveChangeKind>("kind"));
    return DriveChange{std::move(cursor),      std::move(document_id), std::move(path),
                       std::move(revision_id), std::move(hash),        std::move(kind)};
}

std::expected<DriveChanges, json::Error> json_read(const json::Value& v, json::Tag<DriveChanges>) {
    const auto f = TRY(json::Fields::open(v, "DriveChanges"));
    auto changes = TRY(f.required<std::vector<DriveChange>>("changes"));
    auto next_cursor = TRY(f.required<std::string>("next_cursor"));
    return DriveChanges{std::move(changes), std::move(next_cursor)};
}

std::expected<DriveProposal, json::Error> json_read(const json::Value& v, json::Tag<DriveProposal>) {
    const auto f = TRY(json::Fields::open(v, "DriveProposal"));
    auto proposal_id = TRY(f.required<identifiers::DocumentProposalId>("proposal_id"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto proposer_id = TRY(f.required<identifiers::UserId>("proposer_id"));
    const auto actor_kind = TRY(f.required<ActorKind>("actor_kind"));
    auto message = TRY(f.optional<std::string>("message"));
    const auto created_at = TRY(read_drive_time(f, "created_at"));
    return DriveProposal{std::move(proposal_id), std::move(document_id), std::move(proposer_id),
                         actor_kind,             std::move(message),     created_at};
}

std::expected<DriveProposals, json::Error> json_read(const json::Value& v, json::Tag<DriveProposals>) {
    const auto f = TRY(json::Fields::open(v, "DriveProposals"));
    auto proposals = TRY(f.required<std::vector<DriveProposal>>("proposals"));
    return DriveProposals{std::move(proposals)};
}

std::expected<DriveCommitResponse, json::Error> json_read(const json::Value& v, json::Tag<DriveCommitResponse>) {
    const auto f = TRY(json::Fields::open(v, "DriveCommitResponse"));
    const auto status = TRY(f.required<std::string>("status"));
    // The status decides which other keys are looked at. "committed" needs no hash because the new
    // head is the uploaded bytes, while a merge has to name the hash of content this device did
    // not send.
    if (status == "committed") {
        auto revision_id = TRY(f.required<identifiers::DocumentRevisionId>("revision_id"));
        return DriveCommitResponse{DriveCommitResponse::Committed{std::move(revision_id)}};
    }
    if (status == "merged") {
        auto revision_id = TRY(f.required<identifiers::DocumentRevisionId>("revision_id"));
        auto hash = TRY(f.required<identifiers::ContentHash>("content_sha256"));
        return DriveCommitResponse{DriveCommitResponse::Merged{std::move(revision_id), std::move(hash)}};
    }
    if (status == "conflict") {
        auto head = TRY(f.required<identifiers::DocumentRevisionId>("head_revision_id"));
        auto head_hash = TRY(f.required<identifiers::ContentHash>("head_content_sha256"));
        auto base = TRY(f.optional<identifiers::DocumentRevisionId>("base_revision_id"));
        return DriveCommitResponse{
            DriveCommitResponse::Conflict{std::move(head), std::move(head_hash), std::move(base)}};
    }
    static constexpr std::array<std::string_view, 3> statuses = {"committed", "merged", "conflict"};
    return std::unexpected(json::unknown_variant(status, statuses));
}

void to_json(json::Value& j, const DriveCommitMeta& meta) {
    // Starts from an empty object, replacing whatever the value held. Keys come out in the order
    // of the assignments below: a new file without a message yields path, content_sha256,
    // size_bytes, device_id.
    j = json::Value::object();
    if (meta.document_id) j["document_id"] = *meta.document_id;
    j["path"] = meta.path;
    if (meta.base_revision) j["base_revision"] = *meta.base_revision;
    j["content_sha256"] = meta.content_sha256;
    j["size_bytes"] = meta.size_bytes;
    j["device_id"] = meta.device_id;
    if (meta.message) j["message"] = *meta.message;
}

void to_json(json::Value& j, const PresenceBeacon& beacon) {
    j = json::Value::object();
    j["document_id"] = beacon.document_id;
    // The enumerations go through their text form; assigned directly, nlohmann would by default
    // write the underlying number.
    j["state"] = proxy::drive_signal::text(beacon.state);
    j["source_kind"] = proxy::drive_signal::text(beacon.source_kind);
    j["source_ref"] = beacon.source_ref;
    if (beacon.cursor) j["cursor"] = *beacon.cursor;
}

// Passing the record where a json::Value is wanted converts it through the matching to_json, so
// encode_record serves both record types.
std::expected<std::string, json::Error> encode(const DriveCommitMeta& meta) { return encode_record(meta); }
std::expected<std::string, json::Error> encode(const PresenceBeacon& beacon) { return encode_record(beacon); }

}  // namespace ostrel::drive
