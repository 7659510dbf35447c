// What a sync asks of the feedback outbox: the install lock that serialises the apply step
// against native host installation, the installation evidence check per host, and the
// delivery of queued receipts and native sessions to the gateway.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "feedback/enrol.hpp"
#include "feedback/error.hpp"
#include "feedback/outbox.hpp"
#include "feedback/outbox_installations.hpp"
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

// Recovers one pending installation: its plan fetched with the device credential; the plan's
// publication (all five fields) and host must be the installation's, and its "SKILL.md" must
// hash to `skill_digest`, the signed skill entry's digest (else Readback "installation plan does
// not match the manifest publication"), before any file is touched; no root is Readback "no
// installed root to read back"; then each root in order is materialised and read back (the first
// failure ends the call, roots already written stay so) and the receipt of the last root is
// queued. The key of the queued receipt. File work runs on `blocking`.
boost::asio::awaitable<std::expected<std::string, FeedbackError>> recover_installation(
    enrol::Enrollment enrollment, std::filesystem::path path, outbox::OutboxScope scope,
    outbox_installations::PendingInstallation installation, std::string skill_digest,
    boost::asio::any_io_executor blocking, transport::TransportOptions options = {});

inline constexpr std::size_t kRecoveryLimit = 16;
// An installation is not started with less than this left before the pass's deadline.
inline constexpr std::chrono::seconds kRecoveryMargin{2};

struct RecoveryOptions {
    std::chrono::steady_clock::duration deadline = std::chrono::seconds(30);
    transport::TransportOptions transport;
};

// What a recovery pass came to: installations whose receipts were queued and removed, those
// tried and failed or left untried by the deadline, and the last failure of an installation.
struct RecoveryPass {
    std::uint64_t recovered = 0;
    std::uint64_t remaining = 0;
    std::optional<FeedbackError> error;
};

// The recovery pass of `host`: of the outbox's pending installations, in key order, those not
// superseded, still published by `manifest`, of this host and due, at most 16; each counted as
// an attempt and then recovered within what is left of the deadline (none started with less
// than 2 s left; the one the deadline cuts off and those after it count as remaining). A
// recovered one is completed; a failed one logs WARN "installation evidence not recovered"
// {host, resource_id, error} and the pass goes on. Ends with INFO "installation evidence
// recovery pass" {host, recovered, remaining}. An outbox failure (listing, attempt, completion)
// is the result.
boost::asio::awaitable<std::expected<RecoveryPass, FeedbackError>> recover_pending(
    std::shared_ptr<const ostrel::sync::manifest::SignedManifest> manifest, ReceiptHost host,
    enrol::Enrollment enrollment, std::filesystem::path path, outbox::OutboxScope scope,
    boost::asio::any_io_executor blocking, RecoveryOptions options = {});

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
