// The device record "device.json" in the feedback folder: this installation's enrolment as a
// device of the signed-in user at one gateway. The record holds the device credential, so
// it is only ever written as a private file and never logged.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/error.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

namespace ostrel::feedback {

// The gateway starts every device credential with this text; it must match the gateway's.
inline constexpr std::string_view device_credential_prefix = "ostrdev_1_";
inline constexpr std::size_t device_credential_max_bytes = 256;
// A larger "device.json" is refused without being read.
inline constexpr std::uintmax_t enrollment_max_bytes = 4096;

// The metadata folder + "feedback"; Storage when the metadata folder cannot be resolved.
std::expected<std::filesystem::path, FeedbackError> feedback_dir(const platform::Environment& env = {});

namespace enrol {

struct Enrollment {
    std::string gateway;  // the gateway URL's origin
    identifiers::DeviceId device_id;
    identifiers::UserId consumer_id;
    std::string installation_id;
    std::string credential;

    // A record with a freshly minted installation id. EnrollmentRequired when `credential` does
    // not start with device_credential_prefix or is longer than device_credential_max_bytes;
    // GatewayUrl or ScopeMismatch when the gateway URL does not parse or is refused.
    static std::expected<Enrollment, FeedbackError> create(std::string_view gateway_url, identifiers::DeviceId device_id,
                                                           identifiers::UserId consumer_id, std::string credential);

    friend bool operator==(const Enrollment&, const Enrollment&) = default;
};

// Keys in field order.
void to_json(json::Value& out, const Enrollment& record);
// All keys required; `gateway` must be an acceptable gateway URL (kept as its origin).
std::expected<Enrollment, json::Error> json_read(const json::Value& v, json::Tag<Enrollment>);

// The stored record of `folder` for `gateway`, checked in this order: no "device.json" is
// EnrollmentRequired; a file whose size cannot be read Storage; one over enrollment_max_bytes
// ScopeMismatch (it counts as foreign); an unreadable file Storage; one that is not a record
// Data; then `gateway` through the origin rule (GatewayUrl, ScopeMismatch); a record of another
// origin (byte comparison) ScopeMismatch.
std::expected<Enrollment, FeedbackError> read_enrollment(const std::filesystem::path& folder,
                                                         std::string_view gateway);

// read_enrollment with EnrollmentRequired and ScopeMismatch turned into no record.
std::expected<std::optional<Enrollment>, FeedbackError> try_read_enrollment(const std::filesystem::path& folder,
                                                                            std::string_view gateway);

// The carry-over rule every producer applies before writing a new record: when the stored
// record of `record.gateway` names the same device and consumer, `record` takes its
// installation id. A read failure other than no record is returned.
std::expected<void, FeedbackError> carry_over_installation_id(const std::filesystem::path& folder,
                                                              Enrollment& record);

// Writes "device.json" in `folder` as compact JSON through the private-file writer (the folder
// created private when missing): Data when it cannot be encoded, Storage when not written.
// Readers see the old record or the new one, never a part.
std::expected<void, FeedbackError> write_enrollment(const Enrollment& record, const std::filesystem::path& folder);

}  // namespace enrol
}  // namespace ostrel::feedback
