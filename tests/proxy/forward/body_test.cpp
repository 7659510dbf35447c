/*
 * Exercises what the proxy reads from a request body and the one change it makes to it. Sample
 * Claude Code, Codex and OpenCode bodies go through conversation_key, classify_claude_body and
 * native_session; the session found then feeds PendingSessions or HookSessionQueue, which both
 * refuse new entries once full. The limits, cache and queue tests use exact counts, because the
 * edge is what they check. tag_request is held to byte equality, so a body it should leave alone
 * must come back unchanged.
 */
#include "proxy/forward/body.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/uuid/name_generator_sha1.hpp>
#include <boost/uuid/string_generator.hpp>
#include <boost/uuid/uuid_io.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "identifiers/fingerprint.hpp"
#include "proxy/error.hpp"
#include "proxy/session_namespace.hpp"

namespace ostrel::proxy {
namespace {

// In lower case this is the canonical UUID form; tests that need another spelling of the same id
// use upper case.
constexpr std::string_view kSession = "3f2b8c1e-9a4d-4e6f-8b7a-1c2d3e4f5a6b";
constexpr std::string_view kDevice = "0b1c2d3e-4f5a-4b6c-8d7e-9f0a1b2c3d4e";

http::fields headers(std::initializer_list<std::pair<std::string_view, std::string_view>> fields) {
    http::fields out;
    // insert keeps repeated names as separate fields, where set would replace the earlier one.
    for (const auto& [name, value] : fields) out.insert(name, value);
    return out;
}

// A Claude Code Messages request: system blocks (the first a billing header), tools, metadata.
std::string claude_code_body(std::string_view first_user, std::string_view later = "ok",
                             std::string_view entrypoint = "cli") {
    // Arguments fill the placeholders in text order: entrypoint, first user text, tool result,
    // device, session. The user_id value is itself a JSON document inside a JSON string, so its
    // quotes stay escaped and a reader has to parse twice.
    return fmt::format(
        R"({{"model":"claude-sonnet-4-5","max_tokens":32000,"stream":true,
  "system":[{{"type":"text","text":"x-anthropic-billing-header: cc_version=2.0.14; cc_entrypoint={}"}},
            {{"type":"text","text":"You are an interactive CLI tool.","cache_control":{{"type":"ephemeral"}}}}],
  "messages":[{{"role":"user","content":[{{"type":"text","text":"{}"}}]}},
              {{"role":"assistant","content":[{{"type":"tool_use","id":"t1","name":"Read","input":{{"path":"a.c"}}}}]}},
              {{"role":"user","content":[{{"type":"tool_result","tool_use_id":"t1","content":"{}"}}]}}],
  "tools":[{{"name":"Read","input_schema":{{"type":"object"}}}}],
  "metadata":{{"user_id":"{{\"device_id\":\"{}\",\"account_uuid\":\"\",\"session_id\":\"{}\"}}"}}}})",
        entrypoint, first_user, later, kDevice, kSession);
}

// A Codex Responses request.
std::string codex_body(std::string_view turn_metadata, std::string_view first = "fix the build") {
    // turn_metadata is pasted in as raw members of client_metadata, so callers pass complete
    // "name":value pairs, or nothing for an empty object.
    return fmt::format(
        R"({{"model":"gpt-5-codex","instructions":"You are Codex, a coding agent.","store":false,"stream":true,
  "input":[{{"type":"message","role":"developer","content":[{{"type":"input_text","text":"<permissions>"}}]}},
           {{"type":"message","role":"user","content":[{{"type":"input_text","text":"{}"}}]}}],
  "client_metadata":{{{}}}}})",
        first, turn_metadata);
}

// An OpenCode chat completion with its system prompt as a message.
std::string opencode_body(std::string_view system, std::string_view first, std::string_view extra = "") {
    // extra lands after the last member, so a text that isn't empty must begin with a comma.
    return fmt::format(R"({{"model":"claude-sonnet-4-5","messages":[{{"role":"system","content":"{}"}},
  {{"role":"user","content":"{}"}}],"stream":true{}}})",
                       system, first, extra);
}

