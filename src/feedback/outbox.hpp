// The feedback outbox: one file per enrolment in the feedback folder holding the installation
// receipts that wait for the gateway's acknowledgement, the pending installations, and the agent
// sessions bound to receipts. The GUI, a headless proxy and command-line runs all change it, so
// every operation opens the sibling lock file itself and holds a whole-file flock for the whole
// read(-modify-write): shared to read, exclusive to change, waiting as long as it takes and
// released by closing, whatever the outcome. Threads of one process exclude each other just as
// processes do, since each operation locks its own descriptor.
//
// The file is compact JSON, keys in record order, map keys in ascending byte order, at most
// 16,777,216 bytes; an unchanged state is not rewritten; changes go through the private-file
// writer, so a failure (or a killed writer) leaves the old file. A file that does not decode is
// moved aside as "<name>.corrupt-<unix seconds>" under the exclusive lock (one WARN) and the
// operation goes on with an empty outbox: one bad record must not block the enrolment forever.
//
// Every operation reads the file under its lock; a process keeps the last outbox it read or
// wrote decoded and reuses it (and its entries' texts) only while the file holds those very bytes.
//
// All operations block; `now` is the clock's time unless a caller gives one.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "feedback/enrol.hpp"
#include "feedback/error.hpp"
#include "feedback/receipts.hpp"
#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "platform/owner_only.hpp"
#include "rfc3339.hpp"

namespace ostrel::feedback {

// The receipt host of a host id: one of the seven ids, compared exactly ("codex-cli" is
// "codex", "opencode-cli" "open-code"); none for any other text.
std::optional<ReceiptHost> host_family_of(std::string_view host_id);

namespace outbox {

inline constexpr std::size_t kMaxSessionIdBytes = 512;
inline constexpr std::size_t kMaxSessions = 1024;
inline constexpr std::size_t kMaxOpenBindings = 256;

inline constexpr std::uint64_t kMaxFileBytes = 16'777'216;
inline constexpr std::size_t kMaxEntries = 512;
inline constexpr std::size_t kMaxFiles = 4096;
inline constexpr std::size_t kMaxRuntimeFiles = 8192;

// The owner of an outbox; all three compared byte for byte. "gateway" is read through the
// gateway-URL check and kept as its origin.
struct OutboxScope {
    std::string gateway;
    identifiers::UserId consumer_id;
    identifiers::DeviceId device_id;

    static OutboxScope from_enrollment(const enrol::Enrollment& enrollment);
    friend bool operator==(const OutboxScope&, const OutboxScope&) = default;
};
void to_json(json::Value& out, const OutboxScope& scope);
std::expected<OutboxScope, json::Error> json_read(const json::Value& v, json::Tag<OutboxScope>);

// Where delivery of one receipt stands: "unacknowledged", {"acknowledged": response},
// "conflict", "credential_rejected", {"rejected": status}.
struct DeliveryState {
    struct Unacknowledged {
        friend bool operator==(const Unacknowledged&, const Unacknowledged&) = default;
    };
    struct Acknowledged {
        ConsumerReceiptResponse response;
        friend bool operator==(const Acknowledged&, const Acknowledged&) = default;
    };
    struct Conflict {
        friend bool operator==(const Conflict&, const Conflict&) = default;
    };
    struct CredentialRejected {
        friend bool operator==(const CredentialRejected&, const CredentialRejected&) = default;
    };
    struct Rejected {
        std::uint16_t status = 0;
        friend bool operator==(const Rejected&, const Rejected&) = default;
    };
    std::variant<Unacknowledged, Acknowledged, Conflict, CredentialRejected, Rejected> value;

    // The stored answer when acknowledged.
    const ConsumerReceiptResponse* acknowledged() const;
    friend bool operator==(const DeliveryState&, const DeliveryState&) = default;
};
void to_json(json::Value& out, const DeliveryState& state);
std::expected<DeliveryState, json::Error> json_read(const json::Value& v, json::Tag<DeliveryState>);

struct Entry {
    ConsumerReceiptRequest request;
    DeliveryState delivery;
    std::uint32_t attempts = 0;  // outcomes applied since the request was set; saturates
    rfc3339::Time next_attempt;
    std::map<std::string, bool> session_bindings;  // native session id → reported
    friend bool operator==(const Entry&, const Entry&) = default;
};
void to_json(json::Value& out, const Entry& entry);
std::expected<Entry, json::Error> json_read(const json::Value& v, json::Tag<Entry>);

// The whole file. The last three maps are left out when empty and read as empty when absent.
struct State {
    OutboxScope scope;
    std::map<std::string, Entry> entries;  // entry key → entry
    std::map<std::string, outbox_installations::PendingInstallation> pending_installations;
    std::map<std::string, std::vector<std::string>> sessions;  // session key → publication ids
    std::set<std::string> completed_sessions;

