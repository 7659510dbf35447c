/*
 * Keeps a durable queue of installation receipts in one JSON file per gateway, consumer and
 * device, together with the sessions that still have to report them. Changes go through update,
 * which takes an exclusive lock on a sibling lock file, loads the state, runs a callback on a copy
 * and writes the result if it differs. A receipt enters through enqueue_receipt, its delivery
 * outcome arrives through apply_response, and record_binding then marks it reported for a session.
 * record_session opens a session over the latest installations of its host, and complete_sessions
 * closes it once each listed publication is reported. A process-wide copy of the last outbox,
 * guarded by a mutex, saves decoding and encoding when the file has not changed.
 */
#include "feedback/outbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <mutex>
#include <tuple>

#include <fmt/format.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "fsutil/lock_file.hpp"
#include "fsutil/unique_name.hpp"
#include "gateway/url.hpp"
#include "models/client.hpp"
#include "obs/event.hpp"
#include "overloaded.hpp"

namespace ostrel::feedback {

namespace fs = std::filesystem;
using outbox::OutboxScope;
using outbox::State;

namespace {

constexpr std::string_view kOutboxTarget = "nimbrel_ostrel::feedback::outbox";

FeedbackError outbox_data_failure(std::string source) { return FeedbackError{FeedbackError::Data{std::move(source)}}; }

FeedbackError scope_mismatch() { return FeedbackError{FeedbackError::ScopeMismatch{}}; }

FeedbackError contract_failure(models::ContractError kind) { return FeedbackError{FeedbackError::Contract{kind}}; }

// The record of `state` with its "entries" left empty, to be filled by the caller.
json::Value state_frame(const State& state) {
    // The scope has to come before the entries, because encode_state searches this text for the
    // opening of the entries object and splices there. Empty optional collections are left out,
    // and json_read for State gives them back as empty.
    json::Value out = json::Value::object();
    out["scope"] = state.scope;
    out["entries"] = json::Value::object();
    if (!state.pending_installations.empty()) {
        auto& pending = out["pending_installations"] = json::Value::object();
        for (const auto& [key, installation] : state.pending_installations) pending[key] = installation;
    }
    if (!state.sessions.empty()) {
        auto& sessions = out["sessions"] = json::Value::object();
        for (const auto& [key, publications] : state.sessions) sessions[key] = publications;
    }
    if (!state.completed_sessions.empty()) out["completed_sessions"] = state.completed_sessions;
    return out;
}

// Reverses session_key, whose text is a two-element JSON array of host and session id. Other JSON,
// a wrong element count, a session id that is not a string or an unknown host all end in the same
// Data error, which quotes the key.
std::expected<std::pair<ReceiptHost, std::string>, FeedbackError> decode_session_key(const std::string& key) {
    const auto not_a_key = [&] { return outbox_data_failure(fmt::format("session key `{}` is not a [host, session id] pair", key)); };
    auto value = json::parse(key);
    if (!value || !value->is_array() || value->size() != 2 || !(*value)[1].is_string())
        return std::unexpected(not_a_key());
    const auto host = json::read<ReceiptHost>((*value)[0]);
    if (!host) return std::unexpected(not_a_key());
    return std::pair{*host, (*value)[1].get<std::string>()};
}

// A key that was never recorded counts as open too, so callers pass keys taken from
// state.sessions.
bool session_open(const State& state, const std::string& session) { return !state.completed_sessions.contains(session); }

bool session_lists(const std::vector<std::string>& publications, const std::string& publication_id) {
    return std::ranges::find(publications, publication_id) != publications.end();
}

// Decides whether an entry may be dropped to make room. A rejected receipt may go at once, while
// one that is unacknowledged, in conflict or refused for its credential stays. An acknowledged one
// may go when it has no binding still false and no open session lists its publication; an entry
// with no bindings passes the first of these two tests.
bool evictable(const State& state, const outbox::Entry& entry) {
    if (std::holds_alternative<outbox::DeliveryState::Rejected>(entry.delivery.value)) return true;
    if (!entry.delivery.acknowledged()) return false;
    if (!std::ranges::all_of(entry.session_bindings, [](const auto& binding) { return binding.second; })) return false;
    return std::ranges::none_of(state.sessions, [&](const auto& session) {
        return session_open(state, session.first) && session_lists(session.second, entry.request.publication_id);
    });
}

// The undecodable file goes aside under a name of its own, never over an earlier one, owner-only.
std::expected<fs::path, FeedbackError> move_aside(const fs::path& path) {
    // O_NOFOLLOW makes the open fail when the path is a symbolic link, so the permission change
    // cannot land on a link's target. The mode is set through the descriptor before the rename, so
    // the file is already owner-only when it appears under its new name.
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0) return std::unexpected(storage_failure(path, io::last_os_error().text()));
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                             std::chrono::system_clock::now().time_since_epoch())
                             .count();
    // For a file "ab.json" at second 1700000000 this gives "ab.json.corrupt-1700000000". A second
    // file moved aside within that same second finds the name taken and gets one with a further
    // unique part after a dash.
    const auto name = fmt::format("{}.corrupt-{}", path.filename().string(), seconds);
    const auto target = path.parent_path() / name;
    auto moved = fsutil::rename_no_replace(path, target);
    if (moved) return target;
    // Only a name collision is worth another try; other rename failures are returned as Storage
    // and the undecodable file stays where it was.
    if (moved.error().kind != io::ErrorKind::AlreadyExists) return std::unexpected(storage_failure(path, moved.error().text()));
    auto elsewhere = fsutil::create_with_unique_name(path.parent_path(), name + "-", [&](const fs::path& candidate) {
        return fsutil::rename_no_replace(path, candidate);
    });
    if (!elsewhere) return std::unexpected(storage_failure(path, elsewhere.error().text()));
    return std::move(*elsewhere);
}

