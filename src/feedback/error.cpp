/*
 * Gives feedback errors their wording and offers two helpers that build them. text() picks the
 * message from the variant held in kind, storage_failure puts a path in front of a cause, and
 * compact_json turns a serialisation exception into a Data error.
 */
#include "feedback/error.hpp"

#include "overloaded.hpp"

namespace ostrel::feedback {

// The texts without a payload are wrapped in std::string because std::visit needs one return type
// from every handler. A variant added to kind without a handler here does not compile.
std::string FeedbackError::text() const {
    return std::visit(
        Overloaded{
            [](const Storage& e) { return "feedback storage failed: " + e.source; },
            [](const Data& e) { return "feedback data is invalid: " + e.source; },
            [](const EnrollmentRequired&) { return std::string("device enrollment is required"); },
            [](const ScopeMismatch&) { return std::string("feedback belongs to a different gateway or device"); },
            [](const OutboxFull&) { return std::string("feedback outbox is full; installation remains unacknowledged"); },
            [](const InstallationUnavailable&) { return std::string("host installation is unavailable for readback"); },
            [](const Readback& e) { return "installation readback failed: " + e.source.text(); },
            [](const TransportUnavailable&) { return std::string("feedback transport is unavailable"); },
            [](const Transport& e) { return "feedback transport failed: " + e.source; },
            [](const Timeout& e) { return "feedback operation timed out: " + e.source; },
            [](const Config& e) { return "ostrel configuration is unreadable: " + e.source; },
            [](const GatewayUrl& e) { return "feedback gateway url is invalid: " + e.source; },
            [](const HeaderValue& e) { return "feedback header value is invalid: " + e.source; },
            [](const Contract& e) { return "feedback contract violation: " + std::string(models::text(e.source)); },
            [](const Rejected& e) { return fmt::format("feedback request rejected with status {}: {}", e.status, e.message); },
            [](const Enrolment& e) { return "device enrolment failed: " + e.source.text(); },
        },
        kind);
}

FeedbackError storage_failure(const std::filesystem::path& path, std::string_view cause) {
    return FeedbackError{FeedbackError::Storage{fmt::format("{}: {}", path.string(), cause)}};
}

std::expected<std::string, FeedbackError> compact_json(const json::Value& value) {
    // dump() reports text it cannot encode by throwing, and the catch turns that into the error
    // value callers pass on. Only the JSON library's own exceptions are caught; others, such as
    // std::bad_alloc, pass through.
    try {
        return value.dump();
    } catch (const json::Value::exception& e) {
        return std::unexpected(FeedbackError{FeedbackError::Data{e.what()}});
    }
}

}  // namespace ostrel::feedback
