/*
 * Feeds response bodies in chosen pieces to a UsageInspector and checks the totals it leaves in
 * ProxyStats and the line it writes to the ActivityLog. Most cases go through run, which owns
 * fresh counters, ends the body with finish() and reads the totals once the inspector is gone. One
 * test destroys an inspector without finish(), as when a client leaves. Event streams are read
 * line by line as they pass, while JSON bodies are gathered up to a bound and read as a whole.
 */
#include "proxy/forward/usage.hpp"

#include <gtest/gtest.h>

namespace ostrel::proxy {
namespace {

// Carries a charset parameter, so the content type must be recognised with more after the media
// type.
constexpr std::string_view kEventStream = "text/event-stream; charset=utf-8";

// Gives the input count and a first output count of 1. The later message_delta carries a running
// total of 350 that replaces the 1, so the expected output is 350 and not 351.
const std::string kStart =
    "event: message_start\n"
    R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","model":"m",)"
    R"("usage":{"input_tokens":1200,"cache_read_input_tokens":0,"output_tokens":1}}})"
    "\n\n";
const std::string kDelta = "event: content_block_delta\n"
                           R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"Hi"}})"
                           "\n\n";
const std::string kEnd = "event: message_delta\n"
                         R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":{"output_tokens":350}})"
                         "\n\nevent: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

// The counters and activity lines of one run, copied out before its stats and log go out of scope.
struct Counted {
    std::uint64_t messages, in, out;
    std::vector<std::string> lines;
};

// The inner scope destroys the inspector before the totals are read, so anything its destructor
// does is included.
Counted run(std::string_view content_type, bool count, const std::vector<std::string>& chunks) {
    ProxyStats stats;
    feedback::ActivityLog activity;
    {
        UsageInspector inspector(content_type, count, stats, activity);
        for (const auto& chunk : chunks) inspector.on_chunk(chunk);
        inspector.finish();
        // A second finish(), and the destructor after it, must add nothing: the cases still expect
        // one message.
        inspector.finish();
    }
    std::vector<std::string> lines;
    for (const auto& entry : activity.recent(100)) lines.push_back(entry.line);
    return {stats.messages_total.load(), stats.tokens_in_total.load(), stats.tokens_out_total.load(), lines};
}

// The last piece may be shorter, as substr stops at the end, and an empty text gives no pieces.
// size must not be 0, or the loop would never advance.
std::vector<std::string> split_every(const std::string& text, std::size_t size) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < text.size(); i += size) out.push_back(text.substr(i, size));
    return out;
}

TEST(UsageInspector, EventStreamChunkSequences) {
    const std::string whole = kStart + kDelta + kEnd;
    // The same stream with a carriage return before each line feed; the 13-byte pieces then cut it
    // without regard to line ends.
    std::string crlf;
    for (const char c : whole) {
        if (c == '\n') crlf += '\r';
        crlf += c;
    }
    // Every case must give the same totals, however the bytes are cut. Comments, "[DONE]", other
    // fields, text that is not JSON and a usage that is no object are passed over without spoiling
    // the events around them.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"one chunk per event", {kStart, kDelta, kEnd}},
        {"one byte at a time", split_every(whole, 1)},
        {"seven bytes at a time", split_every(whole, 7)},
        {"carriage returns", split_every(crlf, 13)},
        {"done and comments", {": keep-alive\n", kStart, "data: [DONE]\n", "id: 4\n", kDelta, kEnd, "data: [DONE]\n\n"}},
        {"unreadable events skipped", {kStart, "data: {not json\n", "data: {\"type\":\"message_delta\",\"usage\":5}\n", kEnd}},
    };
    for (const auto& [label, chunks] : cases) {
        SCOPED_TRACE(label);
        const auto counted = run(kEventStream, true, chunks);
        EXPECT_EQ(counted.messages, 1u);
        EXPECT_EQ(counted.in, 1200u);
        EXPECT_EQ(counted.out, 350u);
        EXPECT_EQ(counted.lines, std::vector<std::string>{"tokens: +1200 in / +350 out (total 1 msgs)"});
    }
}

