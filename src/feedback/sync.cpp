#include "feedback/sync.hpp"

#include <atomic>
#include <mutex>
#include <optional>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/post.hpp>

#include "sync/process_lock.hpp"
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

}  // namespace

boost::asio::awaitable<std::expected<void, FeedbackError>> EvidenceCheck::run_receipts(std::string) const { co_return std::expected<void, FeedbackError>{}; }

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
