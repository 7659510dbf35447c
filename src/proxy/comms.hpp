// The gateway event stream of the serving proxy: one server-sent-event stream kept open to the
// gateway. Comms announcements (messages for an agent session) are appended to that session's
// inbox journal, which the "comms-drain" command hands to the host app's hook; document events
// become drive signals. The task reconnects after a clean close, backs off after failures
// (doubling up to a cap) and starts over at once when the gateway in force is swapped.
//
// Log target "nimbrel_ostrel::proxy::comms". Session failures: "token: {}", "http: {}",
// "gateway rejected the comms subscription", "gateway answered {status}: {body}", "stream
// event exceeds {limit} bytes without an end".
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "identifiers/ids.hpp"
#include "json/strict.hpp"
#include "net/client.hpp"
#include "platform/environment.hpp"
#include "proxy/background.hpp"
#include "proxy/drive_signal.hpp"
#include "proxy/handle.hpp"
#include "proxy/token_cache.hpp"
#include "tasks.hpp"

namespace ostrel::proxy::comms {

inline constexpr std::string_view kEndpoint = "/v1/ostrel/stream";

// A message for an agent session; also one line of its inbox journal (camel-case keys in the
// order messageId, sessionId, from, deliveryClass, preview; sessionId left out when none).
struct CommsAnnouncement {
    identifiers::CommsMessageId message_id;
    std::optional<identifiers::HookSessionId> session_id;
    std::string from;
    std::string delivery_class;
    std::string preview;
};
std::expected<CommsAnnouncement, json::Error> json_read(const json::Value& v, json::Tag<CommsAnnouncement>);
void to_json(json::Value& out, const CommsAnnouncement& announcement);

// "<config>/inbox", where the session journals live; none when there is no config folder.
std::optional<std::filesystem::path> inbox_dir(const platform::Environment& env);

// "<inbox>/<session id kept to A-Z a-z 0-9 _ ->.jsonl"; none when nothing of the id is kept or
// there is no config folder.
std::optional<std::filesystem::path> inbox_journal(std::string_view session_id, const platform::Environment& env);

// Creates the journal's folder (owner-only), opens the journal for appending (owner-only when
// new) and writes the whole line. Errors: "no config directory for the comms inbox", "create
// {folder}: {}", "open {path}: {}", "append {path}: {}".
std::expected<void, std::string> append_inbox(const std::filesystem::path& journal, std::string_view line);

// One "data: " payload: an envelope {"name", "value"}. Announcements go to the inbox
// journal, document events to `drive` (nowhere when none); unknown or malformed envelopes
// are ignored silently.
void handle_frame(std::string_view payload, const std::optional<drive_signal::Sender>& drive,
                  const platform::Environment& env);

struct Deps {
    std::shared_ptr<handle::RuntimeConfigCell> runtime;
    std::shared_ptr<TokenCache> tokens;
    net::HttpClient stream;  // the proxy's "stream" client
    std::optional<drive_signal::Sender> drive;
    platform::Environment env;  // where the config folder is
    background::Timings timings;
};

// The reconnecting task; runs until the runtime stops.
tasks::Job run(Deps deps);

}  // namespace ostrel::proxy::comms
