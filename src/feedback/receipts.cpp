/*
 * Carries the installation evidence records to JSON and back. Writers start from an empty object
 * and assign the keys in the order the struct declares its fields. Readers open the value under
 * the record's name, take the fields one by one and leave through TRY at the first error, then
 * build the struct by position. Nested records, lists and enums go through the to_json and
 * json_read overloads of their own types, so a rule set on an inner record also holds inside the
 * outer ones. The evidence records compare their keys with a fixed list before reading a field.
 */
#include "feedback/receipts.hpp"

#include <array>

#include "models/enum_text.hpp"

namespace ostrel::feedback {

namespace {

// Texts stand in the order of the ContentCheck enumerators. Writer and reader get just the value
// and this table, so a reordered or added enumerator needs the same change here.
constexpr std::array<std::string_view, 3> kContentCheckTexts = {"verified", "mismatch", "unavailable"};
// Same pairing by position: Accepted is the first text, IdenticalRetry the second.
constexpr std::array<std::string_view, 2> kAcknowledgementTexts = {"accepted", "identical_retry"};

// Reads a time in two steps: the key must hold a string, then the string must parse as a
// date-time. Either failure is returned as the JSON error of the record being read.
std::expected<rfc3339::Time, json::Error> receipt_time(const json::Fields& fields, std::string_view key) {
    const auto text = TRY(fields.required<std::string>(key));
    return rfc3339::read_json(text);
}

}  // namespace

std::string_view text(ContentCheck check) { return models::detail::enum_text(check, kContentCheckTexts); }

void to_json(json::Value& out, ContentCheck check) { out = text(check); }

// The error for a refused text is passed on unchanged, so it fails the whole record that holds the
// check.
std::expected<ContentCheck, json::Error> json_read(const json::Value& v, json::Tag<ContentCheck>) {
    return models::detail::read_enum_text<ContentCheck>(v, kContentCheckTexts);
}

std::string_view text(ReceiptAcknowledgement acknowledgement) {
    return models::detail::enum_text(acknowledgement, kAcknowledgementTexts);
}

void to_json(json::Value& out, ReceiptAcknowledgement acknowledgement) { out = text(acknowledgement); }

std::expected<ReceiptAcknowledgement, json::Error> json_read(const json::Value& v,
                                                             json::Tag<ReceiptAcknowledgement>) {
    return models::detail::read_enum_text<ReceiptAcknowledgement>(v, kAcknowledgementTexts);
}

namespace {

// The six fields the two readbacks share, after the revision of a canonical file.
template <class Readback>
void put_readback_fields(json::Value& out, const Readback& record) {
    // The two readback structs are unrelated types, reached here by member name alone. Both must
    // keep these six names, and the order of the lines is the order of the keys.
    out["path"] = record.path;
    out["digest"] = record.digest;
    out["bytes"] = record.bytes;
    out["executable"] = record.executable;
    out["content_check"] = record.content_check;
    out["mode_check"] = record.mode_check;
}

// Uses RuntimeFileReadback as the carrier because it has exactly the six shared fields; the
// FileReadback reader moves them out again. Unknown keys are not looked at here: the two callers
// allow different sets and check them first.
std::expected<RuntimeFileReadback, json::Error> read_readback_fields(const json::Fields& f) {
    auto path = TRY(f.required<std::string>("path"));
    auto digest = TRY(f.required<identifiers::Sha256Digest>("digest"));
    const auto bytes = TRY(f.required<std::uint64_t>("bytes"));
    const auto executable = TRY(f.required<bool>("executable"));
    const auto content_check = TRY(f.required<ContentCheck>("content_check"));
    const auto mode_check = TRY(f.required<ContentCheck>("mode_check"));
    // Filled by position. content_check and mode_check have the same type, so swapping them would
    // still compile and silently exchange the two results.
    return RuntimeFileReadback{std::move(path), std::move(digest), bytes, executable, content_check, mode_check};
}

}  // namespace

void to_json(json::Value& out, const FileReadback& record) {
    out = json::Value::object();
    // Comes before the shared fields because FileReadback declares revision_id first.
    out["revision_id"] = record.revision_id;
    put_readback_fields(out, record);
}

std::expected<FileReadback, json::Error> json_read(const json::Value& v, json::Tag<FileReadback>) {
    // Must name the same seven keys that to_json writes; a key added there but not here would make
    // the program refuse its own receipts when it reads them back.
    static constexpr std::array<std::string_view, 7> kKeys = {"revision_id", "path",          "digest",    "bytes",
                                                              "executable",  "content_check", "mode_check"};
    // Runs before the fields are read, so an extra key is reported even when a required one is
    // missing as well.
    TRY(json::deny_unknown_fields(v, kKeys));
    const auto f = TRY(json::Fields::open(v, "FileReadback"));
    auto revision_id = TRY(f.required<std::string>("revision_id"));
    auto file = TRY(read_readback_fields(f));
    return FileReadback{std::move(revision_id), std::move(file.path), std::move(file.digest), file.bytes,
                        file.executable,        file.content_check,  file.mode_check};
}

void to_json(json::Value& out, const RuntimeFileReadback& record) {
    out = json::Value::object();
    put_readback_fields(out, record);
}

std::expected<RuntimeFileReadback, json::Error> json_read(const json::Value& v, json::Tag<RuntimeFileReadback>) {
    // Has no revision_id, so a canonical file's readback put in a runtime list is refused instead
    // of being read with its revision dropped.
    static constexpr std::array<std::string_view, 6> kKeys = {"path",       "digest",        "bytes",
                                                              "executable", "content_check", "mode_check"};
    TRY(json::deny_unknown_fields(v, kKeys));
    const auto f = TRY(json::Fields::open(v, "RuntimeFileReadback"));
    return read_readback_fields(f);
}

void to_json(json::Value& out, const InstallationPlanFile& record) {
    out = json::Value::object();
    out["path"] = record.path;
    out["bytes"] = record.bytes;
    out["executable"] = record.executable;
}

std::expected<InstallationPlanFile, json::Error> json_read(const json::Value& v, json::Tag<InstallationPlanFile>) {
    const auto f = TRY(json::Fields::open(v, "InstallationPlanFile"));
    auto path = TRY(f.required<std::string>("path"));
    // The element type of the vector is what sets the range of the numbers in the array.
    auto bytes = TRY(f.required<std::vector<std::uint8_t>>("bytes"));
    const auto executable = TRY(f.required<bool>("executable"));
    return InstallationPlanFile{std::move(path), std::move(bytes), executable};
}

void to_json(json::Value& out, const ConsumerInstallationPlan& record) {
    out = json::Value::object();
    out["publication_id"] = record.publication_id;
    out["resource_id"] = record.resource_id;
    out["revision_id"] = record.revision_id;
    out["generation"] = record.generation;
    out["bundle_digest"] = record.bundle_digest;
    out["host"] = record.host;
    out["canonical_files"] = record.canonical_files;
    out["runtime_files"] = record.runtime_files;
}

std::expected<ConsumerInstallationPlan, json::Error> json_read(const json::Value& v,
                                                               json::Tag<ConsumerInstallationPlan>) {
    const auto f = TRY(json::Fields::open(v, "ConsumerInstallationPlan"));
    auto publication_id = TRY(f.required<std::string>("publication_id"));
    auto resource_id = TRY(f.required<std::string>("resource_id"));
    auto revision_id = TRY(f.required<std::string>("revision_id"));
    const auto generation = TRY(f.required<std::uint64_t>("generation"));
    auto bundle_digest = TRY(f.required<identifiers::Sha256Digest>("bundle_digest"));
    const auto host = TRY(f.required<ReceiptHost>("host"));
    // Elements are FileReadback, so an unknown key inside a canonical file fails the plan,
    // although an unknown key of the plan itself or of a runtime file is ignored.
    auto canonical_files = TRY(f.required<std::vector<FileReadback>>("canonical_files"));
    auto runtime_files = TRY(f.required<std::vector<InstallationPlanFile>>("runtime_files"));
    // Three plain strings stand in a row (publication, resource, revision); the compiler cannot
    // catch a swap, so keep the order of the struct.
    return ConsumerInstallationPlan{std::move(publication_id), std::move(resource_id),     std::move(revision_id),
                                    generation,                std::move(bundle_digest),   host,
                                    std::move(canonical_files), std::move(runtime_files)};
}

void to_json(json::Value& out, const ConsumerReceiptRequest& record) {
    out = json::Value::object();
    out["installation_id"] = record.installation_id;
    out["publication_id"] = record.publication_id;
    out["resource_id"] = record.resource_id;
    out["revision_id"] = record.revision_id;
    out["generation"] = record.generation;
    out["bundle_digest"] = record.bundle_digest;
    out["host"] = record.host;
    // Formatted by hand into text, the form receipt_time expects when the receipt is read again.
    out["observed_at"] = rfc3339::format(record.observed_at);
    out["files"] = record.files;
    out["runtime_files"] = record.runtime_files;
}

std::expected<ConsumerReceiptRequest, json::Error> json_read(const json::Value& v, json::Tag<ConsumerReceiptRequest>) {
    // runtime_files is listed although it may be absent: the list says which keys are allowed,
    // while the reads below decide which are required.
    static constexpr std::array<std::string_view, 10> kKeys = {
        "installation_id", "publication_id", "resource_id", "revision_id", "generation",
        "bundle_digest",   "host",           "observed_at", "files",       "runtime_files"};
    TRY(json::deny_unknown_fields(v, kKeys));
    const auto f = TRY(json::Fields::open(v, "ConsumerReceiptRequest"));
    auto installation_id = TRY(f.required<std::string>("installation_id"));
    auto publication_id = TRY(f.required<std::string>("publication_id"));
    auto resource_id = TRY(f.required<std::string>("resource_id"));
    auto revision_id = TRY(f.required<std::string>("revision_id"));
    const auto generation = TRY(f.required<std::uint64_t>("generation"));
    auto bundle_digest = TRY(f.required<identifiers::Sha256Digest>("bundle_digest"));
    const auto host = TRY(f.required<ReceiptHost>("host"));
    const auto observed_at = TRY(receipt_time(f, "observed_at"));
    auto files = TRY(f.required<std::vector<FileReadback>>("files"));
    // A receipt without this key reads as one with no runtime files. Writing it again adds the key
    // with an empty list, so the JSON text changes while the record stays equal.
    auto runtime_files = TRY(f.or_default("runtime_files", std::vector<RuntimeFileReadback>{}));
    // Unlike the plan, the receipt starts with installation_id, which shifts the other ids by one
    // place.
    return ConsumerReceiptRequest{std::move(installation_id), std::move(publication_id), std::move(resource_id),
                                  std::move(revision_id),     generation,                std::move(bundle_digest),
                                  host,                       observed_at,               std::move(files),
                                  std::move(runtime_files)};
}

void to_json(json::Value& out, const ConsumerReceiptResponse& record) {
    out = json::Value::object();
    out["receipt_id"] = record.receipt_id;
    out["acknowledgement"] = record.acknowledgement;
    out["acknowledged_at"] = rfc3339::format(record.acknowledged_at);
    out["fully_verified"] = record.fully_verified;
}

std::expected<ConsumerReceiptResponse, json::Error> json_read(const json::Value& v,
                                                              json::Tag<ConsumerReceiptResponse>) {
    const auto f = TRY(json::Fields::open(v, "ConsumerReceiptResponse"));
    auto receipt_id = TRY(f.required<std::string>("receipt_id"));
    const auto acknowledgement = TRY(f.required<ReceiptAcknowledgement>("acknowledgement"));
    const auto acknowledged_at = TRY(receipt_time(f, "acknowledged_at"));
    // Required, with no default, because the delivery pass decides by it whether session bindings
    // are reported.
    const auto fully_verified = TRY(f.required<bool>("fully_verified"));
    return ConsumerReceiptResponse{std::move(receipt_id), acknowledgement, acknowledged_at, fully_verified};
}

void to_json(json::Value& out, const SessionBindingRequest& record) {
    out = json::Value::object();
    // This is the id from the gateway's answer, so a binding can be built once the receipt has
    // been acknowledged.
    out["receipt_id"] = record.receipt_id;
    out["host"] = record.host;
    out["session_id"] = record.session_id;
}

namespace outbox_installations {

// The last three values are superseded, attempts and next_attempt. With next_attempt at `now`, a
// recovery pass that starts later finds the installation due at once. The number of roots is not
// checked here, and the superseded flag is provisional; record_pending settles both when it stores
// the record.
PendingInstallation PendingInstallation::make(ostrel::sync::manifest::ManagedPublicationRef publication, ReceiptHost host,
                                              std::vector<std::string> roots, rfc3339::Time now) {
    return PendingInstallation{std::move(publication), host, std::move(roots), false, 0, now};
}

void to_json(json::Value& out, const PendingInstallation& record) {
    out = json::Value::object();
    out["publication"] = record.publication;
    out["host"] = record.host;
    out["roots"] = record.roots;
    out["superseded"] = record.superseded;
    // Stored together with next_attempt, so the growing wait between recoveries survives a restart
    // of the program.
    out["attempts"] = record.attempts;
    out["next_attempt"] = rfc3339::format(record.next_attempt);
}

// Unknown keys are ignored here, but a missing counter or time is an error and is not replaced by
// the values make would give.
std::expected<PendingInstallation, json::Error> json_read(const json::Value& v, json::Tag<PendingInstallation>) {
    const auto f = TRY(json::Fields::open(v, "PendingInstallation"));
    auto publication = TRY(f.required<ostrel::sync::manifest::ManagedPublicationRef>("publication"));
    const auto host = TRY(f.required<ReceiptHost>("host"));
    auto roots = TRY(f.required<std::vector<std::string>>("roots"));
    const auto superseded = TRY(f.required<bool>("superseded"));
    const auto attempts = TRY(f.required<std::uint32_t>("attempts"));
    const auto next_attempt = TRY(receipt_time(f, "next_attempt"));
    return PendingInstallation{std::move(publication), host, std::move(roots), superseded, attempts, next_attempt};
}

}  // namespace outbox_installations
}  // namespace ostrel::feedback
