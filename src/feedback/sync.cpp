#include "feedback/sync.hpp"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>

#include "proxy/forward/body.hpp"
#include "sync/process_lock.hpp"
#include "tasks/blocking.hpp"
#include "tasks/time_limit.hpp"
#include "tasks/watched.hpp"

namespace ostrel::feedback::sync {

namespace {

// The lock job's hand-over: the job cannot be interrupted while it waits for the lock, so it is
// left to finish on its own and gives its descriptor back only while someone still wants it.
struct LockJob {
    std::mutex mutex;
    std::optional<std::expected<platform::Fd, io::Error>> result;
    bool abandoned = false;
    tasks::Watched<bool> finished{false};
};

boost::asio::awaitable<void> until_finished(std::shared_ptr<LockJob> job) {
    auto subscription = job->finished.subscribe();
    while (!subscription.current())
        if (!co_await subscription.changed()) co_return;
}

std::atomic<const EvidenceCheck*> registered{nullptr};

using Delivered = std::expected<void, FeedbackError>;

// Due for the pass: a receipt waiting for (another) attempt, or a fully verified
// acknowledgement with a session binding still to report.
bool delivery_due(const outbox::Entry& entry, rfc3339::Time now) {
    using D = outbox::DeliveryState;
    if (std::holds_alternative<D::Unacknowledged>(entry.delivery.value) ||
        std::holds_alternative<D::CredentialRejected>(entry.delivery.value))
        return entry.next_attempt <= now;
    const auto* response = entry.delivery.acknowledged();
    return response && response->fully_verified &&
           std::ranges::any_of(entry.session_bindings, [](const auto& binding) { return !binding.second; });
}

std::uint16_t rejected_status(const FeedbackError& error) {
    const auto* rejected = std::get_if<FeedbackError::Rejected>(&error.kind);
    return rejected ? rejected->status : 0;
}

}  // namespace

boost::asio::awaitable<Delivered> EvidenceCheck::run_receipts(std::string, platform::Environment,
                                                              boost::asio::any_io_executor) const {
    co_return Delivered{};
}

boost::asio::awaitable<std::expected<ReceiptsReport, FeedbackError>> OutboxEvidenceCheck::check(
    models::HostKind, std::shared_ptr<const ostrel::sync::ApplyContext>) const {
    co_return ReceiptsReport{};
}

boost::asio::awaitable<Delivered> OutboxEvidenceCheck::run_receipts(std::string gateway, platform::Environment env,
                                                                    boost::asio::any_io_executor blocking) const {
    // Named, not a temporary of the co_await: g++ 12 destroys those twice.
    auto pass = feedback::sync::run_receipts(std::move(gateway), std::move(env), std::move(blocking));
    co_return co_await std::move(pass);
}

boost::asio::awaitable<Delivered> deliver_receipts(enrol::Enrollment enrollment, std::filesystem::path path,
                                                   outbox::OutboxScope scope, boost::asio::any_io_executor blocking,
                                                   transport::TransportOptions options) {
    if (outbox::OutboxScope::from_enrollment(enrollment) != scope)
        co_return std::unexpected(FeedbackError{FeedbackError::ScopeMismatch{}});
    // Every awaitable below is named first: g++ 12 destroys the temporaries of a co_await twice.
    auto listing = tasks::run_blocking(blocking, [path, scope] { return outbox::pending_entries(path, scope); });
    auto listed = co_await std::move(listing);
    if (!listed) co_return std::unexpected(std::move(listed).error());
    const auto executor = co_await boost::asio::this_coro::executor;
    const auto now = std::chrono::system_clock::now();
    std::optional<FeedbackError> last_failure;
    auto next = listed->begin();
    for (std::size_t budget = kDeliveryBudget; budget > 0; --budget) {
        next = std::find_if(next, listed->end(), [&](const auto& listed_entry) { return delivery_due(listed_entry.second, now); });
        if (next == listed->end()) break;
        const auto& [key, entry] = *next++;
        std::optional<ConsumerReceiptResponse> response;
        if (const auto* acknowledged = entry.delivery.acknowledged()) {
            response = *acknowledged;
        } else {
            auto posting = transport::post_receipt(executor, enrollment.gateway, enrollment.credential, entry.request,
                                                   options);
            auto posted = co_await std::move(posting);
            outbox::DeliveryOutcome outcome = outbox::FailedDelivery{};
            if (posted) outcome = *posted;
            else outcome = outbox::FailedDelivery{rejected_status(posted.error())};
            auto applying = tasks::run_blocking(blocking, [path, scope, key, outcome] {
                return outbox::apply_response(path, scope, key, outcome);
            });
            auto applied = co_await std::move(applying);
            if (!applied) co_return std::unexpected(std::move(applied).error());
            if (!posted) {
                last_failure = std::move(posted).error();
                continue;
            }
            response = std::move(*posted);
        }
        if (!response->fully_verified) continue;
        for (const auto& [session_id, reported] : entry.session_bindings) {
            if (reported) continue;
            auto binding = transport::post_session_binding(
                executor, enrollment.gateway, enrollment.credential,
                SessionBindingRequest{response->receipt_id, entry.request.host, session_id}, options);
            auto bound = co_await std::move(binding);
            if (!bound) {
                last_failure = std::move(bound).error();
                break;
            }
            auto recording = tasks::run_blocking(blocking, [path, scope, key, receipt_id = response->receipt_id,
                                                            session_id] {
                return outbox::record_binding(path, scope, key, receipt_id, session_id);
            });
            auto recorded = co_await std::move(recording);
            if (!recorded) co_return std::unexpected(std::move(recorded).error());
        }
    }
    if (last_failure) co_return std::unexpected(std::move(*last_failure));
    co_return Delivered{};
}

boost::asio::awaitable<Delivered> run_receipts(std::string gateway, platform::Environment env,
                                               boost::asio::any_io_executor blocking, DeliveryOptions options) {
    struct Address {
        enrol::Enrollment enrollment;
        std::filesystem::path path;
    };
    // Wrapped: the pool hands results over through a default-constructed value.
    const auto read_address = [gateway, env]() -> std::expected<Address, FeedbackError> {
        const auto folder = TRY(feedback_dir(env));
        auto enrollment = TRY(enrol::read_enrollment(folder, gateway));
        auto path = outbox::outbox_path(folder, outbox::OutboxScope::from_enrollment(enrollment));
        return Address{std::move(enrollment), std::move(path)};
    };
    auto reading = tasks::run_blocking(blocking, [read_address] { return std::optional{read_address()}; });
    auto read = co_await std::move(reading);
    auto address = std::move(*read);
    if (!address) co_return std::unexpected(std::move(address).error());
    auto scope = outbox::OutboxScope::from_enrollment(address->enrollment);
    auto pass = deliver_receipts(std::move(address->enrollment), std::move(address->path), std::move(scope),
                                 std::move(blocking), std::move(options.transport));
    auto bounded = tasks::within(options.bound, std::move(pass));
    auto finished = co_await std::move(bounded);
    if (!finished) co_return std::unexpected(FeedbackError{FeedbackError::Timeout{"deadline has elapsed"}});
    co_return std::move(*finished);
}

std::expected<void, FeedbackError> flush_native_sessions(proxy::PendingSessions& queue, const std::string& gateway,
                                                         const platform::Environment& env) {
    auto taken = queue.drain();
    if (taken.empty()) return {};
    // Pairs that cannot be written wait for the next flush; a queue refilled to its capacity
    // meanwhile keeps the newer ones.
    const auto put_back = [&](proxy::NativeSession session) { static_cast<void>(queue.insert(std::move(session))); };
    const auto address = [&]() -> std::expected<std::pair<std::filesystem::path, outbox::OutboxScope>, FeedbackError> {
        const auto folder = TRY(feedback_dir(env));
        const auto enrollment = TRY(enrol::read_enrollment(folder, gateway));
        auto scope = outbox::OutboxScope::from_enrollment(enrollment);
        auto path = outbox::outbox_path(folder, scope);
        return std::pair{std::move(path), std::move(scope)};
    }();
    if (!address) {
        for (auto& session : taken) put_back(std::move(session));
        return std::unexpected(address.error());
    }
    std::optional<FeedbackError> last_failure;
    for (auto& session : taken) {
        if (auto recorded = outbox::record_session(address->first, address->second, session.host, session.id);
            !recorded) {
            last_failure = std::move(recorded).error();
            put_back(std::move(session));
        }
    }
    if (last_failure) return std::unexpected(std::move(*last_failure));
    return {};
}

boost::asio::awaitable<LockResult> evidence_job(std::filesystem::path feedback_dir,
                                                std::shared_ptr<const tasks::CancelToken> cancel,
                                                boost::asio::any_io_executor blocking) {
    using namespace boost::asio::experimental::awaitable_operators;
    auto job = std::make_shared<LockJob>();
    boost::asio::post(blocking, [job, dir = std::move(feedback_dir)] {
        auto locked = ostrel::sync::process_lock::lock_install_file(dir);
        {
            const std::lock_guard lock(job->mutex);
            if (!job->abandoned) job->result = std::move(locked);
        }
        job->finished.set(true);
    });
    if (cancel) {
        auto finished = until_finished(job);
        auto stopped = cancel->cancelled();
        auto first = co_await (std::move(finished) || std::move(stopped));
        if (first.index() == 1) {
            const std::lock_guard lock(job->mutex);
            job->abandoned = true;
            job->result.reset();  // a lock taken meanwhile is released here
            co_return LockCancelled{};
        }
    } else {
        co_await until_finished(job);
    }
    const std::lock_guard lock(job->mutex);
    auto result = std::move(*job->result);
    if (!result) co_return std::move(result).error();
    co_return std::move(*result);
}

void register_evidence_check(const EvidenceCheck* check) { registered.store(check); }

const EvidenceCheck* evidence_check() { return registered.load(); }

}  // namespace ostrel::feedback::sync
