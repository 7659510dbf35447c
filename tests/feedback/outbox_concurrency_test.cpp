// One outbox changed by several processes and threads at once, with real forked processes:
// nothing is lost, readers share the lock while writers wait, and a writer killed mid-write
// leaves a whole file.
#include "feedback/outbox.hpp"

#include <gtest/gtest.h>

#include <latch>
#include <thread>

#include "feedback/outbox_fixture.hpp"
#include "fsutil/lock_file.hpp"
#include "support/forked_child.hpp"
#include "support/lock_process.hpp"

namespace ostrel::feedback::outbox {
namespace {

using namespace outbox_testing;
using testing::ForkedChild;

// Puts one outbox file under load from forked processes and threads, then judges the result by
// what is on disk. The first test runs the same worker loop in four processes and three threads,
// with publications of their own per worker, so a missing entry means a lost update. The second
// holds the lock in a child process and watches which operations go on and which wait. The third
// kills a child that keeps rewriting one large entry and decodes what is left. Children talk to
// the test through their link: they report lines and park until released.
constexpr int kRounds = 8;

// One name serves as publication, as session id and, behind "rc-", as receipt id. Worker 2 in
// round 5 gets "w2-5", so no two rounds share an entry or a session.
std::string round_name(int worker, int round) { return "w" + std::to_string(worker) + "-" + std::to_string(round); }

// One worker's rounds: open a session for its publication, queue the receipt (bound to the
// session), acknowledge it and report the binding, which completes the session. The first
// failure's text, or empty.
std::string work(const fs::path& path, const OutboxScope& scope, int worker) {
    for (int round = 0; round < kRounds; ++round) {
        const auto name = round_name(worker, round);
        // The session has to exist before the receipt is queued, because a new entry takes its
        // bindings from the sessions open at that moment.
        auto opened = update(path, scope, [&](State& state) -> std::expected<void, FeedbackError> {
            state.sessions[session_key(ReceiptHost::Codex, name).value()] = {name};
            return {};
        });
        if (!opened) return opened.error().text();
        auto key = enqueue_receipt(path, scope, receipt(name));
        if (!key) return key.error().text();
        // The 503 leaves the entry unacknowledged and counts as attempt 1; the acknowledgement
        // after it counts as attempt 2, the number the test expects at the end.
        if (auto failed = apply_response(path, scope, *key, FailedDelivery{503}); !failed) return failed.error().text();
        if (auto acked = apply_response(path, scope, *key, acknowledgement("rc-" + name)); !acked)
            return acked.error().text();
        if (auto bound = record_binding(path, scope, *key, "rc-" + name, name); !bound) return bound.error().text();
        if (auto listed = pending_entries(path, scope); !listed) return listed.error().text();
    }
    return "";
}

TEST_F(OutboxTest, ProcessesAndThreadsChangingOneOutboxLoseNothing) {
    constexpr int kProcesses = 4;
    constexpr int kThreads = 3;
    // The children are created before the first thread starts: a fork copies the calling thread
    // alone, so a mutex held by another thread would stay locked in the child.
    std::vector<std::unique_ptr<ForkedChild>> children;
    for (int worker = 0; worker < kProcesses; ++worker)
        children.push_back(std::make_unique<ForkedChild>([&, worker](const ForkedChild::Link& link) {
            link.park();
            link.report("done:" + work(path(), scope, worker));
        }));
    std::latch start(1);
    std::vector<std::string> thread_results(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t)
        threads.emplace_back([&, t] {
            start.wait();
            // Thread workers are numbered 4 to 6, after the processes' 0 to 3, and each thread
            // writes its own slot of the results, so the vector needs no lock.
            thread_results[t] = work(path(), scope, kProcesses + t);
        });
    for (auto& child : children) child->release();
    start.count_down();
    for (auto& thread : threads) thread.join();
    for (auto& child : children) EXPECT_EQ(child->next_report(), "done:");
    for (const auto& result : thread_results) EXPECT_EQ(result, "");

    const auto state = stored();  // decodes as it is on disk
    // Seven workers with 8 rounds each make 56 entries.
    ASSERT_EQ(state.entries.size(), std::size_t{(kProcesses + kThreads) * kRounds});
    ASSERT_EQ(state.sessions.size(), state.entries.size());
    EXPECT_EQ(state.completed_sessions.size(), state.sessions.size());
    for (int worker = 0; worker < kProcesses + kThreads; ++worker) {
        for (int round = 0; round < kRounds; ++round) {
            const auto name = round_name(worker, round);
            const auto& entry = state.entries.at(key_of(receipt(name)));
            EXPECT_EQ(entry.delivery.acknowledged()->receipt_id, "rc-" + name);
            EXPECT_EQ(entry.attempts, 2u) << name;
            EXPECT_TRUE(entry.session_bindings.empty()) << name;  // bound, reported, then completed
        }
    }
}

// A child that holds the shared lock on `lock` until released.
std::unique_ptr<ForkedChild> shared_holder(const fs::path& lock) {
    auto child = std::make_unique<ForkedChild>([lock](const ForkedChild::Link& link) {
        // The descriptor lives as long as the lambda, so the lock stays held while the child is
        // parked.
        auto fd = fsutil::open_lock_file(lock);
        link.report(fd && fsutil::lock_shared(fd->get()) ? "held" : "failed");
        link.park();
    });
    // Waiting for the report makes sure that the lock is taken before the caller goes on.
    if (child->next_report() != "held") throw std::runtime_error("the child could not share " + lock.string());
    return child;
}

TEST_F(OutboxTest, ReadersShareTheLockAndWritersWaitForEveryHolder) {
    ASSERT_TRUE(enqueue_receipt(path(), scope, receipt("p-1")));
    const auto lock = lock_outbox_path(path());

    // Another process reading: this one reads too, but its change waits.
    auto reader = shared_holder(lock);
    EXPECT_EQ(pending_entries(path(), scope).value().size(), 1u);
    // Starts as an error, so that a writer which never ran cannot pass for a success.
    std::expected<std::string, FeedbackError> queued = std::unexpected(FeedbackError{FeedbackError::Storage{"not run"}});
    std::thread writer([&] { queued = enqueue_receipt(path(), scope, receipt("p-2")); });
    const bool writer_waited = testing::lock_waiter_appears(lock);
    // Reads the file without taking the lock, so it can look while the writer is still blocked.
    EXPECT_EQ(stored().entries.size(), 1u);
    reader->release();
    // The join comes before the fatal assertion below: returning with a joinable thread would
    // terminate the whole test program.
    writer.join();
    EXPECT_TRUE(writer_waited);
    ASSERT_TRUE(queued) << queued.error().text();

    // Another process changing: this one's reading waits.
    auto changer = testing::lock_holder(lock);
    std::optional<std::size_t> listed;
    std::thread lister([&] { listed = pending_entries(path(), scope).value().size(); });
    const bool lister_waited = testing::lock_waiter_appears(lock);
    EXPECT_FALSE(listed.has_value());
    changer->release();
    lister.join();
    EXPECT_TRUE(lister_waited);
    EXPECT_EQ(listed, 2u);
    EXPECT_EQ(testing::lock_probe(lock), "free");
    EXPECT_TRUE(fs::exists(lock));
}

TEST_F(OutboxTest, AWriterKilledMidWriteLeavesAWholeFile) {
    // Files of some size, so that the kill can land inside a write.
    auto large = receipt("p-1");
    for (int f = 0; f < 400; ++f) large.files.push_back(file_readback("rev-1", "dir/file-" + std::to_string(f)));
    ForkedChild writer([&](const ForkedChild::Link& link) {
        for (int i = 0;; ++i) {
            auto request = large;
            // A new time makes the evidence differ, so each pass really writes; the key does not
            // depend on it, so there is still one entry.
            request.observed_at = kT0 + std::chrono::seconds(i);
            if (!enqueue_receipt(path(), scope, request)) {
                link.report("failed");
                return;
            }
            link.report(std::to_string(i));
        }
    });
    std::string last;
    // The 25th report is "24". The child is not stopped after it, so the kill lands at an
    // arbitrary point of later work.
    for (int seen = 0; seen < 25; ++seen) last = writer.next_report();
    writer.kill();
    ASSERT_NE(last, "failed");

    const auto state = json::read_text<State>(bytes());
    ASSERT_TRUE(state) << state.error().text();
    ASSERT_EQ(state->entries.size(), 1u);
    // The file may be ahead of the last report read here, but never behind it, hence "at least".
    EXPECT_GE(state->entries.begin()->second.request.observed_at, kT0 + std::chrono::seconds(std::stoi(last)));
    const auto listed = pending_entries(path(), scope);
    ASSERT_TRUE(listed) << listed.error().text();
    for (const auto& name : testing::names_in(folder())) EXPECT_EQ(name.find(".corrupt-"), std::string::npos) << name;
}

}  // namespace
}  // namespace ostrel::feedback::outbox