TEST(BodyLimit, ExactPathsOnly) {
    for (const auto path : {"/v1/messages", "/v1/messages/count_tokens", "/v1/chat/completions", "/v1/responses"})
        EXPECT_EQ(body_limit(path), 33'554'432u) << path;
    // Near misses get the smaller limit: a trailing slash or a prefix is enough to fall from 32
    // MiB (33554432) to 8 MiB (8388608). tag_request differs here, as it also accepts a prefixed
    // chat path.
    for (const auto path : {"/v1/messages/", "/api/v1/messages", "/v1/models", "/mcp/docs"})
        EXPECT_EQ(body_limit(path), 8'388'608u) << path;
    EXPECT_EQ(ProxyError{ProxyError::BodyTooLarge{body_limit("/v1/messages")}}.text(),
              "request body exceeds 33554432 bytes; this is a serialized request-size limit, not a model context limit");
}

TEST(RequestBodyBuffer, KeepsReadablePaddingPastTheEnd) {
    RequestBody body;
    // An empty body has to own the padding too, before anything is appended.
    EXPECT_GE(body.readable(), body.size() + kBodyPadding);
    // Lengths cycle through 0 to 96 and add up to 46995 bytes, so the check covers empty appends
    // as well as growth of the buffer.
    for (int i = 0; i < 1000; ++i) {
        body.append(std::string(static_cast<std::size_t>(i % 97), 'x'));
        ASSERT_GE(body.readable(), body.size() + kBodyPadding);
    }
}

TEST(ConversationKey, StableForTheSameStartOfAConversation) {
    ContextKeyCache cache;
    // All calls share one cache, so equal keys must also hold when the second lookup finds an
    // existing entry.
    auto key = [&](const std::string& text) { return conversation_key(RequestBody(text), cache); };
    const auto first = key(claude_code_body("fix the parser"));
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->starts_with("ctx_"));
    // The four characters of "ctx_" plus 16 more.
    EXPECT_EQ(first->size(), 20u);
    // The later tool result differs but the key does not: the system text and the first user
    // message decide it, which keeps it stable while a conversation grows.
    EXPECT_EQ(key(claude_code_body("fix the parser", "a later answer")), first);
    EXPECT_NE(key(claude_code_body("fix the lexer")), first);
    // Compact text of the system blocks: white space between tokens does not count.
    auto spaced = claude_code_body("fix the parser");
    // The 11 replaced characters are exactly "system":[{ with its quotes, so the JSON means the
    // same and only its spacing differs.
    spaced.replace(spaced.find("\"system\":[{"), 11, "\"system\" :  [ {");
    EXPECT_EQ(key(spaced), first);

    const auto chat = key(opencode_body("You are opencode.", "hello"));
    ASSERT_TRUE(chat);
    EXPECT_EQ(key(opencode_body("You are opencode.", "hello", R"(,"temperature":0.2)")), chat);
    EXPECT_NE(key(opencode_body("You are someone else.", "hello")), chat);

    const auto codex = key(codex_body(R"("thread_id":"t")"));
    ASSERT_TRUE(codex);
    // The thread id takes no part in the key, so two Codex threads with the same start share one.
    EXPECT_EQ(key(codex_body(R"("thread_id":"other")")), codex);
    // Only "system" messages are passed over: Codex's leading developer message is the anchor.
    EXPECT_EQ(key(codex_body(R"("thread_id":"t")", "another task")), codex);
}

TEST(ConversationKey, NoneWithoutAnAnchorOrWithWrongTypes) {
    ContextKeyCache cache;
    // Each text lacks a usable start or has a field of the wrong type. The last row has a valid
    // user message, yet a numeric input is enough to refuse the key.
    const std::string_view cases[] = {
        "",
        "not json",
        "[1,2]",
        R"({"system":"s"})",
        R"({"messages":[{"role":"system","content":"only system"}]})",
        R"({"messages":"text"})",
        R"({"messages":[{"role":5,"content":"x"}]})",
        R"({"instructions":7,"input":[{"role":"user","content":"x"}]})",
        R"({"messages":[{"role":"user","content":"x"}],"input":3})",
    };
    for (const auto text : cases) EXPECT_FALSE(conversation_key(RequestBody(text), cache)) << text;
    // A message without a role is the anchor.
    EXPECT_TRUE(conversation_key(RequestBody(R"({"messages":[{"content":"hi"}]})"), cache));
    // A missing role counts as user, and plain string content equals a single text block with the
    // same text; both spellings must give one key.
    EXPECT_EQ(conversation_key(RequestBody(R"({"messages":[{"content":"hi"}]})"), cache),
              conversation_key(RequestBody(R"({"messages":[{"role":"user","content":[{"type":"text","text":"hi"}]}]})"),
                                           cache));
}

