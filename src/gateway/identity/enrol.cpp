/*
 * Enrols an installation as a device with the gateway and stores the record that comes back, or
 * reuses the stored one when it fits the user. Local checks come first so that a bad folder or
 * unreadable record stops the call before any request is sent, and the new record is written last.
 */
#include "gateway/identity/enrol.hpp"

#include <fmt/format.h>

#include "digest.hpp"
#include "gateway/identity/endpoints.hpp"

namespace ostrel::gateway::identity {

namespace {

// 29 characters; changing it makes every installation a new device.
constexpr std::string_view fingerprint_label = "ostrel-device-fingerprint-v01";
// Catches only edits that change the length; another text of 29 characters would compile and still
// alter every fingerprint.
static_assert(fingerprint_label.size() == 29);

using feedback::FeedbackError;
using feedback::enrol::Enrollment;

}  // namespace

// The same pair gives the same digest each time. The line breaks keep the parts apart: "ab" with
// "c" and "a" with "bc" hash different text.
std::string device_fingerprint(std::string_view install_id, std::string_view user_id) {
    return sha256_hex(fmt::format("{}\n{}\n{}", fingerprint_label, install_id, user_id));
}

boost::asio::awaitable<std::expected<Enrollment, FeedbackError>> enroll_and_store_device(GatewayClient client,
                                                                                        std::string bearer,
                                                                                        EnrolSubject subject,
                                                                                        platform::Environment env) {
    const auto folder = feedback::feedback_dir(env);
    if (!folder) co_return std::unexpected(folder.error());
    auto stored = feedback::enrol::try_read_enrollment(*folder, client.base_url);
    if (!stored) co_return std::unexpected(std::move(stored.error()));
    // Reuse needs a stored record, no force, and the same user: a record for "u1" is not returned
    // to "u2", who enrols anew.
    if (*stored && !subject.force && (*stored)->consumer_id.str() == subject.user_id) co_return std::move(**stored);

    SelfEnrollRequest request{device_fingerprint(subject.install_id, subject.user_id),
                              subject.label.value_or("ostrel")};
    // The client is copied, not moved, because its base URL is needed for the record below.
    auto answer = co_await enroll_device(client, std::move(bearer), std::move(request));
    if (!answer) co_return std::unexpected(FeedbackError{FeedbackError::Enrolment{std::move(answer.error())}});

    auto record = Enrollment::create(client.base_url, std::move(answer->device_id), std::move(answer->consumer_id),
                                     std::move(answer->credential));
    if (!record) co_return std::unexpected(std::move(record.error()));
    // The record may have changed while the gateway answered: the rule reads it again.
    if (auto carried = feedback::enrol::carry_over_installation_id(*folder, *record); !carried)
        co_return std::unexpected(std::move(carried.error()));
    // Must follow the carry-over so that the record is saved with its result.
    if (auto written = feedback::enrol::write_enrollment(*record, *folder); !written)
        co_return std::unexpected(std::move(written.error()));
    co_return std::move(*record);
}

}  // namespace ostrel::gateway::identity