TEST(UsageInspector, NothingCountedWhenOffOrEmpty) {
    // Each case must leave no message, no tokens and no line. Usage of 0 in and 0 out counts as no
    // message. The last case cuts the two line feeds off message_start, and finish() does not read
    // such an unended line.
    const std::vector<std::pair<std::string, Counted>> cases = {
        {"not counted (status or path)", run(kEventStream, false, {kStart, kEnd})},
        {"other content type", run("text/plain", true, {kStart, kEnd})},
        {"no usage", run(kEventStream, true, {kDelta, "data: {\"type\":\"message_stop\"}\n"})},
        {"zero usage", run(kEventStream, true,
                           {R"(data: {"type":"message_start","message":{"usage":{"input_tokens":0,"output_tokens":0}}})"
                            "\n"})},
        {"no line feed yet", run(kEventStream, true, {kStart.substr(0, kStart.size() - 2)})},
    };
    for (const auto& [label, counted] : cases) {
        SCOPED_TRACE(label);
        EXPECT_EQ(counted.messages, 0u);
        EXPECT_EQ(counted.in + counted.out, 0u);
        EXPECT_TRUE(counted.lines.empty());
    }
}

TEST(UsageInspector, ClientLeavingAfterStartCountsTheInput) {
    ProxyStats stats;
    feedback::ActivityLog activity;
    // Starts above zero to show that the line reports the shared running total, 41 + 1 = 42, and
    // not this inspector's own count.
    stats.messages_total = 41;
    {
        // Nothing calls finish() here, so the destructor has to report. No message_delta came, so
        // the output stays at the 1 from message_start.
        UsageInspector inspector(kEventStream, true, stats, activity);
        inspector.on_chunk(kStart);
    }
    EXPECT_EQ(stats.messages_total.load(), 42u);
    EXPECT_EQ(stats.tokens_in_total.load(), 1200u);
    EXPECT_EQ(stats.tokens_out_total.load(), 1u);
    ASSERT_EQ(activity.recent(10).size(), 1u);
    EXPECT_EQ(activity.recent(10)[0].line, "tokens: +1200 in / +1 out (total 42 msgs)");
}

TEST(UsageInspector, UnfinishedLineBeyondItsBoundStopsCounting) {
    std::vector<std::string> chunks{kStart, "data: {\"type\":\"ping\",\"pad\":\""};
    // Adds 64 KiB pieces with no line feed until their sum is past kUsageLineBound; as the test is
    // <=, the padding ends above the bound even when the bound is a multiple of 65536.
    for (std::size_t sent = 0; sent <= kUsageLineBound; sent += 65536) chunks.push_back(std::string(65536, 'p'));
    chunks.push_back("\"}\n");
    chunks.push_back(kEnd);
    const auto counted = run(kEventStream, true, chunks);
    // Giving up drops the whole answer: the input count already read from kStart is not reported,
    // and the complete events after the long line are ignored.
    EXPECT_EQ(counted.messages, 0u);
    EXPECT_TRUE(counted.lines.empty());
}

TEST(UsageInspector, JsonBodies) {
    const std::string body =
        R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"Hi"}],"usage":{"input_tokens":20,"output_tokens":7}})";
    // No 10-byte piece is valid JSON by itself, so the pieces must be joined before they are read.
    const auto whole = run("application/json", true, split_every(body, 10));
    EXPECT_EQ(whole.in, 20u);
    EXPECT_EQ(whole.out, 7u);
    EXPECT_EQ(whole.lines, std::vector<std::string>{"tokens: +20 in / +7 out (total 1 msgs)"});

    // A missing output count is taken as 0, and the message still counts.
    const auto only_input = run("application/json", true, {R"({"usage":{"input_tokens":5}})"});
    EXPECT_EQ(only_input.lines, std::vector<std::string>{"tokens: +5 in / +0 out (total 1 msgs)"});

    // Up to one chunk past the bound is kept; a body longer than that cannot be read.
    std::string large = R"({"content":")" + std::string(kUsageJsonBound, 'x') + R"(","usage":{"input_tokens":3}})";
    // The first piece leaves the kept text under the bound, so the second is kept whole even
    // though it goes past.
    const auto just_fits = run("application/json", true, {large.substr(0, 100), large.substr(100)});
    EXPECT_EQ(just_fits.in, 3u);
    // The first piece fills the bound exactly and the next 10 bytes pass it, so the third arrives
    // when the text is already too long and the body is given up.
    const auto too_long = run("application/json", true, {large.substr(0, kUsageJsonBound), large.substr(kUsageJsonBound, 10),
                                                         large.substr(kUsageJsonBound + 10)});
    EXPECT_EQ(too_long.messages, 0u);
    // A count written as a string is not converted, so nothing is counted.
    EXPECT_EQ(run("application/json", true, {"{\"usage\":{\"input_tokens\":\"5\"}}"}).messages, 0u);
}

}  // namespace
}  // namespace ostrel::proxy
