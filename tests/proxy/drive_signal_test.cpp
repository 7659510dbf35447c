/*
 * Checks that sending never waits for room: a signal that finds the 256-slot queue full, or its
 * receiver gone, is dropped and logged once. The io_context is never run, so what the tests see
 * happens directly in the send and try_receive calls.
 */
#include "proxy/drive_signal.hpp"

#include <boost/asio/io_context.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ostrel::proxy::drive_signal {
namespace {

constexpr std::string_view kDropped = "drive signal not delivered; the next poll covers it";

DriveSignal change(int n) { return DriveSignal{LocalChange{fmt::format("/w/{}.md", n)}}; }

TEST(DriveSignals, AFullQueueDropsTheNextSignalWithoutWaiting) {
    boost::asio::io_context io;
    auto [sender, receiver] = channel(io.get_executor());
    testing::LogCapture logs;
    for (int i = 0; i < 256; ++i) send(sender, change(i));
    EXPECT_TRUE(logs.with_message(kDropped).empty());
    send(sender, change(256));
    ASSERT_EQ(logs.with_message(kDropped).size(), 1u);
    EXPECT_EQ(logs.with_message(kDropped)[0].level, obs::Level::Debug);

    // The queue keeps the first 256 in order; taking one frees a slot.
    EXPECT_EQ(receiver.try_receive(), change(0));
    // The slot freed by taking 0 goes to 257 at the tail, so the reads give 1 to 255 and then 257;
    // 256 is lost for good.
    send(sender, change(257));
    for (int i = 1; i < 256; ++i) ASSERT_EQ(receiver.try_receive(), change(i));
    EXPECT_EQ(receiver.try_receive(), change(257));
    EXPECT_EQ(receiver.try_receive(), std::nullopt);
}

TEST(DriveSignals, SendsAfterTheReceiverWentAreDropped) {
    boost::asio::io_context io;
    auto made = channel(io.get_executor());
    // The sender is copied out first, so it outlives the receiver, which dies with the inner
    // block.
    const auto sender = made.sender;
    { auto gone = std::move(made.receiver); }
    testing::LogCapture logs;
    send(sender, change(1));
    EXPECT_EQ(logs.with_message(kDropped).size(), 1u);
}

}  // namespace
}  // namespace ostrel::proxy::drive_signal