TEST(ConversationKey, ThirtyTwoMebibyteBody) {
    ContextKeyCache cache;
    const auto head = claude_code_body("summarise the log");
    // Drops the closing brace of the head and opens a padding member, so everything that matters
    // comes before the filler.
    std::string big = head.substr(0, head.size() - 1) + R"(,"padding":")";
    // The 2 held back are the closing quote and brace added next, which brings the body to the
    // limit exactly.
    big.append(kLargeBodyLimit - big.size() - 2, 'a');
    big += "\"}";
    ASSERT_EQ(big.size(), kLargeBodyLimit);
    ASSERT_LE(big.size(), body_limit("/v1/messages"));
    // The filler is outside the fields that form the key, so the huge body and its short head must
    // agree.
    EXPECT_EQ(conversation_key(RequestBody(big), cache), conversation_key(RequestBody(head), cache));
    const auto session = native_session(std::nullopt, {}, RequestBody(big));
    ASSERT_TRUE(session);
    EXPECT_EQ(session->id, kSession);
}

TEST(ContextKeyCache, FullCacheKeepsTheMostRecentHalf) {
    ContextKeyCache cache;
    for (std::uint64_t i = 0; i < 1024; ++i) EXPECT_EQ(cache.key_for(i), identifiers::format_context_key(i));
    EXPECT_EQ(cache.size(), 1024u);
    // Without this use, 0 would be the oldest entry and would go in the cut below.
    cache.key_for(0);  // used just before the overflow
    // Entry 1025 does not fit, so the cache shrinks to 512 entries, counting this new one.
    cache.key_for(5000);
    EXPECT_EQ(cache.size(), 512u);
    // Fingerprint 0 and the newest stay; 1 went with the oldest.
    cache.key_for(0);
    // Size stands in for membership: looking up a kept fingerprint leaves it at 512, while looking
    // up a dropped one adds it again and gives 513.
    cache.key_for(1023);
    EXPECT_EQ(cache.size(), 512u);
    cache.key_for(1);
    EXPECT_EQ(cache.size(), 513u);
}

TEST(ClassifyClaudeBody, ByBillingHeaderUserIdOrCodexMetadata) {
    // The rows fix the precedence and the strictness. A known entrypoint wins over the user_id in
    // the same body, while "sdk-ts" is not one and falls through to the JSON user_id. The legacy
    // form must match as a whole, so an empty part after "user_" or a trailing "_x" gives Unknown.
    // The JSON form needs both device_id and session_id, though their values may be empty and
    // blanks may surround it.
    const std::pair<std::string, ClaudeBody> cases[] = {
        {claude_code_body("x"), ClaudeBody::ClaudeCodeBillingEntrypoint},
        {claude_code_body("x", "ok", "local-agent"), ClaudeBody::ClaudeDesktop},
        {claude_code_body("x", "ok", "claude-desktop-3"), ClaudeBody::ClaudeDesktop},
        {claude_code_body("x", "ok", "sdk-ts"), ClaudeBody::ClaudeCodeJsonUserId},
        {R"({"system":"  x-anthropic-billing-header: a=b ;  cc_entrypoint=cli"})", ClaudeBody::ClaudeCodeBillingEntrypoint},
        {fmt::format(R"({{"metadata":{{"user_id":"user_abc123_account_{}_session_{}"}}}})", kDevice, kSession),
         ClaudeBody::ClaudeCodeLegacyUserId},
        {fmt::format(R"({{"metadata":{{"user_id":"user__account_{}_session_{}"}}}})", kDevice, kSession),
         ClaudeBody::Unknown},
        {fmt::format(R"({{"metadata":{{"user_id":"user_a_account_{}_session_{}_x"}}}})", kDevice, kSession),
         ClaudeBody::Unknown},
        {R"({"metadata":{"user_id":" {\"device_id\":\"\",\"session_id\":\"\"} "}})", ClaudeBody::ClaudeCodeJsonUserId},
        {R"({"metadata":{"user_id":"{\"device_id\":\"d\"}"}})", ClaudeBody::Unknown},
        {codex_body(R"("x-codex-turn-metadata":"{}")"), ClaudeBody::Codex},
        {"", ClaudeBody::Unknown},
        {"[]", ClaudeBody::Unknown},
        {R"({"model":"x"})", ClaudeBody::Unknown},
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(classify_claude_body(RequestBody(text)), expected) << text;
}

