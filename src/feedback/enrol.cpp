/*
 * Creates, stores and reads back the record that ties a device credential to one gateway, device
 * and user. Enrollment::create checks its input and gives the record a new installation id;
 * write_enrollment saves it as JSON, and read_enrollment returns it only for the gateway it was
 * made for. To keep the installation id across a repeated enrolment, carry_over_installation_id
 * must run before write_enrollment, since both use the same file.
 */
#include "feedback/enrol.hpp"

#include <fmt/format.h>
#include <fmt/std.h>

#include "auth/loopback/gateway_url.hpp"
#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "gateway/url.hpp"
#include "identifiers/uuid.hpp"

namespace ostrel::feedback {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view file_name = "device.json";

}  // namespace

// Only builds the path; the folder itself is created by write_enrollment when a record is first
// saved.
std::expected<fs::path, FeedbackError> feedback_dir(const platform::Environment& env) {
    auto metadata = basedirs::metadata_dir(env);
    if (!metadata) return std::unexpected(FeedbackError{FeedbackError::Storage{"metadata folder unavailable"}});
    return *metadata / "feedback";
}

namespace enrol {

std::expected<Enrollment, FeedbackError> Enrollment::create(std::string_view gateway_url,
                                                            identifiers::DeviceId device_id,
                                                            identifiers::UserId consumer_id, std::string credential) {
    // A credential of exactly device_credential_max_bytes still passes. A wrong prefix and an
    // excessive length give the same error, which carries no part of the credential.
    if (!credential.starts_with(device_credential_prefix) || credential.size() > device_credential_max_bytes)
        return std::unexpected(FeedbackError{FeedbackError::EnrollmentRequired{}});
    // The record keeps the checked origin rather than the caller's text, because read_enrollment
    // compares against the result of this same function.
    auto origin = TRY(auth::loopback::is_acceptable_gateway_url(gateway_url));
    return Enrollment{std::move(origin), std::move(device_id), std::move(consumer_id),
                      identifiers::new_uuid_string(), std::move(credential)};
}

// The keys must stay the same as those json_read asks for, or saved records can no longer be read.
void to_json(json::Value& out, const Enrollment& record) {
    out = json::Value::object();
    out["gateway"] = record.gateway;
    out["device_id"] = record.device_id.str();
    out["consumer_id"] = record.consumer_id.str();
    out["installation_id"] = record.installation_id;
    out["credential"] = record.credential;
}

// The first field that fails ends the read with its error, so a partly filled record is never
// returned.
std::expected<Enrollment, json::Error> json_read(const json::Value& v, json::Tag<Enrollment>) {
    const auto fields = TRY(json::Fields::open(v, "Enrollment"));
    const auto gateway_text = TRY(fields.required<std::string>("gateway"));
    auto gateway = TRY(gateway::gateway_url_from_string(gateway_text));
    auto device_id = TRY(fields.required<identifiers::DeviceId>("device_id"));
    auto consumer_id = TRY(fields.required<identifiers::UserId>("consumer_id"));
    auto installation_id = TRY(fields.required<std::string>("installation_id"));
    auto credential = TRY(fields.required<std::string>("credential"));
    return Enrollment{std::move(gateway), std::move(device_id), std::move(consumer_id), std::move(installation_id),
                      std::move(credential)};
}

std::expected<Enrollment, FeedbackError> read_enrollment(const fs::path& folder, std::string_view gateway) {
    const auto path = folder / file_name;
    const auto required = [] { return std::unexpected(FeedbackError{FeedbackError::EnrollmentRequired{}}); };
    const auto foreign = [] { return std::unexpected(FeedbackError{FeedbackError::ScopeMismatch{}}); };
    std::error_code ec;
    const auto size = fs::file_size(path, ec);
    // A missing file means the device is not enrolled yet, which is kept apart from a file that
    // exists but cannot be examined.
    if (ec == std::errc::no_such_file_or_directory) return required();
    if (ec) return std::unexpected(storage_failure(path, ec.message()));
    // Checked before reading, so a file already too large is not loaded. It is reported as a scope
    // mismatch, which try_read_enrollment turns into "no record".
    if (size > enrollment_max_bytes) return foreign();
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(storage_failure(path, text.error().text()));
    // The file can also disappear between the size check and the read; that again counts as not
    // enrolled.
    if (!*text) return required();
    // The file may have grown since its size was read.
    if ((*text)->size() > enrollment_max_bytes) return foreign();
    auto record = json::read_text<Enrollment>(**text);
    if (!record) return std::unexpected(FeedbackError{FeedbackError::Data{record.error().text()}});
    const auto origin = TRY(auth::loopback::is_acceptable_gateway_url(gateway));
    // The gateway is compared only after the record has parsed, so a damaged file gives Data
    // whichever gateway was asked for.
    if (record->gateway != origin) return foreign();
    return std::move(*record);
}

std::expected<std::optional<Enrollment>, FeedbackError> try_read_enrollment(const fs::path& folder,
                                                                            std::string_view gateway) {
    auto record = read_enrollment(folder, gateway);
    if (record) return std::optional<Enrollment>{std::move(*record)};
    // Only these two outcomes mean there is no usable record for this gateway. Storage and Data
    // errors go on to the caller, so an unreadable file is not mistaken for an absent one.
    if (std::holds_alternative<FeedbackError::EnrollmentRequired>(record.error().kind) ||
        std::holds_alternative<FeedbackError::ScopeMismatch>(record.error().kind))
        return std::optional<Enrollment>{};
    return std::unexpected(std::move(record.error()));
}

std::expected<void, FeedbackError> carry_over_installation_id(const fs::path& folder, Enrollment& record) {
    const auto stored = TRY(try_read_enrollment(folder, record.gateway));
    // Both ids must match: the same device enrolled for another user keeps the new id from create.
    // If the stored record cannot be read, the error is returned and the record stays unchanged.
    if (stored && stored->device_id == record.device_id && stored->consumer_id == record.consumer_id)
        record.installation_id = stored->installation_id;
    return {};
}

std::expected<void, FeedbackError> write_enrollment(const Enrollment& record, const fs::path& folder) {
    const auto path = folder / file_name;
    json::Value value;
    to_json(value, record);
    const auto text = TRY(compact_json(value));
    // The folder has to exist before the file can be written, and the JSON contains the
    // credential, hence the private variants for both.
    if (auto created = fsutil::create_private_dir_all(folder); !created)
        return std::unexpected(storage_failure(folder, created.error().text()));
    if (auto written = fsutil::write_private_file(path, text); !written)
        return std::unexpected(storage_failure(path, written.error().text()));
    return {};
}

}  // namespace enrol
}  // namespace ostrel::feedback
