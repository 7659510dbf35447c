/*
 * Converts open proposals between three forms: the gateway's records, the OpenProposal kept in the
 * drive state, and its JSON. open_proposals makes the kept form from the gateway's list, and
 * json_read and to_json carry it through the state file's format.
 */
#include "drive/proposals.hpp"

#include "drive/client.hpp"
#include "drive/run.hpp"

namespace ostrel::drive::proposals {

// The first field that fails ends the read with its error, so a partly filled proposal is never
// returned.
std::expected<OpenProposal, json::Error> json_read(const json::Value& v, json::Tag<OpenProposal>) {
    const auto f = TRY(json::Fields::open(v, "OpenProposal"));
    auto proposal_id = TRY(f.required<identifiers::DocumentProposalId>("proposal_id"));
    auto document_id = TRY(f.required<identifiers::DocumentId>("document_id"));
    auto path = TRY(f.optional<std::string>("path"));
    auto proposer_id = TRY(f.required<identifiers::UserId>("proposer_id"));
    auto message = TRY(f.optional<std::string>("message"));
    // The time is stored as text, so it is read as a string first and then parsed.
    const auto created_text = TRY(f.required<std::string>("created_at"));
    const auto created_at = TRY(rfc3339::read_json(created_text));
    return OpenProposal{std::move(proposal_id), std::move(document_id), std::move(path),
                        std::move(proposer_id), std::move(message),     created_at};
}

void to_json(json::Value& j, const OpenProposal& proposal) {
    // Starts from an empty object, which drops whatever the value held before.
    j = json::Value::object();
    j["proposal_id"] = proposal.proposal_id;
    j["document_id"] = proposal.document_id;
    if (proposal.path) j["path"] = *proposal.path;
    j["proposer_id"] = proposal.proposer_id;
    if (proposal.message) j["message"] = *proposal.message;
    j["created_at"] = rfc3339::format(proposal.created_at);
}

// Paths are looked up at the time of the call; a document that gets a path later shows it only
// after another call.
std::vector<OpenProposal> open_proposals(const std::vector<DriveProposal>& gateway, const run::DriveState& state) {
    std::vector<OpenProposal> open;
    open.reserve(gateway.size());
    for (const auto& proposal : gateway)
        open.push_back(OpenProposal{proposal.proposal_id, proposal.document_id,
                                    client::path_for_document(state, proposal.document_id), proposal.proposer_id,
                                    proposal.message, proposal.created_at});
    return open;
}

}  // namespace ostrel::drive::proposals