std::string v5(std::string_view name) {
    // Name-based SHA-1 UUIDs are deterministic: the same namespace and text give the same id on
    // every run.
    boost::uuids::name_generator_sha1 derive(session_namespace);
    return boost::uuids::to_string(derive(name.data(), name.size()));
}

TEST(SessionNamespace, IsTheFixedUuid) {
    // A different namespace would change every id derived from it, so sessions would no longer
    // match ids derived earlier.
    EXPECT_EQ(boost::uuids::to_string(session_namespace), "7c1f5b6e-3a2d-4e8f-9b0c-2d6a1e4f8c73");
}

TEST(NativeSession, PerHost) {
    using models::ConsumerHost;
    using models::HostKind;
    // The same UUID as kSession, handled in two ways below: the Claude legacy form is lowered to
    // the canonical id, while the OpenCode header is hashed as it stands through v5.
    const std::string upper = "3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B";
    struct Case {
        std::string label;
        std::optional<HostKind> caller;
        http::fields headers;
        std::string body;
        std::optional<NativeSession> expected;
    };
    // Carries two competing ids: th-1 inside the turn metadata, which is JSON in a string, and
    // th-2 beside it. The turn metadata wins.
    const std::string thread = R"("x-codex-turn-metadata":"{\"thread_id\":\"th-1\",\"turn\":3}","thread_id":"th-2")";
    // A row without a caller has to recognise the host from the body or user agent. For Codex,
    // unreadable turn metadata ends the search even when a thread id and a header are present, and
    // two session headers count only if they agree. Ids may be up to 512 bytes and hold no control
    // characters; U+0085 takes two bytes in UTF-8, so a test for bytes below 0x20 would miss it.
    const Case cases[] = {
        {"claude json user id", std::nullopt, {}, claude_code_body("x", "ok", "sdk"),
         NativeSession{std::string(kSession), ConsumerHost::ClaudeCode}},
        {"claude legacy user id, upper case", std::nullopt, {},
         fmt::format(R"({{"metadata":{{"user_id":"user_h_account_{}_session_{}"}}}})", kDevice, upper),
         NativeSession{std::string(kSession), ConsumerHost::ClaudeCode}},
        {"claude desktop entrypoint", std::nullopt, {}, claude_code_body("x", "ok", "local-agent"),
         NativeSession{std::string(kSession), ConsumerHost::ClaudeDesktop}},
        {"opencode canonical", HostKind::OpenCode, headers({{"x-opencode-session", kSession}}), opencode_body("s", "u"),
         NativeSession{std::string(kSession), ConsumerHost::OpenCode}},
        {"opencode other text", HostKind::OpenCodeCli, headers({{"x-opencode-session", upper}}), opencode_body("s", "u"),
         NativeSession{v5(upper), ConsumerHost::OpenCode}},
        {"opencode no header", HostKind::OpenCode, {}, opencode_body("s", "u"), std::nullopt},
        {"codex turn metadata", HostKind::Codex, {}, codex_body(thread), NativeSession{"th-1", ConsumerHost::Codex}},
        {"codex bad turn metadata, no fallback", HostKind::Codex, headers({{"session-id", "h"}}),
         codex_body(R"("x-codex-turn-metadata":"{not json","thread_id":"th-2")"), std::nullopt},
        {"codex thread id", HostKind::CodexCli, {}, codex_body(R"("thread_id":"th-2")"),
         NativeSession{"th-2", ConsumerHost::Codex}},
        {"codex headers differ", HostKind::Codex, headers({{"session-id", "a"}, {"session_id", "b"}}), codex_body(""),
         std::nullopt},
        {"codex headers agree", HostKind::Codex, headers({{"session-id", "a"}, {"session_id", "a"}}), codex_body(""),
         NativeSession{"a", ConsumerHost::Codex}},
        {"codex underscore header", HostKind::Codex, headers({{"session_id", "b"}}), codex_body(""),
         NativeSession{"b", ConsumerHost::Codex}},
        {"codex by body", std::nullopt, {}, codex_body(thread), NativeSession{"th-1", ConsumerHost::Codex}},
        {"hermes", HostKind::Hermes, {}, R"({"session_id":"h-42","messages":[]})",
         NativeSession{"h-42", ConsumerHost::Hermes}},
        {"hermes by user agent", std::nullopt, headers({{"user-agent", "hermes-agent/1.2 (linux)"}}),
         R"({"session_id":"h-43"})", NativeSession{"h-43", ConsumerHost::Hermes}},
        {"unknown user agent", std::nullopt, headers({{"user-agent", "curl/8.0"}}), R"({"session_id":"h"})",
         std::nullopt},
        {"id with a control character", HostKind::Hermes, {}, R"({"session_id":"a\u0001b"})", std::nullopt},
        {"id with a C1 control", HostKind::Hermes, {}, R"({"session_id":"a\u0085b"})", std::nullopt},
        {"empty id", HostKind::Hermes, {}, R"({"session_id":""})", std::nullopt},
        {"512-byte id", HostKind::Hermes, {}, fmt::format(R"({{"session_id":"{}"}})", std::string(512, 'z')),
         NativeSession{std::string(512, 'z'), ConsumerHost::Hermes}},
        {"513-byte id", HostKind::Hermes, {}, fmt::format(R"({{"session_id":"{}"}})", std::string(513, 'z')),
         std::nullopt},
        {"not an object", HostKind::Hermes, {}, R"(["session_id"])", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const auto got = native_session(c.caller, c.headers, RequestBody(c.body));
        EXPECT_EQ(got.has_value(), c.expected.has_value());
        // Both must hold a value before they are read; if just one does, the check above has
        // already failed the row.
        if (got && c.expected) {
            EXPECT_EQ(got->id, c.expected->id);
            EXPECT_EQ(got->host, c.expected->host);
        }
    }
}

TEST(PendingSessions, FullSetRefusesNewSessions) {
    PendingSessions pending;
    for (int i = 0; i < 1024; ++i)
        ASSERT_TRUE(pending.insert({fmt::format("s{}", i), models::ConsumerHost::Hermes}));
    // A session already in the set needs no new slot, so it succeeds even when the set is full.
    EXPECT_TRUE(pending.insert({"s7", models::ConsumerHost::Hermes})) << "already pending";
    const auto refused = record_native_session(pending, models::HostKind::Hermes, {}, RequestBody(R"({"session_id":"new"})"));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "feedback outbox is full; installation remains unacknowledged");
    // A body without a session id leaves nothing to record, which is success and not a refusal,
    // even with a full set.
    EXPECT_TRUE(record_native_session(pending, models::HostKind::Hermes, {}, RequestBody("{}")));
    // The count shows that neither the repeated s7 nor the refused session was added; draining
    // also empties the set.
    EXPECT_EQ(pending.drain().size(), 1024u);
    EXPECT_EQ(pending.size(), 0u);
}

// Sessions queued while the outbox is locked elsewhere are recorded by one task at a time, in
// the order they came, so hook calls cannot fill the blocking pool with waiting threads.
TEST(HookSessionQueue, OneTaskRecordsEverySessionInTurn) {
    boost::asio::thread_pool pool{4};
    auto queue = std::make_shared<HookSessionQueue>();
    std::mutex mutex;
    std::condition_variable changed;
    bool outbox_locked = true;
    // These counters and the list are guarded by the mutex while the pool runs.
    int running = 0;
    int most_running = 0;
    std::vector<std::string> recorded;
    auto record = [&](const HookSessionQueue::Item& item) {
        std::unique_lock lock(mutex);
        // Counted on entry, before the wait below gives up the mutex. A second recording at the
        // same time could therefore get in here and raise the maximum to 2.
        most_running = std::max(most_running, ++running);
        changed.wait(lock, [&] { return !outbox_locked; });
        recorded.push_back(item.gateway + " " + item.session.id);
        --running;
        // The test thread waits on the same condition variable for the sixth entry, so each
        // recording has to wake it.
        changed.notify_all();
    };
    // All six are pushed while the outbox is locked, so no recording can finish before the last
    // one is queued.
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(queue->push(pool.get_executor(), {"https://gw", {fmt::format("s{}", i), models::ConsumerHost::Codex}},
                                record));

    // The pool still has room for other work while the recording waits.
    std::promise<void> other_work;
    boost::asio::post(pool, [&] { other_work.set_value(); });
    // With one task per session, four of them would hold all four threads and this wait would
    // never end, so such a regression shows as a hang and not as a failed check.
    other_work.get_future().wait();

    {
        const std::lock_guard lock(mutex);
        outbox_locked = false;
    }
    changed.notify_all();
    {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return recorded.size() == 6; });
    }
    // After the join no pool thread is left, so the results can be read without the mutex and the
    // record callback no longer uses these locals.
    pool.join();
    EXPECT_EQ(most_running, 1);
    EXPECT_EQ(recorded, (std::vector<std::string>{"https://gw s0", "https://gw s1", "https://gw s2", "https://gw s3",
                                                  "https://gw s4", "https://gw s5"}));
}

