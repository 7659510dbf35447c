// Proposals awaiting review on the user's documents, as the drive state keeps them.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "drive/records.hpp"

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "rfc3339.hpp"

namespace ostrel::drive::run {
struct DriveState;
}

namespace ostrel::drive::proposals {

// Keys in this order; `path` and `message` written only when present.
struct OpenProposal {
    identifiers::DocumentProposalId proposal_id;
    identifiers::DocumentId document_id;
    std::optional<std::string> path;  // the document's drive path when the state knows it
    identifiers::UserId proposer_id;
    std::optional<std::string> message;
    rfc3339::Time created_at;
    friend bool operator==(const OpenProposal&, const OpenProposal&) = default;
};

std::expected<OpenProposal, json::Error> json_read(const json::Value& v, json::Tag<OpenProposal>);
void to_json(json::Value& j, const OpenProposal& proposal);

// One OpenProposal per gateway proposal in the gateway's order, "actor_kind" dropped, the
// path the state's path_for_document of its document (absent when the state has none).
std::vector<OpenProposal> open_proposals(const std::vector<DriveProposal>& gateway, const run::DriveState& state);

}  // namespace ostrel::drive::proposals