    static State fresh(OutboxScope scope);
    friend bool operator==(const State&, const State&) = default;
};
void to_json(json::Value& out, const State& state);
std::expected<State, json::Error> json_read(const json::Value& v, json::Tag<State>);

// `<feedback_dir>/<sha256 hex of "<gateway>:<consumer_id>:<device_id>">.json`.
std::filesystem::path outbox_path(const std::filesystem::path& feedback_dir, const OutboxScope& scope);

// `<name>.lock` beside the outbox file `<name>.json`.
std::filesystem::path lock_outbox_path(const std::filesystem::path& path);

// Creates the outbox's folder private and opens (creating) its lock file, `<name>.lock`, which
// holds no data and is never deleted. No lock is taken yet. Storage on failure.
std::expected<platform::Fd, FeedbackError> lock_outbox(const std::filesystem::path& path);

// SHA-256 hex of the compact JSON text of `parts`; Data when a text in it is not UTF-8.
std::expected<std::string, FeedbackError> hashed_key(const json::Value& parts);

// SHA-256 hex of the compact JSON array [installation_id, resource_id, publication_id, host].
// Data when a text is not UTF-8.
std::expected<std::string, FeedbackError> entry_key(const ConsumerReceiptRequest& request);
// The compact JSON array [host, session id]. Data when the id is not UTF-8.
std::expected<std::string, FeedbackError> session_key(ReceiptHost host, std::string_view session_id);

// attempts + 1, staying at the maximum.
std::uint32_t count_attempt(std::uint32_t attempts);
// The wait before the next attempt after `attempts` of them: 2^min(attempts, 10) seconds.
std::chrono::seconds retry_delay(std::uint32_t attempts);

// What one delivery attempt came to: the gateway's acknowledgement, or a failure with its HTTP
// status (0 when it had none).
struct FailedDelivery {
    std::uint16_t status = 0;
};
using DeliveryOutcome = std::variant<ConsumerReceiptResponse, FailedDelivery>;

// Every entry with its key, in ascending key order; shared lock, nothing written.
std::expected<std::vector<std::pair<std::string, Entry>>, FeedbackError> pending_entries(
    const std::filesystem::path& path, const OutboxScope& scope);

// Every pending installation with its key, in ascending key order; shared lock, nothing written.
std::expected<std::vector<std::pair<std::string, outbox_installations::PendingInstallation>>, FeedbackError>
pending_installations(const std::filesystem::path& path, const OutboxScope& scope);

// Queues a receipt after its contract check (Contract: "Input exceeds contract bounds", the
// path check's kind, "Verification manifest is incomplete or inconsistent"); its lists are
// sorted first. An equal request returns its key and writes nothing; a changed one replaces
// the entry as unacknowledged (bindings kept) unless the gateway acknowledged the old one
// (Readback "receipt differs from evidence the gateway already acknowledged"). A new key in a
// full outbox evicts the oldest evictable entry, else OutboxFull; a new entry gets a false
// binding for every open session of its host that lists its publication.
std::expected<std::string, FeedbackError> enqueue_receipt(const std::filesystem::path& path, const OutboxScope& scope,
                                                          ConsumerReceiptRequest request,
                                                          rfc3339::Time now = std::chrono::system_clock::now());

// Records a delivery outcome: 400/404/422 rejected, 401/403 credential rejected, 409 conflict,
// anything else unacknowledged; next attempt after 2^min(attempts, 10) seconds. An absent key
// is ScopeMismatch; an acknowledged entry stays as it is.
std::expected<void, FeedbackError> apply_response(const std::filesystem::path& path, const OutboxScope& scope,
                                                  const std::string& key, const DeliveryOutcome& outcome,
                                                  rfc3339::Time now = std::chrono::system_clock::now());

// Marks the binding of `session_id` reported on a fully verified, acknowledged entry with this
// receipt id, then completes the sessions it finishes. ScopeMismatch when any of that does not
// hold or the entry has no such binding; nothing changes for a completed session.
std::expected<void, FeedbackError> record_binding(const std::filesystem::path& path, const OutboxScope& scope,
                                                  const std::string& key, std::string_view receipt_id,
                                                  const std::string& session_id);

// Completes every open session whose publications all have fully verified, acknowledged entries
// of its host that bind it as reported: its key joins "completed_sessions" (it stays in
// "sessions") and its bindings go. A session with no publications completes at once. Data when
// a session key does not decode.
std::expected<void, FeedbackError> complete_sessions(State& state);

// Ties a host's native session to the latest generation of each of its installations: the
// session lists their publication ids and each such entry gains a false binding for it. An id
// outside 1 to 512 bytes is ScopeMismatch before anything is read. A known session returns
// under the shared lock without writing. Room for a new key evicts the smallest completed one
// past 1,023 keys, else OutboxFull; an entry holding 256 unreported bindings, none of them
// this session's, refuses it with OutboxFull. Nothing is written on failure.
std::expected<void, FeedbackError> record_session(const std::filesystem::path& path, const OutboxScope& scope,
                                                  ReceiptHost host, std::string_view session_id);

// Runs `change` on the state under the exclusive lock and writes back what it leaves; a failed
// change writes nothing. For the operations on the outbox.
std::expected<void, FeedbackError> update(const std::filesystem::path& path, const OutboxScope& scope,
                                          const std::function<std::expected<void, FeedbackError>(State&)>& change);

// The state under the shared lock.
std::expected<State, FeedbackError> snapshot(const std::filesystem::path& path, const OutboxScope& scope);

}  // namespace outbox

// The outbox at `path` as it is on disk, for a caller holding its lock: a fresh state of
// `scope` when the file is absent; Storage when it cannot be examined or read; OutboxFull over
// the size cap; Data when it does not decode; ScopeMismatch when it belongs to another scope.
std::expected<outbox::State, FeedbackError> read_json_if_present(const std::filesystem::path& path,
                                                                 const outbox::OutboxScope& scope);

}  // namespace ostrel::feedback