TEST(HookSessionQueue, AFullQueueRefusesNewSessions) {
    boost::asio::thread_pool pool{1};
    std::promise<void> release;
    auto released = release.get_future().share();
    // The first item holds the only thread, so the rest wait in the queue.
    boost::asio::post(pool, [released] { released.wait(); });
    auto queue = std::make_shared<HookSessionQueue>();
    std::atomic<int> recorded = 0;
    auto record = [&](const HookSessionQueue::Item&) { ++recorded; };
    // With the only thread held, nothing is taken out, so these pushes fill the queue to exactly
    // kCapacity and the next one must be refused.
    for (std::size_t i = 0; i < PendingSessions::kCapacity; ++i)
        ASSERT_TRUE(queue->push(pool.get_executor(), {"g", {fmt::format("s{}", i), models::ConsumerHost::Hermes}}, record));
    const auto refused = queue->push(pool.get_executor(), {"g", {"one-too-many", models::ConsumerHost::Hermes}}, record);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "feedback outbox is full; installation remains unacknowledged");
    // Must come before the join, which would otherwise wait forever for the blocked first item.
    release.set_value();
    pool.join();
    // Every accepted session is recorded once the thread is free, and the refused one is not.
    EXPECT_EQ(recorded.load(), static_cast<int>(PendingSessions::kCapacity));
}

