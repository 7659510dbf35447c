/*
 * Enrols a device with a credential from a file and reports how far its installation receipts got.
 * Enrolment checks the file, presents the credential to the gateway in force and stores a device
 * record built from the answer. The status command reads that record back by folder and gateway,
 * derives the outbox scope and path from it and turns two pending lists into lines. Both take
 * gateway and folder from the context's environment, so a different environment can lead to a
 * different record. Helpers hand errors up as FeedbackError values, and the two command functions
 * print them.
 */
#include "cli/feedback.hpp"

#include <algorithm>
#include <optional>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "cli/exit_code.hpp"
#include "config/profile.hpp"
#include "feedback/enrol.hpp"
#include "feedback/transport.hpp"
#include "fsutil/files.hpp"
#include "identifiers/text.hpp"
#include "json/try.hpp"
#include "overloaded.hpp"
#include "rfc3339.hpp"
#include "stdio.hpp"

namespace ostrel::cli {

namespace fs = std::filesystem;
using feedback::FeedbackError;

namespace {

FeedbackError enrolment_needed() { return FeedbackError{FeedbackError::EnrollmentRequired{}}; }

// The path after the first "--token-file" that has one.
std::optional<std::string> token_file_argument(Args args) {
    // The predicate looks at the first word of each neighbouring pair, so a match has a word after
    // it and stepping one further is valid. With `device-enroll --token-file` and nothing more, no
    // pair starts with the flag and the result is empty.
    const auto flag = std::ranges::adjacent_find(args, [](const std::string& word, const std::string&) {
        return word == "--token-file";
    });
    if (flag == args.end()) return std::nullopt;
    return *std::next(flag);
}

// The credential a token file holds, trimmed; an oversized file is not read.
std::expected<std::string, FeedbackError> read_token_file(const fs::path& path) {
    std::error_code ec;
    // Asking for the size first means a huge file is refused without being loaded. A missing file
    // already fails here, with the system's message.
    const auto size = fs::file_size(path, ec);
    if (ec) return std::unexpected(feedback::storage_failure(path, ec.message()));
    if (size > feedback::device_credential_max_bytes) return std::unexpected(enrolment_needed());
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(feedback::storage_failure(path, text.error().text()));
    // Reached when the file disappears between the size query and the read.
    if (!*text) return std::unexpected(feedback::storage_failure(path, "no such file"));
    // Checked again on the bytes really read, as the file may have grown since the size query. The
    // limit applies before trimming: 256 characters and a newline make 257 bytes and are refused.
    if ((*text)->size() > feedback::device_credential_max_bytes) return std::unexpected(enrolment_needed());
    // Checked before trimming, so the trimming works on valid text. The error names the path and
    // the problem but not the content, which keeps the credential out of messages.
    if (!identifiers::is_valid_utf8(**text)) return std::unexpected(feedback::storage_failure(path, "not UTF-8 text"));
    return std::string(identifiers::trim_unicode(**text));
}

// The gateway URL in force, from the configuration with the brand's default.
std::expected<std::string, FeedbackError> feedback_gateway_in_force(const platform::Environment& env) {
    // Loading the configuration and resolving the gateway fail with the same error type, so one
    // conversion serves both.
    const auto unreadable = [](const config::ConfigFileError& error) {
        return std::unexpected(FeedbackError{FeedbackError::Config{error.text()}});
    };
    const auto config = config::profile::load_with_default_gateway(env);
    if (!config) return unreadable(config.error());
    auto gateway = config::profile::resolve_gateway(config->gateway_url);
    if (!gateway) return unreadable(gateway.error());
    return std::move(*gateway);
}

// The steps that can fail on bad input or a refusing gateway come before the write, so such a
// failure leaves an older record as it was.
std::expected<feedback::enrol::Enrollment, FeedbackError> enrol_with_token_file(context::OstrelContext& app,
                                                                               Args args) {
    const auto path = token_file_argument(args);
    if (!path) return std::unexpected(enrolment_needed());
    auto credential = TRY(read_token_file(*path));
    const auto gateway = TRY(feedback_gateway_in_force(app.environment()));
    feedback::transport::TransportOptions options;
    options.environment = app.environment();
    // The credential is passed without a move because the record further down still needs it.
    auto answered =
        app.block_on(feedback::transport::enroll(app.executor(), gateway, credential, std::move(options)));
    // The outer layer fails when an exception escaped the task and is reported as a transport
    // error; the gateway call's own error sits in the inner layer and is passed on unchanged by
    // the next step.
    if (!answered) return std::unexpected(FeedbackError{FeedbackError::Transport{answered.error().text()}});
    auto answer = TRY(std::move(*answered));
    const auto folder = TRY(feedback::feedback_dir(app.environment()));
    auto record = TRY(feedback::enrol::Enrollment::create(gateway, std::move(answer.device_id),
                                                          std::move(answer.consumer_id), std::move(credential)));
    // Must come before the write, which replaces the stored record that the installation id is
    // carried over from.
    TRY(feedback::enrol::carry_over_installation_id(folder, record));
    TRY(feedback::enrol::write_enrollment(record, folder));
    return record;
}

// The switch has no default, so a compiler can warn when a host is added without a name; the
// return after it covers a value outside the enumeration.
std::string_view feedback_consumer_name(feedback::ReceiptHost host) {
    switch (host) {
        case feedback::ReceiptHost::ClaudeCode: return "ClaudeCode";
        case feedback::ReceiptHost::OpenCode: return "OpenCode";
        case feedback::ReceiptHost::Codex: return "Codex";
        case feedback::ReceiptHost::Hermes: return "Hermes";
        case feedback::ReceiptHost::ClaudeDesktop: return "ClaudeDesktop";
    }
    return "Unknown";
}

std::string feedback_delivery_text(const feedback::outbox::DeliveryState& delivery) {
    using State = feedback::outbox::DeliveryState;
    // The visit compiles only if each alternative has a handler, so a new delivery state needs a
    // text here before the program builds.
    return std::visit(
        Overloaded{
            [](const State::Unacknowledged&) { return std::string("Unacknowledged"); },
            [](const State::Acknowledged& a) {
                return fmt::format("Acknowledged(receipt {}, {}, {}, {})", a.response.receipt_id,
                                   feedback::text(a.response.acknowledgement),
                                   rfc3339::format(a.response.acknowledged_at),
                                   a.response.fully_verified ? "fully verified" : "not fully verified");
            },
            [](const State::Conflict&) { return std::string("Conflict"); },
            [](const State::CredentialRejected&) { return std::string("CredentialRejected"); },
            [](const State::Rejected& r) { return fmt::format("Rejected({})", r.status); },
        },
        delivery.value);
}

std::expected<std::vector<std::string>, FeedbackError> feedback_status_of(context::OstrelContext& app) {
    const auto gateway = TRY(feedback_gateway_in_force(app.environment()));
    const auto folder = TRY(feedback::feedback_dir(app.environment()));
    const auto record = TRY(feedback::enrol::read_enrollment(folder, gateway));
    // The one scope feeds the path and both queries, so the two lists describe the same outbox.
    const auto scope = feedback::outbox::OutboxScope::from_enrollment(record);
    const auto path = feedback::outbox::outbox_path(folder, scope);
    const auto entries = TRY(feedback::outbox::pending_entries(path, scope));
    const auto installations = TRY(feedback::outbox::pending_installations(path, scope));
    return feedback_status_lines(entries, installations);
}

}  // namespace

std::uint8_t device_enroll(context::OstrelContext& app, Args args) {
    const auto record = enrol_with_token_file(app, args);
    if (!record) {
        stdio::warn_to_log(fmt::format(
            "device-enroll: {}; use --token-file with an administrator-issued device credential", record.error()));
        return exit_code::failure;
    }
    // The record also holds the credential, so the message takes just the device id from it.
    stdio::out_line(fmt::format("Device {} enrolled for installation feedback", record->device_id.str()));
    return exit_code::success;
}

std::vector<std::string> feedback_status_lines(
    const std::vector<std::pair<std::string, feedback::outbox::Entry>>& entries,
    const std::vector<std::pair<std::string, feedback::outbox_installations::PendingInstallation>>& installations) {
    // Superseded plans are taken out of the unacknowledged count: 5 installations with 2
    // superseded print as 3 unacknowledged, 2 superseded.
    const auto superseded =
        std::ranges::count_if(installations, [](const auto& item) { return item.second.superseded; });
    const auto acknowledged =
        std::ranges::count_if(entries, [](const auto& item) { return item.second.delivery.acknowledged() != nullptr; });
    // Verified entries are a subset of the acknowledged ones, so the three receipt numbers need
    // not add up to the total. With 4 entries, 3 acknowledged and 1 of those verified, the line
    // says 3, 1 and 1.
    const auto verified = std::ranges::count_if(entries, [](const auto& item) {
        const auto* answer = item.second.delivery.acknowledged();
        return answer && answer->fully_verified;
    });
    // Whatever is not acknowledged counts as unacknowledged here, conflicts and rejections
    // included; the entry's own line below tells them apart. std::ssize keeps the subtraction
    // signed, like the counts.
    std::vector<std::string> lines{
        fmt::format("installation plans: {} unacknowledged, {} superseded without verified evidence",
                    std::ssize(installations) - superseded, superseded),
        fmt::format("installation receipts: {} acknowledged, {} unacknowledged, {} fully verified", acknowledged,
                    std::ssize(entries) - acknowledged, verified)};
    // Nothing is sorted here: the lines keep the order of the vector, so the caller must supply
    // the entries in key order.
    for (const auto& [key, entry] : entries)
        lines.push_back(fmt::format("{} {} generation {}: {}", feedback_consumer_name(entry.request.host),
                                    entry.request.installation_id, entry.request.generation,
                                    feedback_delivery_text(entry.delivery)));
    return lines;
}

std::uint8_t feedback_status(context::OstrelContext& app) {
    // The lines are complete before the first is printed, so a failure leaves no partial report on
    // standard output.
    const auto lines = feedback_status_of(app);
    if (!lines) {
        stdio::warn_to_log(fmt::format("feedback-status: {}", lines.error()));
        return exit_code::failure;
    }
    for (const auto& line : *lines) stdio::out_line(line);
    return exit_code::success;
}

}  // namespace ostrel::cli
