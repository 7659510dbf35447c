// Enrolling this installation as a device of the signed-in user, and keeping the enrolment
// in the feedback folder's device record.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "feedback/enrol.hpp"
#include "gateway/client.hpp"
#include "platform/environment.hpp"

namespace ostrel::gateway::identity {

struct EnrolSubject {
    std::optional<std::string> label;  // the device label; "ostrel" when none
    std::string install_id;
    std::string user_id;
    bool force = false;  // enrol again even when this user's enrolment is stored
};

// sha256_hex of "{derivation label}\n{install_id}\n{user_id}": 64 lower-case hex digits. The
// derivation label is fixed, so every build recognises the same devices.
std::string device_fingerprint(std::string_view install_id, std::string_view user_id);

// The stored enrolment for the client's gateway when one exists for `subject.user_id` and
// `force` is off (nothing is sent); otherwise enroll_device with the fingerprint, a record
// built from the answer (keeping the stored installation id when the device and user are the
// same, by the carry-over rule) and "device.json" written in a private feedback folder.
// Nothing is written unless the gateway answered with a complete, valid enrolment. A gateway
// failure is the feedback error Enrolment ("device enrolment failed: {}").
boost::asio::awaitable<std::expected<feedback::enrol::Enrollment, feedback::FeedbackError>> enroll_and_store_device(
    GatewayClient client, std::string bearer, EnrolSubject subject, platform::Environment env = {});

}  // namespace ostrel::gateway::identity
