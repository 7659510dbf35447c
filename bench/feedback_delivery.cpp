// What delivering installation receipts costs per receipt, against what it cannot avoid.
//   feedback-delivery PORT
// PORT is a running test-gateway program (its feedback routes accept the demo device
// credential). 1,000 receipts are queued over time in batches of 50 against the outbox's
// 512-entry cap, with one delivery pass after each batch. The run checks that the gateway
// acknowledged exactly 1,000 receipts, each once ("accepted", a receipt id of its own), and no
// pass handled more than 64; it exits 1 otherwise. The anchor, measured in the same run with
// an outbox of the same size: one receipt POST plus one private atomic rewrite of the file.
// Prints "receipts={} per_receipt_us={} anchor_us={} ratio={}" (goal: ratio <= 2).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <set>
#include <string>

#include <unistd.h>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>
#include <fmt/core.h>

#include "feedback/outbox.hpp"
#include "feedback/sync.hpp"
#include "feedback/transport.hpp"
#include "fsutil/files.hpp"

namespace {

namespace asio = boost::asio;
namespace feedback = ostrel::feedback;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kReceipts = 1000;
constexpr int kBatch = 50;
constexpr int kAnchorRounds = 50;

struct Runtime {
    asio::io_context io;
    asio::thread_pool blocking{1};

    // The runtime hands results over through a default-constructed value; some have none.
    template <class T>
    static asio::awaitable<std::optional<T>> optional_result(asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }
    template <class T>
    T run(asio::awaitable<T> task) {
        std::optional<T> result;
        asio::co_spawn(io, optional_result(std::move(task)), [&](std::exception_ptr failure, std::optional<T> value) {
            if (failure) std::rethrow_exception(failure);
            result = std::move(value);
        });
        io.restart();
        io.run();
        return std::move(*result);
    }
};

feedback::ConsumerReceiptRequest receipt_of(int n) {
    using ostrel::identifiers::Sha256Digest;
    return feedback::ConsumerReceiptRequest{
        "bench-install",
        fmt::format("pub-{:04}", n),
        "res-bench",
        "rev-1",
        1,
        Sha256Digest::parse(std::string(64, 'b')).value(),
        feedback::ReceiptHost::Codex,
        std::chrono::system_clock::now(),
        {feedback::FileReadback{"rev-1", "SKILL.md", Sha256Digest::parse(std::string(64, 'a')).value(), 12, false,
                                feedback::ContentCheck::Verified, feedback::ContentCheck::Verified}},
        {}};
}

int fail(const std::string& why) {
    std::fprintf(stderr, "feedback-delivery: %s\n", why.c_str());
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return fail("usage: feedback-delivery PORT");
    const std::string origin = fmt::format("http://127.0.0.1:{}", argv[1]);
    const auto dir = fs::temp_directory_path() / fmt::format("feedback-delivery-{}", ::getpid());
    fs::create_directories(dir);
    const auto enrollment = feedback::enrol::Enrollment::create(
        origin, ostrel::identifiers::DeviceId::parse("device-1").value(),
        ostrel::identifiers::UserId::parse("consumer-1").value(), "ostrdev_1_demo-device-credential");
    if (!enrollment) return fail(enrollment.error().text());
    const auto scope = feedback::outbox::OutboxScope::from_enrollment(*enrollment);
    const auto path = feedback::outbox::outbox_path(dir, scope);
    Runtime runtime;

    // Receipt ids already seen, to tell every acknowledgement apart.
    std::set<std::string> acknowledged;
    Clock::duration delivering{};
    std::size_t largest_pass = 0;
    for (int first = 0; first < kReceipts; first += kBatch) {
        for (int n = first; n < first + kBatch; ++n)
            if (auto queued = feedback::outbox::enqueue_receipt(path, scope, receipt_of(n)); !queued)
                return fail(queued.error().text());
        const auto started = Clock::now();
        auto delivered = runtime.run(feedback::sync::deliver_receipts(*enrollment, path, scope,
                                                                      runtime.blocking.get_executor()));
        delivering += Clock::now() - started;
        if (!delivered) return fail(delivered.error().text());
        const auto entries = feedback::outbox::pending_entries(path, scope);
        if (!entries) return fail(entries.error().text());
        std::size_t this_pass = 0;
        for (const auto& [key, entry] : *entries) {
            const auto* response = entry.delivery.acknowledged();
            if (!response) return fail("an entry stayed unacknowledged");
            if (response->acknowledgement != feedback::ReceiptAcknowledgement::Accepted)
                return fail("a receipt was posted twice");
            if (acknowledged.insert(response->receipt_id).second) ++this_pass;
        }
        largest_pass = std::max(largest_pass, this_pass);
    }
    if (acknowledged.size() != kReceipts) return fail(fmt::format("{} receipts acknowledged", acknowledged.size()));
    if (largest_pass > feedback::sync::kDeliveryBudget) return fail(fmt::format("a pass handled {}", largest_pass));

    // The anchor over the outbox as it now stands (full): one POST and one rewrite each.
    std::ifstream file(path, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
    if (bytes.empty()) return fail("the outbox could not be read");
    const auto copy = dir / "anchor.json";
    Clock::duration anchor{};
    for (int round = 0; round < kAnchorRounds; ++round) {
        const auto started = Clock::now();
        auto posted = runtime.run(feedback::transport::post_receipt(runtime.io.get_executor(), enrollment->gateway,
                                                                    enrollment->credential,
                                                                    receipt_of(kReceipts + round)));
        if (!posted) return fail(posted.error().text());
        if (auto written = ostrel::fsutil::write_private_file(copy, bytes); !written)
            return fail(written.error().text());
        anchor += Clock::now() - started;
    }
    fs::remove_all(dir);

    const auto micros = [](Clock::duration d, int n) {
        return std::chrono::duration<double, std::micro>(d).count() / n;
    };
    const double per_receipt = micros(delivering, kReceipts);
    const double per_anchor = micros(anchor, kAnchorRounds);
    fmt::print("receipts={} per_receipt_us={:.0f} anchor_us={:.0f} ratio={:.2f}\n", kReceipts, per_receipt, per_anchor,
               per_receipt / per_anchor);
    return 0;
}
