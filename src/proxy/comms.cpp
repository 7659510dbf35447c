/*
 * Holds a streaming request open to the gateway, cuts the body into events and hands each data
 * line to handle_frame. From there an announcement goes through journal and append_inbox to a
 * file, while a document event is sent to the drive channel when there is one. run is the outer
 * loop: it starts one session at a time, races it against a configuration change and picks the
 * wait before the next from how the session ended. Errors travel up as text and are logged in run
 * or handle_frame, so one bad frame is skipped without ending the stream.
 */
#include "proxy/comms.hpp"

#include <fcntl.h>

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "gateway/errors.hpp"
#include "identifiers/text.hpp"
#include "io/error.hpp"
#include "obs/event.hpp"
#include "obs/fd_write.hpp"
#include "platform/owner_only.hpp"
#include "web_url.hpp"

namespace ostrel::proxy::comms {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy::comms";
// Caps how much of a refusal's body is read for the error text, so a large answer cannot fill the
// log.
constexpr std::size_t kErrorBodyLimit = 64 * 1024;

// Both fields are optional so that a frame lacking one still decodes; handle_frame then drops it
// without a warning.
struct Envelope {
    std::optional<std::string> name;
    std::optional<json::Value> value;
};

std::expected<Envelope, json::Error> json_read(const json::Value& v, json::Tag<Envelope>) {
    const auto f = TRY(json::Fields::open(v, "StreamFrame"));
    auto name = TRY(f.optional<std::string>("name"));
    auto value = TRY(f.optional<json::Value>("value"));
    return Envelope{std::move(name), std::move(value)};
}

// Other characters are dropped, not replaced: "../s 1" becomes "s1". No slash or dot survives, so
// the file name built from the result cannot lead out of the inbox folder.
std::string kept_characters(std::string_view session_id) {
    std::string kept;
    for (const char c : session_id) {
        const bool ascii_alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (ascii_alnum || c == '_' || c == '-') kept.push_back(c);
    }
    return kept;
}

std::expected<void, std::string> journal(const CommsAnnouncement& announcement, const platform::Environment& env) {
    const auto& id = announcement.message_id.str();
    if (!announcement.session_id) return std::unexpected(fmt::format("announcement {} names no session", id));
    const auto path = inbox_journal(announcement.session_id->str(), env);
    if (!path) return std::unexpected(fmt::format("announcement {} has an unusable session id", id));
    std::string line;
    line.reserve(128);
    // Serialising can throw. Caught here, the failure becomes a warning in handle_frame; uncaught,
    // it would pass through session and end the reconnecting task.
    try {
        line = json::Value(announcement).dump();
    } catch (const json::Value::exception& e) {
        return std::unexpected(fmt::format("serialise announcement {}: {}", id, e.what()));
    }
    // The newline joins the text before the write, so that record and line end are handed over in
    // one call and the journal keeps one announcement per line.
    line.push_back('\n');
    return append_inbox(*path, line);
}

// Decodes before looking at `drive`, so a malformed document event is logged even when nobody
// listens for it.
template <class Record>
void send_document(const json::Value& value, const std::optional<drive_signal::Sender>& drive) {
    auto record = json::read<Record>(value);
    if (!record) {
        LOG_WARN(kTarget, "ostrel stream frame did not decode; it is skipped", {"error", record.error().text()});
        return;
    }
    if (!drive) return;
    drive_signal::send(*drive, drive_signal::DriveSignal{drive_signal::Boxed<Record>{
                                   std::make_shared<const Record>(std::move(*record))}});
}

// Bytes of the body as they arrive; each complete event (ended by a blank line) is cut out and
// decoded once, so a character split across chunks stays whole.
class EventBuffer {
public:
    explicit EventBuffer(std::size_t limit) : limit_(limit) {}

