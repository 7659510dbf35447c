// The outbox's evidence check, registered before any sync: after the apply step served a host,
// `check` runs that host's evidence step (capture_host) and `run_receipts` is the receipts pass
// a sync runs before it takes its locks.
#pragma once

#include <memory>
#include <string>

#include "feedback/sync.hpp"

namespace ostrel::feedback_capture {

class OutboxEvidenceCheck final : public feedback::sync::EvidenceCheck {
public:
    boost::asio::awaitable<std::expected<feedback::sync::ReceiptsReport, feedback::FeedbackError>> check(
        models::HostKind host, std::shared_ptr<const sync::ApplyContext> context) const override;
    boost::asio::awaitable<std::expected<void, feedback::FeedbackError>> run_receipts(
        std::string gateway, platform::Environment env, boost::asio::any_io_executor blocking) const override;
};

}  // namespace ostrel::feedback_capture
