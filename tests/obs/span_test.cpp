/*
 * Checks that closing a span logs one DEBUG event carrying the span's target, its name as the
 * message, and the fields given to close. Captures stand in for the subscriber.
 */
#include "obs/span.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"

namespace ostrel::obs {
namespace {

TEST(Span, ClosingEmitsOneDebugEventNamedAfterTheOperation) {
    {
        testing::LogCapture capture(Level::Debug);
        Span span("nimbrel_ostrel::gateway::manifest", "fetch_manifest");
        span.close({{"endpoint", "manifest"}, {"status", 200}, {"latency_ms", span.elapsed_ms()}});
        auto events = capture.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].level, Level::Debug);
        EXPECT_EQ(events[0].target, "nimbrel_ostrel::gateway::manifest");
        EXPECT_EQ(events[0].message, "fetch_manifest");
        EXPECT_EQ(events[0].field("status"), "200");
        EXPECT_TRUE(events[0].field("latency_ms"));
    }
    // The inner scope has ended the first capture. At Info the closing event is below the
    // threshold and leaves nothing.
    testing::LogCapture quiet(Level::Info);
    Span("nimbrel_ostrel::gateway", "whoami").close({{"status", 200}});
    EXPECT_TRUE(quiet.events().empty());
}

}  // namespace
}  // namespace ostrel::obs
