/*
 * Holds the acceptance rules behind the identifier types and the extraction of a session UUID from
 * a metadata user id. Each rule only judges the text and never alters it: success is an empty
 * expected, refusal an IdError carrying the caller's type name. Tests run in a fixed order, which
 * decides the error reported when a text breaks several conditions. The extraction instead returns
 * a rewritten text, the UUID in its standard form.
 */
#include "identifiers/ids.hpp"

#include <algorithm>

#include <boost/uuid/uuid_io.hpp>

#include "identifiers/text.hpp"
#include "identifiers/uuid.hpp"

namespace ostrel::identifiers {

namespace {

std::unexpected<IdError> empty(std::string_view id_type) { return std::unexpected(IdError{IdError::Empty{id_type}}); }

std::unexpected<IdError> invalid(std::string_view id_type, std::string message) {
    return std::unexpected(IdError{IdError::Invalid{id_type, std::move(message)}});
}

// True for the empty text too, so callers test the length first.
bool all_lower_hex(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The record a metadata user id carries when it is JSON; other keys are ignored.
struct MetadataUserId {
    std::string session_id;
};

std::expected<MetadataUserId, json::Error> json_read(const json::Value& v, json::Tag<MetadataUserId>) {
    auto f = TRY(json::Fields::open(v, "MetadataUserId"));
    // A missing or unreadable session_id ends the read here, and TRY hands the error to the
    // caller.
    auto session_id = TRY(f.required<std::string>("session_id"));
    return MetadataUserId{std::move(session_id)};
}

}  // namespace

namespace rules {

std::expected<void, IdError> NotBlank::check(std::string_view id_type, std::string_view text) {
    if (is_blank(text)) return empty(id_type);
    return {};
}

std::expected<void, IdError> NotEmpty::check(std::string_view id_type, std::string_view text) {
    if (text.empty()) return empty(id_type);
    return {};
}

std::expected<void, IdError> UuidText::check(std::string_view id_type, std::string_view text) {
    // The parsed value serves only as a test and is dropped, so an identifier keeps the spelling
    // it was given.
    auto id = parse_uuid(text);
    if (!id) return std::unexpected(IdError{IdError::Uuid{id_type, std::move(id).error()}});
    return {};
}

std::expected<void, IdError> ContentHash::check(std::string_view id_type, std::string_view text) {
    if (text.empty()) return empty(id_type);
    if (text.size() != 64) return invalid(id_type, "must be exactly 64 hex characters");
    if (!all_lower_hex(text)) return invalid(id_type, "must be lowercase hex");
    return {};
}

std::expected<void, IdError> Sha256Digest::check(std::string_view id_type, std::string_view text) {
    // There is no separate test for empty text, which is refused here with "got 0".
    if (text.size() != 64) return invalid(id_type, fmt::format("expected 64 hex chars, got {}", text.size()));
    if (!all_lower_hex(text)) return invalid(id_type, "expected lowercase hex characters");
    return {};
}

std::expected<void, IdError> ClientSession::check(std::string_view id_type, std::string_view text) {
    if (text.empty() || text.size() > 128) return invalid(id_type, "must be 1 to 128 characters");
    // Where char is signed, bytes from 0x80 up compare as negative and fail the lower bound; where
    // it is unsigned they fail the upper one. Non-ASCII text is refused either way.
    if (!std::ranges::all_of(text, [](char c) { return c >= 0x21 && c <= 0x7E; }))
        return invalid(id_type, "must be printable ASCII with no whitespace");
    return {};
}

std::expected<void, IdError> User::check(std::string_view id_type, std::string_view text) {
    if (text.empty()) return empty(id_type);
    if (has_whitespace_or_control(text)) return invalid(id_type, "must not contain whitespace or control characters");
    // Whitespace has already been refused, so a padded "unset" cannot reach this comparison.
    if (ascii_iequals(text, "unset")) return invalid(id_type, "'unset' is a retired sentinel, not a user id");
    return {};
}

std::expected<void, IdError> AgentName::check(std::string_view id_type, std::string_view text) {
    if (is_blank(text)) return empty(id_type);
    if (ascii_iequals(text, "unknown") || ascii_iequals(text, "unset"))
        return invalid(id_type, fmt::format("'{}' is a reserved sentinel, not an agent name", text));
    return {};
}

}  // namespace rules

namespace detail {

std::expected<std::optional<std::string>, IdError> session_from_metadata_user_id(std::string_view id_type,
                                                                                 std::string_view text) {
    const std::string_view trimmed = trim_unicode(text);
    std::string_view candidate;
    // Declared outside the branch because `candidate` is a view into it and is still read after
    // the branch ends.
    std::string from_record;
    // An opening brace commits to the JSON reading: a record that fails to read is an error, with
    // no fall back to the marker search.
    if (trimmed.starts_with('{')) {
        auto record = json::read_text<MetadataUserId>(trimmed);
        if (!record) return std::unexpected(IdError{IdError::Json{id_type, std::move(record).error()}});
        from_record = std::move(record->session_id);
        candidate = from_record;
    } else {
        constexpr std::string_view marker = "_session_";
        const auto at = trimmed.find(marker);
        if (at == std::string_view::npos) return std::nullopt;
        // The first marker counts, and everything after it is the candidate: "user_a_session_X"
        // gives "X". Text following the UUID is therefore part of what must parse.
        candidate = trimmed.substr(at + marker.size());
    }
    auto uuid = parse_uuid(trim_unicode(candidate));
    if (!uuid) return std::unexpected(IdError{IdError::Uuid{id_type, std::move(uuid).error()}});
    // Printing the parsed value gives one spelling per UUID, whatever letter case the input used.
    return boost::uuids::to_string(*uuid);
}

}  // namespace detail

}  // namespace ostrel::identifiers
