// Conflicts the drive keeps: the head revision at the document's own path, the local edit
// beside it in a conflict copy, and a notice of the pair in the drive state.
#pragma once

#include <expected>
#include <string>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "rfc3339.hpp"

namespace ostrel::drive::conflict {

// Keys in this order, all required; `detected_at` in UTC.
struct ConflictNotice {
    std::string path;     // the document's path, now holding the head revision
    std::string sibling;  // the conflict copy holding the local edit
    identifiers::DocumentRevisionId head_revision_id;
    rfc3339::Time detected_at;
    friend bool operator==(const ConflictNotice&, const ConflictNotice&) = default;
};

std::expected<ConflictNotice, json::Error> json_read(const json::Value& v, json::Tag<ConflictNotice>);
void to_json(json::Value& j, const ConflictNotice& notice);

}  // namespace ostrel::drive::conflict
