// FeedbackError: the error of every feedback operation. Each variant renders its own text.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "gateway/errors.hpp"
#include "json/strict.hpp"
#include "models/contract.hpp"
#include "sync/apply/evidence.hpp"

namespace ostrel::feedback {

struct FeedbackError {
    // "feedback storage failed: {source}"
    struct Storage {
        std::string source;  // what failed, with its path where there is one
        friend bool operator==(const Storage&, const Storage&) = default;
    };
    // "feedback data is invalid: {source}"
    struct Data {
        std::string source;  // the JSON reader's or writer's error
        friend bool operator==(const Data&, const Data&) = default;
    };
    // "device enrollment is required"
    struct EnrollmentRequired {
        friend bool operator==(const EnrollmentRequired&, const EnrollmentRequired&) = default;
    };
    // "feedback belongs to a different gateway or device"
    struct ScopeMismatch {
        friend bool operator==(const ScopeMismatch&, const ScopeMismatch&) = default;
    };
    // "feedback outbox is full; installation remains unacknowledged"
    struct OutboxFull {
        friend bool operator==(const OutboxFull&, const OutboxFull&) = default;
    };
    // "host installation is unavailable for readback"
    struct InstallationUnavailable {
        friend bool operator==(const InstallationUnavailable&, const InstallationUnavailable&) = default;
    };
    // "installation readback failed: {source}"
    struct Readback {
        ostrel::sync::apply::evidence::ReadbackError source;
        friend bool operator==(const Readback&, const Readback&) = default;
    };
    // "feedback transport is unavailable"
    struct TransportUnavailable {
        friend bool operator==(const TransportUnavailable&, const TransportUnavailable&) = default;
    };
    // "feedback transport failed: {source}"
    struct Transport {
        std::string source;  // the HTTP client's error
        friend bool operator==(const Transport&, const Transport&) = default;
    };
    // "feedback operation timed out: {source}"
    struct Timeout {
        std::string source;  // "deadline has elapsed"
        friend bool operator==(const Timeout&, const Timeout&) = default;
    };
    // "ostrel configuration is unreadable: {source}"
    struct Config {
        std::string source;  // the configuration error's text
        friend bool operator==(const Config&, const Config&) = default;
    };
    // "feedback gateway url is invalid: {source}"
    struct GatewayUrl {
        std::string source;  // the URL parser's reason
        friend bool operator==(const GatewayUrl&, const GatewayUrl&) = default;
    };
    // "feedback header value is invalid: {source}"
    struct HeaderValue {
        std::string source;
        friend bool operator==(const HeaderValue&, const HeaderValue&) = default;
    };
    // "feedback contract violation: {source}"
    struct Contract {
        models::ContractError source;
        friend bool operator==(const Contract&, const Contract&) = default;
    };
    // "feedback request rejected with status {status}: {message}"
    struct Rejected {
        std::uint16_t status = 0;
        std::string message;  // the gateway's rejection text
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    // "device enrolment failed: {source}"
    struct Enrolment {
        gateway::GatewayError source;
        friend bool operator==(const Enrolment&, const Enrolment&) = default;
    };

    std::variant<Storage, Data, EnrollmentRequired, ScopeMismatch, OutboxFull, InstallationUnavailable, Readback,
                 TransportUnavailable, Transport, Timeout, Config, GatewayUrl, HeaderValue, Contract, Rejected,
                 Enrolment>
        kind;

    std::string text() const;
    friend bool operator==(const FeedbackError&, const FeedbackError&) = default;
};

// Storage with "{path}: {cause}".
FeedbackError storage_failure(const std::filesystem::path& path, std::string_view cause);

// `value` as compact JSON text; Data when a text in it is not UTF-8.
std::expected<std::string, FeedbackError> compact_json(const json::Value& value);

}  // namespace ostrel::feedback

template <>
struct fmt::formatter<ostrel::feedback::FeedbackError> : fmt::formatter<std::string_view> {
    auto format(const ostrel::feedback::FeedbackError& e, fmt::format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.text(), ctx);
    }
};