// The file opened under the held lock, with its size; none when it is absent. Storage when it
// cannot be examined, OutboxFull over the size cap.
struct OpenedOutbox {
    platform::Fd fd;
    std::uint64_t size = 0;
};
std::expected<std::optional<OpenedOutbox>, FeedbackError> open_outbox_file(const fs::path& path) {
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    // A missing file is the normal first-use case and is told apart by ENOENT. Other failures,
    // including a symbolic link at this path, are Storage errors, so they are not mistaken for an
    // empty outbox.
    if (fd.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(storage_failure(path, io::last_os_error().text()));
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(storage_failure(path, io::last_os_error().text()));
    const auto size = static_cast<std::uint64_t>(st.st_size);
    // The size is checked before reading, so an oversized file costs no memory. A file of exactly
    // kMaxFileBytes is still accepted.
    if (size > outbox::kMaxFileBytes) return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
    return OpenedOutbox{std::move(fd), size};
}

std::expected<std::string, FeedbackError> read_outbox_file(const fs::path& path, const OpenedOutbox& file) {
    auto bytes = fsutil::read_from(file.fd.get());
    if (!bytes) return std::unexpected(storage_failure(path, bytes.error().text()));
    // The size from fstat was only a snapshot, so the cap is applied again to the bytes that were
    // really read.
    if (bytes->size() > outbox::kMaxFileBytes) return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
    return std::move(*bytes);
}

// Whether the open file holds exactly `expected`, compared piece by piece so that the usual
// case, a file unchanged since this process last saw it, allocates nothing.
bool outbox_holds_exactly(const OpenedOutbox& file, std::string_view expected) {
    // A different length settles the answer without reading. The size alone is not enough for a
    // match, so equal lengths still go through the byte comparison below.
    if (file.size != expected.size()) return false;
    char piece[64 * 1024];
    std::size_t offset = 0;
    for (;;) {
        // pread takes an explicit offset and leaves the descriptor's own position at the start, so
        // after a mismatch read_outbox_file can read the whole file through the same descriptor.
        const ssize_t n = ::pread(file.fd.get(), piece, sizeof piece, static_cast<off_t>(offset));
        if (n < 0 && errno == EINTR) continue;
        // End of file is a match only when all expected bytes were seen. A read error counts as no
        // match, which sends decode_outbox to the full read, where a lasting error is reported.
        if (n <= 0) return n == 0 && offset == expected.size();
        const auto count = static_cast<std::size_t>(n);
        // The count is checked before memcmp so that a file that grew after fstat cannot make the
        // comparison run past the end of expected. The subtraction cannot wrap, because offset
        // never exceeds expected.size().
        if (count > expected.size() - offset || std::memcmp(piece, expected.data() + offset, count) != 0) return false;
        offset += count;
    }
}

// Text that does not decode is Data, while a sound record of another scope is ScopeMismatch. The
// difference matters to load_outbox, which moves a file aside only for Data and so leaves another
// scope's record in place.
std::expected<State, FeedbackError> decode_outbox_bytes(std::string_view bytes, const OutboxScope& scope) {
    auto state = json::read_text<State>(bytes);
    if (!state) return std::unexpected(outbox_data_failure(state.error().text()));
    if (state->scope != scope) return std::unexpected(scope_mismatch());
    return std::move(*state);
}

// Where one entry's text, `"key":value`, lies in an encoded outbox.
struct EntrySpan {
    std::size_t offset = 0;
    std::size_t length = 0;
};

// An outbox as read: the file's bytes (empty and `on_disk` false when absent) and their state.
// `canonical` says the bytes are this build's encoding of the state; then `entry_spans` locate
// each entry's text in them, in key order.
struct DecodedOutbox {
    // Part of the cache identity: remembered bytes are compared only with a file at this same
    // path.
    fs::path path;
    std::string bytes;
    State state;
    bool on_disk = false;
    // False for an outbox that was read from disk, since its bytes may come from a writer with
    // other spacing or key order. It becomes true in update, for bytes that encode_state has just
    // produced.
    bool canonical = false;
    std::vector<EntrySpan> entry_spans;
};
using DecodedRef = std::shared_ptr<const DecodedOutbox>;

// The result of encode_state: the full text and, in key order, the place of each entry in it.
// update stores both in the next DecodedOutbox, so the following encode can copy from them.
struct EncodedOutbox {
    std::string bytes;
    std::vector<EntrySpan> entry_spans;
};

// The compact JSON of `state`, byte for byte its record's dump, assembled from entry texts: an
// entry equal to one in `known` (when canonical) takes its text from there, since an outcome
// changes one entry of up to 512 and encoding them all again costs far more than the write.
std::expected<EncodedOutbox, FeedbackError> encode_state(const State& state, const DecodedOutbox* known = nullptr) {
    static constexpr std::string_view kEntriesOpen = R"(,"entries":{)";
    // The frame is the whole record with an empty entries object. Everything up to and including
    // that object's opening brace is written first, then the entries, then the rest of the frame
    // from the closing brace on.
    const auto frame = TRY(compact_json(state_frame(state)));
    // Keys and texts inside the scope cannot hold an unescaped quote, so the first match is the key.
    const auto split = frame.find(kEntriesOpen) + kEntriesOpen.size();
    EncodedOutbox out;
    // Usually one entry changes, so the earlier text's size plus the frame is a good estimate that
    // avoids regrowing the buffer. It is only a reservation; a longer result still works.
    out.bytes.reserve(known ? known->bytes.size() + frame.size() : frame.size());
    out.bytes.append(frame, 0, split);
    out.entry_spans.reserve(state.entries.size());
    const bool reusable = known && known->canonical;
    // Both maps are sorted by key, so one forward walk pairs them up. With known keys a, c and new
    // keys a, b, c, key b moves the cursor from a to c and finds no match, so b is encoded; key c
    // then matches at index 1.
    auto before = reusable ? known->state.entries.begin() : std::map<std::string, outbox::Entry>::const_iterator{};
    std::size_t before_index = 0;
    for (const auto& [key, entry] : state.entries) {
        // No span recorded yet means this is the first entry, which takes no comma. The offset is
        // read after the comma, so a span covers only the key and value and can be copied to
        // another position in a later text.
        if (!out.entry_spans.empty()) out.bytes += ',';
        const auto offset = out.bytes.size();
        if (reusable) {
            while (before != known->state.entries.end() && before->first < key) ++before, ++before_index;
        }
        // The key alone is not enough: an entry whose attempts or delivery changed has the same
        // key but needs new text. The copied text equals what encoding would give, because known
        // is canonical.
        if (reusable && before != known->state.entries.end() && before->first == key && before->second == entry) {
            // before_index moves in step with the before iterator, and spans are stored in key
            // order, so the index picks the span of that very entry.
            const auto span = known->entry_spans[before_index];
            out.bytes.append(known->bytes, span.offset, span.length);
        } else {
            json::Value value;
            to_json(value, entry);
            // The key goes through the JSON writer as well, so it is quoted and escaped just as a
            // dump of the whole record would have it.
            out.bytes += TRY(compact_json(json::Value(key)));
            out.bytes += ':';
            out.bytes += TRY(compact_json(value));
        }
        out.entry_spans.push_back({offset, out.bytes.size() - offset});
    }
    out.bytes.append(frame, split);
    return out;
}

// The last outbox this process read or wrote. Decoding a full outbox costs far more than reading
// it, and a delivery pass applies each outcome in its own operation, so an operation that finds
// the very bytes it last saw reuses their state. The file is still read every time: other
// processes write it between our operations.
std::mutex last_outbox_mutex;
// Holds one outbox only, so work on another path replaces it. The pointee is const and shared,
// which lets a thread go on using the state it recalled after another thread has stored a newer
// one.
DecodedRef last_outbox;

// Only the pointer is copied under the mutex; comparing the bytes with the file happens after it
// is released.
DecodedRef recall_outbox() {
    const std::lock_guard guard(last_outbox_mutex);
    return last_outbox;
}

void remember_outbox(DecodedRef decoded) {
    const std::lock_guard guard(last_outbox_mutex);
    last_outbox = std::move(decoded);
}

// Gets the state of the file as it is now, from memory when the bytes match and by decoding
// otherwise. The caller holds the outbox lock, so the file is not rewritten by another update
// between the comparison and the use of the result.
std::expected<DecodedRef, FeedbackError> decode_outbox(const fs::path& path, const OutboxScope& scope) {
    const auto file = TRY(open_outbox_file(path));
    // An absent file gives a fresh state with on_disk false, and it is not remembered. That flag
    // makes update write the file even when the change left the state empty.
    if (!file) return std::make_shared<const DecodedOutbox>(DecodedOutbox{path, {}, State::fresh(scope), false, false, {}});
    if (auto known = recall_outbox(); known && known->path == path && outbox_holds_exactly(*file, known->bytes)) {
        // Matching bytes do not prove that the caller asked for the same scope, so the check that
        // decode_outbox_bytes makes is repeated for a remembered state.
        if (known->state.scope != scope) return std::unexpected(scope_mismatch());
        return known;
    }
    auto bytes = TRY(read_outbox_file(path, *file));
    auto state = TRY(decode_outbox_bytes(bytes, scope));
    auto decoded =
        std::make_shared<const DecodedOutbox>(DecodedOutbox{path, std::move(bytes), std::move(state), true, false, {}});
    remember_outbox(decoded);
    return decoded;
}

// Reads under the held lock. A file that does not decode is moved aside under the exclusive lock
// (taken first when only the shared one is held, then the file is read again) and the state
// starts empty.
std::expected<DecodedRef, FeedbackError> load_outbox(const fs::path& path, const OutboxScope& scope, int lock_fd,
                                                     bool exclusive) {
    auto decoded = decode_outbox(path, scope);
    // Only undecodable content is repaired here. Storage, ScopeMismatch and OutboxFull go back to
    // the caller with the file untouched.
    if (decoded || !std::holds_alternative<FeedbackError::Data>(decoded.error().kind)) return decoded;
    if (!exclusive) {
        if (auto locked = fsutil::lock_exclusive(lock_fd); !locked)
            return std::unexpected(storage_failure(outbox::lock_outbox_path(path), locked.error().text()));
        // While this process waited for the exclusive lock, another one may have moved the bad
        // file aside and written a good one. Without the second read that good file would be moved
        // away.
        decoded = decode_outbox(path, scope);
        if (decoded || !std::holds_alternative<FeedbackError::Data>(decoded.error().kind)) return decoded;
    }
    // When the move fails the error is returned and no empty state is handed out, so update cannot
    // write over the undecodable file.
    const auto moved_to = TRY(move_aside(path));
    LOG_WARN(kOutboxTarget, "feedback outbox was undecodable; moved aside and started empty", {"path", path},
             {"moved_to", moved_to}, {"error", std::get<FeedbackError::Data>(decoded.error().kind).source});
    return std::make_shared<const DecodedOutbox>(DecodedOutbox{path, {}, State::fresh(scope), false, false, {}});
}

}  // namespace

