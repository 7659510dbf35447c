// What forwarding learns from a request body on the way: its size limit, the OpenCode
// session tag, the conversation key, the host app's native session and an MCP method. Every
// inspection is best-effort: what does not parse gives none and the request goes on.
// Inspections read only the members they need, straight from the body buffer.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "models/client.hpp"
#include "models/host.hpp"
#include "proxy/message.hpp"

namespace ostrel::proxy {

inline constexpr std::uint64_t kLargeBodyLimit = 33'554'432;
inline constexpr std::uint64_t kBodyLimit = 8'388'608;

// By exact path: 32 MiB on the four model-API paths, 8 MiB elsewhere.
std::uint64_t body_limit(std::string_view path);

// Spare bytes kept readable past the end of a body, so the JSON reader needs no copy.
inline constexpr std::size_t kBodyPadding = 64;

// A request body as read from the client.
class RequestBody {
public:
    RequestBody() { bytes_.reserve(kBodyPadding); }
    explicit RequestBody(std::string_view bytes) { append(bytes); }
    void append(std::string_view chunk);
    std::string_view bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }
    // Bytes readable from bytes().data(): at least size() + kBodyPadding.
    std::size_t readable() const { return bytes_.capacity(); }
    std::string take() && { return std::move(bytes_); }

private:
    std::string bytes_;
};

// Conversation keys by fingerprint, shared by all connections of one proxy. Holds at most
// 1024 keys before an insert; a full cache first drops every key used at or before the median.
class ContextKeyCache {
public:
    static constexpr std::size_t kCapacity = 1024;
    std::string key_for(std::uint64_t fingerprint);
    std::size_t size() const;

private:
    struct Entry {
        std::string key;
        std::uint64_t stamp;
    };
    mutable std::mutex mutex_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::atomic<std::uint64_t> uses_{0};
};

struct NativeSession {
    std::string id;
    models::ConsumerHost host;
    friend auto operator<=>(const NativeSession&, const NativeSession&) = default;
};

inline constexpr std::string_view kOutboxFull = "feedback outbox is full; installation remains unacknowledged";

// The native sessions waiting for the heartbeat to bind them (at most 1024).
class PendingSessions {
public:
    static constexpr std::size_t kCapacity = 1024;
    // A session already pending is fine; a new one beyond the capacity fails with kOutboxFull.
    std::expected<void, std::string> insert(NativeSession session);
    std::vector<NativeSession> drain();
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::set<NativeSession> sessions_;
};

// Hook sessions waiting to be recorded in the outbox. One task on the blocking pool records them
// in turn: the outbox lock may be held by another process for long, and a task per hook call
// would hold a pool thread each while it waits, starving every other blocking job.
class HookSessionQueue : public std::enable_shared_from_this<HookSessionQueue> {
public:
    struct Item {
        std::string gateway;
        NativeSession session;
    };
    using Record = std::function<void(const Item&)>;
    // Queues `item` and starts the recording task on `blocking` when none runs; beyond
    // PendingSessions::kCapacity waiting items a new one fails with kOutboxFull.
    std::expected<void, std::string> push(const boost::asio::any_io_executor& blocking, Item item, Record record);

private:
    std::mutex mutex_;
    std::deque<Item> items_;
    bool running_ = false;
};

// OpenCode chat requests with a canonical "x-opencode-session" get metadata.user_id =
// {"session_id": ...} as compact JSON text; the body is rewritten compactly, member order kept.
// Anything else, or a body that already names a user, is returned as it came.
RequestBody tag_request(std::string_view path, const http::fields& headers, RequestBody body);

// "ctx_" and 16 hex digits, from the system text and the first non-system message.
std::optional<std::string> conversation_key(const RequestBody& body, ContextKeyCache& cache);

enum class ClaudeBody : std::uint8_t {
    ClaudeDesktop = 0,
    ClaudeCodeBillingEntrypoint = 1,
    ClaudeCodeLegacyUserId = 2,
    ClaudeCodeJsonUserId = 3,
    Codex = 4,
    Unknown = 255,
};
ClaudeBody classify_claude_body(const RequestBody& body);

// The host app's own session for this request; `caller` is known only for host tokens.
std::optional<NativeSession> native_session(std::optional<models::HostKind> caller, const http::fields& headers,
                                            const RequestBody& body);
// native_session, added to the pending set; kOutboxFull when it is full.
std::expected<void, std::string> record_native_session(PendingSessions& pending, std::optional<models::HostKind> caller,
                                                       const http::fields& headers, const RequestBody& body);

// The "method" string of a JSON-RPC body.
std::optional<std::string> jsonrpc_method(const RequestBody& body);

}  // namespace ostrel::proxy
