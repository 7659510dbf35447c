// `device-enroll --token-file PATH` and `feedback-status`: enrolling this device with an
// administrator-issued device credential, and how far the installation receipts got.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "cli/grammar.hpp"
#include "context.hpp"
#include "feedback/outbox.hpp"

namespace ostrel::cli {

// Enrols with the credential the first "--token-file" argument with a value names (the file at
// most 256 bytes, UTF-8, trimmed), at the gateway in force, and writes the device record,
// keeping the installation id for the same device and consumer. Success prints "Device {id}
// enrolled for installation feedback", 0; any failure is WARN "device-enroll: {error}; use
// --token-file with an administrator-issued device credential", 1, the old record untouched.
// The credential appears in no output and no error text.
std::uint8_t device_enroll(context::OstrelContext& app, Args args);

// The count lines and one line per receipt entry, in key order, as feedback-status prints them.
std::vector<std::string> feedback_status_lines(
    const std::vector<std::pair<std::string, feedback::outbox::Entry>>& entries,
    const std::vector<std::pair<std::string, feedback::outbox_installations::PendingInstallation>>& installations);

// feedback_status_lines of the outbox of the device record for the gateway in force, 0; a
// failure is WARN "feedback-status: {error}", 1.
std::uint8_t feedback_status(context::OstrelContext& app);

}  // namespace ostrel::cli