    // The complete events of the bytes so far, as text; an error once the unfinished event
    // exceeds the limit.
    std::expected<std::vector<std::string>, std::string> feed(std::string_view chunk) {
        // A "\n\n" may straddle the previous chunk's end.
        const std::size_t search_from = bytes_.empty() ? 0 : bytes_.size() - 1;
        bytes_.append(chunk);
        std::vector<std::string> events;
        std::size_t start = 0;
        // The first search starts one byte back, later ones at the event just begun. After "data:
        // a\n" a chunk "\ndata: b" is searched from 7, the old newline: the event "data: a" is cut
        // out and "data: b" stays for the next call.
        for (auto end = bytes_.find("\n\n", search_from); end != std::string::npos; end = bytes_.find("\n\n", start)) {
            events.push_back(identifiers::utf8_lossy(std::string_view(bytes_).substr(start, end - start)));
            start = end + 2;
        }
        bytes_.erase(0, start);
        // Measured after the complete events are removed, so a big chunk of many short events
        // passes; only the unfinished rest counts, and a rest of exactly the limit is still
        // accepted.
        if (bytes_.size() > limit_)
            return std::unexpected(fmt::format("stream event exceeds {} bytes without an end", limit_));
        return events;
    }

private:
    std::size_t limit_;
    // Between calls this holds only the start of an event whose blank line has not arrived.
    std::string bytes_;
};

// Each "data: " line is handled as a frame of its own. Lines with another prefix, such as event
// names, ids or keep-alive comments, are passed over.
void handle_event(std::string_view event, const Deps& deps) {
    while (!event.empty()) {
        const auto end = event.find('\n');
        auto line = event.substr(0, end);
        event = end == std::string_view::npos ? std::string_view() : event.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (line.starts_with("data: ")) handle_frame(line.substr(6), deps.drive, deps.env);
    }
}

using SessionResult = std::expected<void, std::string>;

// Runs one connection from token to end of body. Success means only that the gateway closed the
// stream cleanly; every other end is an error text, and run chooses between its short wait and its
// back-off by that difference. `deps` is a reference, so the caller must keep it alive until the
// session is finished, as run does with its own copy.
asio::awaitable<SessionResult> session(const Deps& deps, std::string gateway) {
    auto token = co_await deps.tokens->refresh(300);
    if (!token) co_return std::unexpected(fmt::format("token: {}", token.error().text()));
    net::Request request;
    request.url = fmt::format("{}{}", web_url::trim_trailing_slashes(gateway), kEndpoint);
    request.bearer_auth(token->token);
    auto sent = co_await deps.stream.send(std::move(request));
    if (!sent) co_return std::unexpected(fmt::format("http: {}", sent.error().text()));
    if (sent->status == 401) {
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        std::string endpoint(kEndpoint);
        co_await deps.tokens->invalidate(std::move(endpoint));
        co_return std::unexpected(std::string("gateway rejected the comms subscription"));
    }
    if (sent->status < 200 || sent->status > 299) {
        // A body that cannot be read leaves the text empty, so the status is reported all the
        // same.
        const auto body = co_await sent->body.read_prefix(kErrorBodyLimit);
        // The gateway may echo the bearer it refused.
        auto text = body ? identifiers::utf8_lossy(*body) : std::string();
        gateway::errors::redact(text, token->token);
        co_return std::unexpected(fmt::format("gateway answered {}: {}", sent->status, text));
    }
    LOG_INFO(kTarget, "comms stream open");
    EventBuffer buffer(deps.timings.max_event_bytes);
    for (;;) {
        auto chunk = co_await sent->body.next();
        if (!chunk) co_return std::unexpected(fmt::format("http: {}", chunk.error().text()));
        // A chunk result without a value marks the end of the body, which is the clean close.
        if (!*chunk) co_return SessionResult{};
        auto events = buffer.feed(**chunk);
        if (!events) co_return std::unexpected(std::move(events).error());
        // Frames are handled in order and journal writes finish before the next chunk is asked
        // for, so announcements are appended in the order they arrived.
        for (const auto& event : *events) handle_event(event, deps);
    }
}

// "1s", or "250ms" for a delay of no whole seconds.
std::string delay_text(std::chrono::steady_clock::duration delay) {
    // A delay of 60000 ms gives "60s", while 1500 ms gives "1500ms", since 1500 leaves a remainder
    // of 500.
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(delay).count();
    return ms % 1000 == 0 ? fmt::format("{}s", ms / 1000) : fmt::format("{}ms", ms);
}

asio::awaitable<void> sleep(std::chrono::steady_clock::duration delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    co_await timer.async_wait(asio::use_awaitable);
}

}  // namespace

std::expected<CommsAnnouncement, json::Error> json_read(const json::Value& v, json::Tag<CommsAnnouncement>) {
    const auto f = TRY(json::Fields::open(v, "CommsAnnouncement"));
    auto message_id = TRY(f.required<identifiers::CommsMessageId>("messageId"));
    // Optional at decoding, but journal refuses an announcement without it, since the session id
    // names the file to append to.
    auto session_id = TRY(f.optional<identifiers::HookSessionId>("sessionId"));
    auto from = TRY(f.required<std::string>("from"));
    auto delivery_class = TRY(f.required<std::string>("deliveryClass"));
    auto preview = TRY(f.required<std::string>("preview"));
    return CommsAnnouncement{std::move(message_id), std::move(session_id), std::move(from), std::move(delivery_class),
                             std::move(preview)};
}

void to_json(json::Value& out, const CommsAnnouncement& announcement) {
    out = json::Value::object();
    out["messageId"] = announcement.message_id.str();
    if (announcement.session_id) out["sessionId"] = announcement.session_id->str();
    out["from"] = announcement.from;
    out["deliveryClass"] = announcement.delivery_class;
    out["preview"] = announcement.preview;
}