TEST(TagRequest, OpenCodeChatWithCanonicalSession) {
    const auto session = headers({{"x-opencode-session", kSession}});
    // The space after the first comma tells the outcomes apart: a tagged body is written out
    // compact and loses it, an untouched body keeps it.
    const std::string plain = R"({"model":"m", "messages":[{"role":"user","content":"hi"}]})";
    const auto tagged = tag_request("/v1/chat/completions", session, RequestBody(plain));
    EXPECT_EQ(tagged.bytes(),
              fmt::format(R"({{"model":"m","messages":[{{"role":"user","content":"hi"}}],"metadata":{{"user_id":"{{\"session_id\":\"{}\"}}"}}}})",
                          kSession));
    // An existing metadata object keeps its members and its place; user_id is added after them.
    const auto into_existing = tag_request("/proxy/v1/chat/completions", session,
                                           RequestBody(R"({"metadata":{"trace":1},"model":"m"})"));
    EXPECT_EQ(into_existing.bytes(),
              fmt::format(R"({{"metadata":{{"trace":1,"user_id":"{{\"session_id\":\"{}\"}}"}},"model":"m"}})", kSession));

    // Tagging needs the chat path, a JSON object, and metadata that is either absent or an object
    // without user_id. A null metadata counts as present, so it blocks the tag.
    const std::pair<std::string, std::string> unchanged[] = {
        {"/v1/chat/completions", R"({"metadata":{"user_id":"kept"}})"},
        {"/v1/chat/completions", R"({"metadata":"text"})"},
        {"/v1/chat/completions", R"({"metadata":null})"},
        {"/v1/chat/completions", "not json"},
        {"/v1/chat/completions", "[1]"},
        {"/v1/messages", plain},
    };
    for (const auto& [path, body] : unchanged)
        EXPECT_EQ(tag_request(path, session, RequestBody(body)).bytes(), body) << path << " " << body;
    // An upper-case id is not canonical and is not tagged, although native_session still derives
    // an id from such a header.
    EXPECT_EQ(tag_request("/v1/chat/completions", headers({{"x-opencode-session", "3F2B8C1E-9A4D-4E6F-8B7A-1C2D3E4F5A6B"}}),
                          RequestBody(plain))
                  .bytes(),
              plain);
    EXPECT_EQ(tag_request("/v1/chat/completions", {}, RequestBody(plain)).bytes(), plain);
}

TEST(JsonRpcMethod, MethodStringOnly) {
    EXPECT_EQ(jsonrpc_method(RequestBody(R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{}})")),
              "tools/call");
    // An array gives no method, so a JSON-RPC batch is treated like a body that cannot be parsed.
    for (const auto text : {"", "nope", R"({"method":5})", R"({"id":1})", "[]"})
        EXPECT_FALSE(jsonrpc_method(RequestBody(text))) << text;
}

}  // namespace
}  // namespace ostrel::proxy