// Goes from a host id to its kind, then to the client kind and the receipt host. An unknown id and
// a client with no receipt host both give nullopt.
std::optional<ReceiptHost> host_family_of(std::string_view host_id) {
    const auto kind = models::host_kind::from_id(host_id);
    if (!kind) return std::nullopt;
    const auto host = models::consumer_host_for_client(models::client_kind_for_host(*kind));
    if (!host) return std::nullopt;
    return *host;
}

// Reads and decodes the file directly, without taking the outbox lock, using the remembered copy
// or moving an undecodable file aside. Such a file is returned as a Data error here.
std::expected<State, FeedbackError> read_json_if_present(const fs::path& path, const OutboxScope& scope) {
    const auto file = TRY(open_outbox_file(path));
    if (!file) return State::fresh(scope);
    const auto bytes = TRY(read_outbox_file(path, *file));
    return decode_outbox_bytes(bytes, scope);
}

namespace outbox {

OutboxScope OutboxScope::from_enrollment(const enrol::Enrollment& enrollment) {
    return OutboxScope{enrollment.gateway, enrollment.consumer_id, enrollment.device_id};
}

void to_json(json::Value& out, const OutboxScope& scope) {
    out = json::Value::object();
    out["gateway"] = scope.gateway;
    out["consumer_id"] = scope.consumer_id;
    out["device_id"] = scope.device_id;
}

std::expected<OutboxScope, json::Error> json_read(const json::Value& v, json::Tag<OutboxScope>) {
    const auto f = TRY(json::Fields::open(v, "OutboxScope"));
    const auto gateway_text = TRY(f.required<std::string>("gateway"));
    // The stored gateway passes through the same parser as other gateway URLs. A record whose
    // gateway is refused there does not decode, and load_outbox then treats the whole file as
    // undecodable.
    auto gateway = TRY(gateway::gateway_url_from_string(gateway_text));
    auto consumer_id = TRY(f.required<identifiers::UserId>("consumer_id"));
    auto device_id = TRY(f.required<identifiers::DeviceId>("device_id"));
    return OutboxScope{std::move(gateway), std::move(consumer_id), std::move(device_id)};
}

// Returns null for the other four states. The pointer refers into this object, so it must not be
// used after the delivery has been reassigned or its entry erased.
const ConsumerReceiptResponse* DeliveryState::acknowledged() const {
    const auto* acknowledged = std::get_if<Acknowledged>(&value);
    return acknowledged ? &acknowledged->response : nullptr;
}

// States without a payload become a plain string, and the two with one become an object with a
// single key. A receipt refused with 422 is stored as {"rejected":422}, an untried one as
// "unacknowledged".
void to_json(json::Value& out, const DeliveryState& state) {
    std::visit(Overloaded{
                   [&](const DeliveryState::Unacknowledged&) { out = "unacknowledged"; },
                   [&](const DeliveryState::Acknowledged& a) { out = json::Value{{"acknowledged", a.response}}; },
                   [&](const DeliveryState::Conflict&) { out = "conflict"; },
                   [&](const DeliveryState::CredentialRejected&) { out = "credential_rejected"; },
                   [&](const DeliveryState::Rejected& r) { out = json::Value{{"rejected", r.status}}; },
               },
               state.value);
}

std::expected<DeliveryState, json::Error> json_read(const json::Value& v, json::Tag<DeliveryState>) {
    static constexpr std::array<std::string_view, 5> kNames = {"unacknowledged", "acknowledged", "conflict",
                                                               "credential_rejected", "rejected"};
    // The string form is accepted only for the three states without a payload. A bare
    // "acknowledged" or "rejected" lacks its response or status and is refused.
    if (v.is_string()) {
        const auto& name = v.get_ref<const std::string&>();
        if (name == "unacknowledged") return DeliveryState{DeliveryState::Unacknowledged{}};
        if (name == "conflict") return DeliveryState{DeliveryState::Conflict{}};
        if (name == "credential_rejected") return DeliveryState{DeliveryState::CredentialRejected{}};
        return std::unexpected(json::unknown_variant(name, kNames));
    }
    // Exactly one key is required, so the first member below exists and an object naming two
    // states at once cannot be read.
    if (!v.is_object() || v.size() != 1) return std::unexpected(json::invalid_type(v, "enum DeliveryState"));
    const auto first = v.begin();
    const auto& name = first.key();
    const auto& inner = first.value();
    if (name == "acknowledged") {
        auto response = TRY(json::read<ConsumerReceiptResponse>(inner));
        return DeliveryState{DeliveryState::Acknowledged{std::move(response)}};
    }
    if (name == "rejected") {
        const auto status = TRY(json::read<std::uint16_t>(inner));
        return DeliveryState{DeliveryState::Rejected{status}};
    }
    return std::unexpected(json::unknown_variant(name, kNames));
}

void to_json(json::Value& out, const Entry& entry) {
    out = json::Value::object();
    out["request"] = entry.request;
    out["delivery"] = entry.delivery;
    out["attempts"] = entry.attempts;
    out["next_attempt"] = rfc3339::format(entry.next_attempt);
    out["session_bindings"] = json::Value::object();
    for (const auto& [session, reported] : entry.session_bindings) out["session_bindings"][session] = reported;
}

// All six fields are required, and next_attempt is parsed back from its RFC 3339 text. One bad
// entry makes the decoding of the whole State fail.
std::expected<Entry, json::Error> json_read(const json::Value& v, json::Tag<Entry>) {
    const auto f = TRY(json::Fields::open(v, "Entry"));
    auto request = TRY(f.required<ConsumerReceiptRequest>("request"));
    auto delivery = TRY(f.required<DeliveryState>("delivery"));
    const auto attempts = TRY(f.required<std::uint32_t>("attempts"));
    const auto next_attempt_text = TRY(f.required<std::string>("next_attempt"));
    const auto next_attempt = TRY(rfc3339::read_json(next_attempt_text));
    auto session_bindings = TRY(f.required<std::map<std::string, bool>>("session_bindings"));
    return Entry{std::move(request), std::move(delivery), attempts, next_attempt, std::move(session_bindings)};
}

State State::fresh(OutboxScope scope) { return State{std::move(scope), {}, {}, {}, {}}; }

// Builds the full JSON tree, entries included. encode_state has to yield the same text as a dump
// of this tree, so a change to the layout of an entry or the frame has to keep the two in
// agreement.
void to_json(json::Value& out, const State& state) {
    out = state_frame(state);
    auto& entries = out["entries"];
    for (const auto& [key, entry] : state.entries) entries[key] = entry;
}

std::expected<State, json::Error> json_read(const json::Value& v, json::Tag<State>) {
    const auto f = TRY(json::Fields::open(v, "State"));
    auto scope = TRY(f.required<OutboxScope>("scope"));
    auto entries = TRY(f.required<std::map<std::string, Entry>>("entries"));
    // These three collections default to empty because state_frame omits them when they hold
    // nothing. The scope and the entries are always written and therefore required.
    auto pending = TRY(f.or_default("pending_installations",
                                    std::map<std::string, outbox_installations::PendingInstallation>{}));
    auto sessions = TRY(f.or_default("sessions", std::map<std::string, std::vector<std::string>>{}));
    // The list is read as a vector and turned into a set, so repeated keys collapse and the order
    // in the file does not matter.
    const auto completed = TRY(f.or_default("completed_sessions", std::vector<std::string>{}));
    return State{std::move(scope), std::move(entries), std::move(pending), std::move(sessions),
                 std::set<std::string>(completed.begin(), completed.end())};
}

// The file name is the SHA-256 of gateway, consumer and device joined by colons, so each scope has
// its own file and its parts need not be valid file name characters. Changing the joined text
// would make existing outboxes unreachable under their names.
fs::path outbox_path(const fs::path& feedback_dir, const OutboxScope& scope) {
    const auto owner = fmt::format("{}:{}:{}", scope.gateway, scope.consumer_id.str(), scope.device_id.str());
    return feedback_dir / (sha256_hex(owner) + ".json");
}

// The lock is a sibling file, "ab.lock" for "ab.json". The outbox itself may be absent or moved
// aside while the lock is held, so it cannot carry the lock.
fs::path lock_outbox_path(const fs::path& path) { return fs::path(path).replace_extension("lock"); }

// Creates the folder if needed and opens the lock file, but takes no lock. The caller chooses a
// shared or an exclusive one and keeps the descriptor until its work on the outbox is done.
std::expected<platform::Fd, FeedbackError> lock_outbox(const fs::path& path) {
    if (auto made = fsutil::create_private_dir_all(path.parent_path()); !made)
        return std::unexpected(storage_failure(path.parent_path(), made.error().text()));
    const auto lock = lock_outbox_path(path);
    auto fd = fsutil::open_lock_file(lock);
    if (!fd) return std::unexpected(storage_failure(lock, fd.error().text()));
    return std::move(*fd);
}

// Hashing a JSON array keeps the borders between the parts: ["ab","c"] and ["a","bc"] are
// different texts, whereas plain joining would give "abc" for both.
std::expected<std::string, FeedbackError> hashed_key(const json::Value& parts) {
    const auto text = TRY(compact_json(parts));
    return sha256_hex(text);
}

// The generation and the file evidence are not part of the key. A new readback of the same
// publication on the same host and installation therefore finds the existing entry, and
// enqueue_receipt decides whether to replace it.
std::expected<std::string, FeedbackError> entry_key(const ConsumerReceiptRequest& request) {
    return hashed_key(json::Value::array({request.installation_id, request.resource_id, request.publication_id,
                                          models::consumer_host::text(request.host)}));
}

// Left as readable JSON and not hashed, because decode_session_key has to get the host and the
// session id back out of it.
std::expected<std::string, FeedbackError> session_key(ReceiptHost host, std::string_view session_id) {
    return compact_json(json::Value::array({models::consumer_host::text(host), session_id}));
}

// Stays at the maximum instead of wrapping to 0, which would drop the retry delay back to its
// shortest.
std::uint32_t count_attempt(std::uint32_t attempts) {
    return attempts == std::numeric_limits<std::uint32_t>::max() ? attempts : attempts + 1;
}

// Doubles with each attempt and stops growing at ten: 1 attempt gives 2 seconds, 4 give 16, and 10
// or more give 1024. The cap also keeps the shift well inside 64 bits.
std::chrono::seconds retry_delay(std::uint32_t attempts) {
    return std::chrono::seconds(std::int64_t{1} << std::min<std::uint32_t>(attempts, 10));
}

// Runs one read-change-write cycle under the exclusive lock, which spans everything from the load
// to the write so that two processes cannot lose each other's changes. The callback must not call
// update or snapshot on the same path, since the lock is already held.
std::expected<void, FeedbackError> update(const fs::path& path, const OutboxScope& scope,
                                          const std::function<std::expected<void, FeedbackError>(State&)>& change) {
    const auto lock = TRY(lock_outbox(path));
    if (auto locked = fsutil::lock_exclusive(lock.get()); !locked)
        return std::unexpected(storage_failure(lock_outbox_path(path), locked.error().text()));
    const auto before = TRY(load_outbox(path, scope, lock.get(), true));
    // The loaded state may be the shared remembered one, so the callback works on a copy. When it
    // fails, even halfway through, the copy is dropped and nothing of it reaches the file or the
    // cache.
    auto state = before->state;
    TRY(change(state));
    auto after = TRY(encode_state(state, before.get()));
    // These shortcuts apply only to a file that exists. Equal bytes mean the callback changed
    // nothing, so the write is skipped.
    if (before->on_disk) {
        if (after.bytes == before->bytes) return {};
        // Bytes read from disk may differ from this encoding in form alone. Encoding the state
        // from before the change shows whether the content differs; if it does not, the file keeps
        // its present form.
        if (!before->canonical && after.bytes == TRY(encode_state(before->state)).bytes) return {};
    }
    // Checked before writing, because open_outbox_file refuses a larger file and the outbox could
    // then no longer be loaded. The earlier file stays as it was.
    if (after.bytes.size() > kMaxFileBytes) return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
    if (auto written = fsutil::write_private_file(path, after.bytes); !written)
        return std::unexpected(storage_failure(path, written.error().text()));
    // Remembered only after the write succeeded, so the cache never holds a state that failed to
    // reach the disk. Being canonical and having spans, it lets the next update copy the text of
    // unchanged entries.
    remember_outbox(std::make_shared<const DecodedOutbox>(
        DecodedOutbox{path, std::move(after.bytes), std::move(state), true, true, std::move(after.entry_spans)}));
    return {};
}

// Returns a copy of the state that stays usable after the lock is released but may be out of date
// by then. Although it only reads, it can move an undecodable file aside through load_outbox.
std::expected<State, FeedbackError> snapshot(const fs::path& path, const OutboxScope& scope) {
    const auto lock = TRY(lock_outbox(path));
    if (auto locked = fsutil::lock_shared(lock.get()); !locked)
        return std::unexpected(storage_failure(lock_outbox_path(path), locked.error().text()));
    const auto decoded = TRY(load_outbox(path, scope, lock.get(), false));
    return decoded->state;
}

// Lists the entries in key order without filtering: acknowledged and rejected ones are included,
// and so are those whose next_attempt lies in the future.
std::expected<std::vector<std::pair<std::string, Entry>>, FeedbackError> pending_entries(const fs::path& path,
                                                                                         const OutboxScope& scope) {
    auto state = TRY(snapshot(path, scope));
    return std::vector<std::pair<std::string, Entry>>(std::make_move_iterator(state.entries.begin()),
                                                      std::make_move_iterator(state.entries.end()));
}

// Superseded installations are part of the list too, each with the key it is stored under.
std::expected<std::vector<std::pair<std::string, outbox_installations::PendingInstallation>>, FeedbackError>
pending_installations(const fs::path& path, const OutboxScope& scope) {
    auto state = TRY(snapshot(path, scope));
    return std::vector<std::pair<std::string, outbox_installations::PendingInstallation>>(
        std::make_move_iterator(state.pending_installations.begin()),
        std::make_move_iterator(state.pending_installations.end()));
}

namespace {

// The contract of a receipt, first failure first: bounds, then paths, then duplicates.
std::expected<void, FeedbackError> check_receipt(const ConsumerReceiptRequest& request) {
    // At least one file is required, while runtime_files may be empty. Generation 0 is refused,
    // and exactly kMaxFiles or kMaxRuntimeFiles items still pass.
    if (request.generation == 0 || request.files.empty() || request.files.size() > kMaxFiles ||
        request.runtime_files.size() > kMaxRuntimeFiles)
        return std::unexpected(contract_failure(models::ContractError::Bounds));
    for (const auto& file : request.files)
        if (auto ok = models::contract::check_relative_path(file.path); !ok) return std::unexpected(contract_failure(ok.error()));
    for (const auto& file : request.runtime_files)
        if (auto ok = models::contract::check_relative_path(file.path); !ok) return std::unexpected(contract_failure(ok.error()));
    // The same path may appear under two revisions, but not twice under one. The set holds views
    // into the request, which outlives it, so no text is copied.
    std::set<std::pair<std::string_view, std::string_view>> files;
    for (const auto& file : request.files)
        if (!files.emplace(file.revision_id, file.path).second)
            return std::unexpected(contract_failure(models::ContractError::IncompleteManifest));
    // Runtime files are told apart by path alone, so a repeated path is refused whatever else
    // differs.
    std::set<std::string_view> runtime_files;
    for (const auto& file : request.runtime_files)
        if (!runtime_files.emplace(file.path).second)
            return std::unexpected(contract_failure(models::ContractError::IncompleteManifest));
    return {};
}

// Puts the evidence in a fixed order so that the same files reported in another order compare
// equal in enqueue_receipt. check_receipt has already refused duplicates of these sort keys, so
// the resulting order is unambiguous.
void sort_evidence(ConsumerReceiptRequest& request) {
    std::ranges::sort(request.files, {}, [](const FileReadback& f) { return std::tie(f.revision_id, f.path); });
    std::ranges::sort(request.runtime_files, {}, &RuntimeFileReadback::path);
}

// Makes room for one more entry: the evictable entry observed earliest goes (the first in key
// order among equals).
std::expected<void, FeedbackError> evict_one(State& state) {
    auto oldest = state.entries.end();
    for (auto it = state.entries.begin(); it != state.entries.end(); ++it) {
        if (!evictable(state, it->second)) continue;
        // The strict comparison keeps the earlier key when two entries were observed at the same
        // time.
        if (oldest == state.entries.end() || it->second.request.observed_at < oldest->second.request.observed_at)
            oldest = it;
    }
    // Nothing is dropped when each entry is still needed; the new receipt is refused and the
    // stored ones stay.
    if (oldest == state.entries.end()) return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
    state.entries.erase(oldest);
    return {};
}

// A false binding for every open session of the request's host that lists its publication.
// Keys that do not decode name no host and bind nothing here.
std::map<std::string, bool> open_bindings(const State& state, const ConsumerReceiptRequest& request) {
    std::map<std::string, bool> bindings;
    for (const auto& [key, publications] : state.sessions) {
        if (!session_open(state, key) || !session_lists(publications, request.publication_id)) continue;
        auto session = decode_session_key(key);
        if (session && session->first == request.host) bindings.emplace(std::move(session->second), false);
    }
    return bindings;
}

}  // namespace

// Stores a receipt for delivery and returns the key that apply_response and record_binding expect.
// The checks and the sorting run before the lock is taken, so a receipt that breaks the contract
// does not touch the disk.
std::expected<std::string, FeedbackError> enqueue_receipt(const fs::path& path, const OutboxScope& scope,
                                                          ConsumerReceiptRequest request, rfc3339::Time now) {
    TRY(check_receipt(request));
    sort_evidence(request);
    auto key = TRY(entry_key(request));
    TRY(update(path, scope, [&](State& state) -> std::expected<void, FeedbackError> {
        if (auto found = state.entries.find(key); found != state.entries.end()) {
            auto& entry = found->second;
            // The same evidence again changes nothing, so update skips the write for an existing
            // file, and the attempts and the retry time are kept.
            if (entry.request == request) return {};
            // An acknowledged receipt is final. Different evidence under the same key is reported
            // as a mismatch and does not replace what the gateway has confirmed.
            if (entry.delivery.acknowledged())
                return std::unexpected(FeedbackError{FeedbackError::Readback{
                    {ostrel::sync::apply::evidence::ReadbackError::AcknowledgedMismatch{}}}});
            // New evidence for a receipt not yet acknowledged starts delivery afresh and is due at
            // once, also after a conflict or a rejection. The session bindings stay, because the
            // same sessions still wait for this publication.
            entry.request = request;
            entry.delivery = DeliveryState{DeliveryState::Unacknowledged{}};
            entry.attempts = 0;
            entry.next_attempt = now;
            return {};
        }
        // Only a new key needs room, so replacing an entry above never evicts one. This runs
        // before the insertion, which keeps a map that was within the limit from going over it.
        if (state.entries.size() >= kMaxEntries) TRY(evict_one(state));
        // Sessions may have listed this publication while it was only a pending installation.
        // Their false bindings are added now, so that record_binding finds them later.
        auto bindings = open_bindings(state, request);
        state.entries.emplace(key, Entry{request, DeliveryState{DeliveryState::Unacknowledged{}}, 0, now,
                                         std::move(bindings)});
        return {};
    }));
    return key;
}

std::expected<void, FeedbackError> apply_response(const fs::path& path, const OutboxScope& scope,
                                                  const std::string& key, const DeliveryOutcome& outcome,
                                                  rfc3339::Time now) {
    return update(path, scope, [&](State& state) -> std::expected<void, FeedbackError> {
        const auto found = state.entries.find(key);
        // An unknown key means the entry is no longer in this outbox, and the outcome is refused
        // instead of creating one.
        if (found == state.entries.end()) return std::unexpected(scope_mismatch());
        auto& entry = found->second;
        // A late failure from a repeated delivery must not undo an acknowledgement, so later
        // outcomes for this entry are ignored.
        if (entry.delivery.acknowledged()) return {};
        entry.attempts = count_attempt(entry.attempts);
        entry.delivery = std::visit(Overloaded{
                                        [](const ConsumerReceiptResponse& response) {
                                            return DeliveryState{DeliveryState::Acknowledged{response}};
                                        },
                                        [](const FailedDelivery& failure) {
                                            // The client errors listed here settle into states of
                                            // their own. Other statuses, such as 429 or 500, leave
                                            // the receipt unacknowledged.
                                            switch (failure.status) {
                                                case 400:
                                                case 404:
                                                case 422: return DeliveryState{DeliveryState::Rejected{failure.status}};
                                                case 401:
                                                case 403: return DeliveryState{DeliveryState::CredentialRejected{}};
                                                case 409: return DeliveryState{DeliveryState::Conflict{}};
                                                default: return DeliveryState{DeliveryState::Unacknowledged{}};
                                            }
                                        },
                                    },
                                    outcome);
        // Uses the attempt count already raised above: the first outcome takes it from 0 to 1 and
        // sets the next attempt 2 seconds from now, the second 4 seconds. The time is set for each
        // outcome, including an acknowledgement.
        entry.next_attempt = now + retry_delay(entry.attempts);
        return {};
    });
}

std::expected<void, FeedbackError> record_binding(const fs::path& path, const OutboxScope& scope,
                                                  const std::string& key, std::string_view receipt_id,
                                                  const std::string& session_id) {
    return update(path, scope, [&](State& state) -> std::expected<void, FeedbackError> {
        const auto found = state.entries.find(key);
        if (found == state.entries.end()) return std::unexpected(scope_mismatch());
        auto& entry = found->second;
        const auto* response = entry.delivery.acknowledged();
        // A session may report only the receipt the gateway confirmed for this entry, and only
        // when it is fully verified. Otherwise the state stays unchanged.
        if (!response || response->receipt_id != receipt_id || !response->fully_verified)
            return std::unexpected(scope_mismatch());
        const auto session = TRY(session_key(entry.request.host, session_id));
        // Must come before the lookup of the binding: complete_sessions erases the bindings of a
        // finished session, so a repeated report would otherwise fail with ScopeMismatch instead
        // of succeeding quietly.
        if (state.completed_sessions.contains(session)) return {};
        const auto binding = entry.session_bindings.find(session_id);
        if (binding == entry.session_bindings.end()) return std::unexpected(scope_mismatch());
        binding->second = true;
        // This binding may have been the last one open, so the session is closed in the same
        // write.
        return complete_sessions(state);
    });
}

namespace {

// The highest generation of each resource known for `host`: its entries in any delivery state
// and its pending installations that are not superseded.
std::map<std::string, std::uint64_t> latest_generations(const State& state, ReceiptHost host) {
    std::map<std::string, std::uint64_t> latest;
    const auto note = [&](const std::string& resource_id, std::uint64_t generation) {
        // A resource seen for the first time starts at 0 here, and max then takes its real
        // generation.
        auto& seen = latest[resource_id];
        seen = std::max(seen, generation);
    };
    for (const auto& [key, entry] : state.entries)
        if (entry.request.host == host) note(entry.request.resource_id, entry.request.generation);
    // The sign is checked before the cast, since -1 would turn into the largest 64-bit value and
    // hide every real generation of that resource.
    for (const auto& [key, pending] : state.pending_installations)
        if (pending.host == host && !pending.superseded && pending.publication.generation >= 0)
            note(pending.publication.resource_id, static_cast<std::uint64_t>(pending.publication.generation));
    return latest;
}

// Binds a new session to the latest installations of its host and lists their publications.
std::expected<void, FeedbackError> bind_new_session(State& state, ReceiptHost host, const std::string& session_id,
                                                    const std::string& key) {
    // Suppose a resource has an entry at generation 3 and a pending installation at generation 4.
    // The latest is 4, so only the pending publication is listed and the old entry gets no
    // binding. When the receipt for generation 4 is enqueued, open_bindings adds the binding for
    // this session.
    const auto latest = latest_generations(state, host);
    const auto is_latest = [&](const std::string& resource_id, std::uint64_t generation) {
        const auto found = latest.find(resource_id);
        return found != latest.end() && found->second == generation;
    };
    std::vector<std::string> publications;
    for (const auto& [pending_key, pending] : state.pending_installations)
        if (pending.host == host && !pending.superseded && pending.publication.generation >= 0 &&
            is_latest(pending.publication.resource_id, static_cast<std::uint64_t>(pending.publication.generation)))
            publications.push_back(pending.publication.publication_id);
    // The entries are collected first and bound only after all passed the limit, so a failure adds
    // no binding. The pointers stay valid because no entry is added to or removed from the map in
    // between.
    std::vector<Entry*> binding;
    for (auto& [entry_key_text, entry] : state.entries) {
        if (entry.request.host != host || !is_latest(entry.request.resource_id, entry.request.generation)) continue;
        publications.push_back(entry.request.publication_id);
        if (entry.session_bindings.contains(session_id)) continue;
        // Only bindings still false count towards the limit; those already reported do not block a
        // new session.
        const auto open = std::ranges::count(entry.session_bindings, false, &std::pair<const std::string, bool>::second);
        if (static_cast<std::size_t>(open) >= kMaxOpenBindings)
            return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
        binding.push_back(&entry);
    }
    for (auto* entry : binding) entry->session_bindings.emplace(session_id, false);
    // A publication can be both a pending installation and an entry, or appear in several entries.
    // Sorting brings equal ids together, which std::unique needs to remove them.
    std::ranges::sort(publications);
    publications.erase(std::unique(publications.begin(), publications.end()), publications.end());
    state.sessions[key] = std::move(publications);
    return {};
}

}  // namespace

// Registers a session once; recording a known one again succeeds and changes nothing. An empty or
// overlong session id is refused with ScopeMismatch before the disk is touched.
std::expected<void, FeedbackError> record_session(const fs::path& path, const OutboxScope& scope, ReceiptHost host,
                                                  std::string_view session_id) {
    if (session_id.empty() || session_id.size() > kMaxSessionIdBytes) return std::unexpected(scope_mismatch());
    const auto key = TRY(session_key(host, session_id));
    // A cheap first look under the shared lock, so that repeated calls for a known session avoid
    // the exclusive one. The same test is made again inside update, because another process may
    // add the session between the two locks.
    if (const auto known = TRY(snapshot(path, scope)); known.sessions.contains(key)) return {};
    const std::string id(session_id);
    return update(path, scope, [&](State& state) -> std::expected<void, FeedbackError> {
        if (state.sessions.contains(key)) return {};
        // Closes sessions that have become complete before counting, since only completed ones may
        // be removed to make room.
        TRY(complete_sessions(state));
        if (state.sessions.size() >= kMaxSessions) {
            if (state.completed_sessions.empty()) return std::unexpected(FeedbackError{FeedbackError::OutboxFull{}});
            // The completed session with the smallest key goes, which is not necessarily the
            // oldest. It is erased from sessions first, because erasing it from the set destroys
            // the key that the iterator refers to.
            const auto smallest = state.completed_sessions.begin();
            state.sessions.erase(*smallest);
            state.completed_sessions.erase(smallest);
        }
        TRY(bind_new_session(state, host, id, key));
        // A session with no publications to report is complete at once, and this call marks it so.
        return complete_sessions(state);
    });
}

// Works on the state alone and relies on its callers to hold the lock through update. Sessions
// stay in state.sessions after completion, which lets record_session recognise them and keeps the
// iteration valid. A session key that does not decode ends the pass with Data.
std::expected<void, FeedbackError> complete_sessions(State& state) {
    for (const auto& [key, publications] : state.sessions) {
        if (!session_open(state, key)) continue;
        const auto decoded = TRY(decode_session_key(key));
        const ReceiptHost host = decoded.first;
        const std::string& session_id = decoded.second;
        const auto reported = [&](const Entry& entry) {
            const auto* response = entry.delivery.acknowledged();
            const auto binding = entry.session_bindings.find(session_id);
            // All three must hold: the gateway acknowledged the receipt, it is fully verified, and
            // this session has reported it.
            return response && response->fully_verified && binding != entry.session_bindings.end() && binding->second;
        };
        // Each listed publication needs at least one entry for the host, and all its entries must
        // be reported. With p1 reported and p2 still only a pending installation, p2 has no entry,
        // any stays false and the session remains open. An empty list counts as complete.
        const bool complete = std::ranges::all_of(publications, [&](const std::string& publication_id) {
            bool any = false;
            for (const auto& [entry_key_text, entry] : state.entries) {
                if (entry.request.host != host || entry.request.publication_id != publication_id) continue;
                if (!reported(entry)) return false;
                any = true;
            }
            return any;
        });
        if (!complete) continue;
        state.completed_sessions.insert(key);
        // The bindings have served their purpose and are removed, so they no longer take space in
        // the file. Only entries of this host are touched, because another host may have a session
        // with the same id.
        for (auto& [entry_key_text, entry] : state.entries)
            if (entry.request.host == host) entry.session_bindings.erase(session_id);
    }
    return {};
}

}  // namespace outbox
}  // namespace ostrel::feedback