std::optional<std::filesystem::path> inbox_dir(const platform::Environment& env) {
    const auto config = basedirs::config_dir(env);
    if (!config) return std::nullopt;
    return *config / "inbox";
}

std::optional<std::filesystem::path> inbox_journal(std::string_view session_id, const platform::Environment& env) {
    const auto kept = kept_characters(session_id);
    // Without this check an id such as "///" would give a journal named just ".jsonl".
    if (kept.empty()) return std::nullopt;
    const auto folder = inbox_dir(env);
    if (!folder) return std::nullopt;
    return *folder / (kept + ".jsonl");
}

std::expected<void, std::string> append_inbox(const std::filesystem::path& journal, std::string_view line) {
    const auto folder = journal.parent_path();
    if (folder.empty()) return std::unexpected(std::string("no config directory for the comms inbox"));
    if (auto created = fsutil::create_private_dir_all(folder); !created)
        return std::unexpected(fmt::format("create {}: {}", folder.string(), created.error().text()));
    // O_APPEND puts each write at the current end of the file, even when another process has it
    // open. O_NOFOLLOW makes the open fail when the journal itself is a symbolic link. The mode
    // counts only when the file is created; an existing journal keeps its own.
    const platform::Fd fd(::open(journal.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
    if (fd.get() < 0) return std::unexpected(fmt::format("open {}: {}", journal.string(), io::last_os_error().text()));
    if (!obs::write_all(fd.get(), line))
        return std::unexpected(fmt::format("append {}: {}", journal.string(), io::last_os_error().text()));
    return {};
}

void handle_frame(std::string_view payload, const std::optional<drive_signal::Sender>& drive,
                  const platform::Environment& env) {
    const auto envelope = json::read_text<Envelope>(payload);
    if (!envelope || !envelope->name || !envelope->value) return;
    const auto& name = *envelope->name;
    const auto& value = *envelope->value;
    if (name == "comms.message") {
        const auto announcement = json::read<CommsAnnouncement>(value);
        if (!announcement) {
            LOG_WARN(kTarget, "ostrel stream frame did not decode; it is skipped", {"error", announcement.error().text()});
            return;
        }
        LOG_DEBUG(kTarget, "comms announcement received", {"message_id", announcement->message_id.str()},
                  {"class", announcement->delivery_class});
        // The announcement is not tried again: the warning is its only trace, and the stream goes
        // on with the next frame.
        if (auto written = journal(*announcement, env); !written) {
            LOG_WARN(kTarget, "comms announcement dropped: it could not be written to the inbox",
                     {"message_id", announcement->message_id.str()}, {"error", written.error()});
        }
    } else if (name == "document.revision.created") {
        send_document<drive_signal::DocumentRevisionCreatedEvent>(value, drive);
    } else if (name == "document.presence") {
        send_document<drive_signal::DocumentPresenceEvent>(value, drive);
    } else if (auto notice = drive_signal::on_document_notice(name, value); notice && drive) {
        drive_signal::send(*drive, std::move(*notice));
    }
}

tasks::Job run(Deps deps) {
    using namespace asio::experimental::awaitable_operators;
    auto delay = deps.timings.first_backoff;
    for (;;) {
        // Loaded anew in each round, so a reconnect uses the gateway in force at that moment.
        const auto config = deps.runtime->load();
        const std::string gateway = config->gateway ? *config->gateway : std::string();
        auto resets = deps.tokens->subscribe_resets();
        auto one = session(deps, gateway);
        auto swapped = resets.changed();
        // Whichever finishes first ends the wait and the other is cancelled: index 0 is the
        // session, index 1 the configuration change. A session that returns an error has still
        // finished in this sense, because the operator treats only an exception as failure.
        const auto outcome = co_await (std::move(one) || std::move(swapped));
        if (outcome.index() == 1) {
            LOG_INFO(kTarget, "comms stream dropped: runtime config swapped", {"gateway", gateway});
            // No sleep on this path: the new gateway is tried at once, and failures of the old one
            // do not lengthen its first back-off.
            delay = deps.timings.first_backoff;
            continue;
        }
        const auto& result = std::get<0>(outcome);
        if (result) {
            LOG_INFO(kTarget, "comms stream closed by the gateway; reconnecting");
            delay = deps.timings.first_backoff;
            co_await sleep(deps.timings.reconnect_delay);
            continue;
        }
        LOG_WARN(kTarget, "comms stream failed", {"error", result.error()},
                 {"retry_in", delay_text(delay)});
        co_await sleep(delay);
        // Doubled after the sleep, so the logged delay is the one waited. With the default timings
        // repeated failures wait 1, 2, 4, 8, 16, 32 and then 60 seconds. Only a clean close or a
        // configuration change resets it; a stream that opened and later broke goes on from the
        // delay reached.
        delay = std::min(delay * 2, deps.timings.max_backoff);
    }
}

}  // namespace ostrel::proxy::comms
