#include "drive/conflict.hpp"

namespace ostrel::drive::conflict {

std::expected<ConflictNotice, json::Error> json_read(const json::Value& v, json::Tag<ConflictNotice>) {
    const auto f = TRY(json::Fields::open(v, "ConflictNotice"));
    auto path = TRY(f.required<std::string>("path"));
    auto sibling = TRY(f.required<std::string>("sibling"));
    auto head = TRY(f.required<identifiers::DocumentRevisionId>("head_revision_id"));
    const auto detected_text = TRY(f.required<std::string>("detected_at"));
    const auto detected_at = TRY(rfc3339::read_json(detected_text));
    return ConflictNotice{std::move(path), std::move(sibling), std::move(head), detected_at};
}

void to_json(json::Value& j, const ConflictNotice& notice) {
    j = json::Value::object();
    j["path"] = notice.path;
    j["sibling"] = notice.sibling;
    j["head_revision_id"] = notice.head_revision_id;
    j["detected_at"] = rfc3339::format(notice.detected_at);
}

}  // namespace ostrel::drive::conflict
