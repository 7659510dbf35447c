// What a sync asks of the feedback outbox: the install lock that serialises the apply step
// against native host installation, and the installation evidence check per host.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feedback/error.hpp"
#include "io/error.hpp"
#include "models/host.hpp"
#include "platform/owner_only.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::sync {
struct ApplyContext;
}

namespace ostrel::feedback::sync {

// The cancellation came first.
struct LockCancelled {};

using LockResult = std::variant<LockCancelled, platform::Fd, io::Error>;

// Races `cancel` against a job on `blocking` that creates `feedback_dir` private and waits for
// the exclusive lock on its "install.lock". The held descriptor (closing it releases the lock),
// the job's error, or LockCancelled; a lock taken after the cancellation won is released at once.
boost::asio::awaitable<LockResult> evidence_job(std::filesystem::path feedback_dir,
                                                std::shared_ptr<const tasks::CancelToken> cancel,
                                                boost::asio::any_io_executor blocking);

// How far a host's installation receipts got.
struct ReceiptsReport {
    std::uint64_t acknowledged = 0;
    std::uint64_t pending = 0;
    bool delivery_pending = false;
    friend bool operator==(const ReceiptsReport&, const ReceiptsReport&) = default;
};

// The installation evidence check of one host after a sync applied to it, and the receipts
// pass a sync runs for its gateway before it takes its locks.
class EvidenceCheck {
public:
    virtual ~EvidenceCheck() = default;
    virtual boost::asio::awaitable<std::expected<ReceiptsReport, FeedbackError>> check(
        models::HostKind host, std::shared_ptr<const ostrel::sync::ApplyContext> context) const = 0;
    // Delivers the installation receipts still unacknowledged at `gateway`. An outbox without
    // a queue of its own has nothing to deliver.
    virtual boost::asio::awaitable<std::expected<void, FeedbackError>> run_receipts(std::string gateway) const;
};

// The outbox registers its check once, before any sync; until then there is none and the apply
// step checks nothing. `check` must live as long as the process.
void register_evidence_check(const EvidenceCheck* check);
const EvidenceCheck* evidence_check();

}  // namespace ostrel::feedback::sync
