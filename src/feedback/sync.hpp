// What a sync asks of the feedback outbox: the install lock that serialises the apply step
// against native host installation, the installation evidence check per host, and the
// delivery of queued receipts and native sessions to the gateway.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feedback/enrol.hpp"
#include "feedback/error.hpp"
#include "feedback/outbox.hpp"
#include "feedback/transport.hpp"
#include "io/error.hpp"
#include "models/host.hpp"
#include "platform/environment.hpp"
#include "platform/owner_only.hpp"
#include "tasks/cancel.hpp"

namespace ostrel::sync {
struct ApplyContext;
}

namespace ostrel::proxy {
class PendingSessions;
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
    // Delivers the installation receipts still unacknowledged at `gateway`, with the feedback
    // folder of `env` and outbox file work on `blocking`. An outbox without a queue of its own
    // has nothing to deliver.
    virtual boost::asio::awaitable<std::expected<void, FeedbackError>> run_receipts(
        std::string gateway, platform::Environment env, boost::asio::any_io_executor blocking) const;
};

// The outbox's own check: its receipts pass is run_receipts.
class OutboxEvidenceCheck final : public EvidenceCheck {
public:
    boost::asio::awaitable<std::expected<ReceiptsReport, FeedbackError>> check(
        models::HostKind host, std::shared_ptr<const ostrel::sync::ApplyContext> context) const override;
    boost::asio::awaitable<std::expected<void, FeedbackError>> run_receipts(
        std::string gateway, platform::Environment env, boost::asio::any_io_executor blocking) const override;
};

inline constexpr std::size_t kDeliveryBudget = 64;

// What the delivery differs in from production: tests shorten the bound and the exchanges.
struct DeliveryOptions {
    transport::TransportOptions transport;
    std::chrono::steady_clock::duration bound = std::chrono::seconds(10);
};

// One delivery pass over the outbox at `path` for `enrollment`: ScopeMismatch before anything
// when `scope` is not the enrolment's; one listing under the shared lock; up to 64 due entries
// in key order (entries not due use none of the budget), each unacknowledged one posted
// unchanged and its outcome applied in an exclusive operation of its own, then the unreported
// bindings of a fully verified acknowledgement posted in session-id order and recorded. No
// outbox lock is held across an exchange. An exchange failure is remembered and the pass goes
// on; an outbox failure ends it at once. The last remembered failure is the result. Outbox file
// work runs on `blocking`.
boost::asio::awaitable<std::expected<void, FeedbackError>> deliver_receipts(
    enrol::Enrollment enrollment, std::filesystem::path path, outbox::OutboxScope scope,
    boost::asio::any_io_executor blocking, transport::TransportOptions options = {});

// The pass for the enrolled device of `gateway`: the feedback folder of `env`, the device record
// (its errors unchanged), the outbox address, then deliver_receipts within `options.bound`:
// Timeout "deadline has elapsed" when the bound passes first, keeping every outcome applied
// before it.
boost::asio::awaitable<std::expected<void, FeedbackError>> run_receipts(std::string gateway,
                                                                        platform::Environment env,
                                                                        boost::asio::any_io_executor blocking,
                                                                        DeliveryOptions options = {});

// Moves the whole native session queue into the outbox of `gateway`'s enrolment. When the
// folder or the device record fails, every pair goes back to the queue and that error is the
// result; a pair whose recording fails goes back alone and the last such error is the result.
// Blocking.
std::expected<void, FeedbackError> flush_native_sessions(proxy::PendingSessions& queue, const std::string& gateway,
                                                         const platform::Environment& env = {});

// The outbox registers its check once, before any sync; until then there is none and the apply
// step checks nothing. `check` must live as long as the process.
void register_evidence_check(const EvidenceCheck* check);
const EvidenceCheck* evidence_check();

}  // namespace ostrel::feedback::sync
