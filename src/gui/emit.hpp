// The native-to-page half of the IPC bus: reply and event scripts run in the page, the native
// bus state (the current page's mount, the fingerprint of the last delivered state), the page
// events of the channel table and the state publication. Everything here runs on the event-loop
// thread; scripts are handed to the webview without waiting for their evaluation.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "feedback/activity_log.hpp"
#include "gui/ipc_runtime.hpp"
#include "gui/payload.hpp"
#include "gui/state.hpp"
#include "json/strict.hpp"

namespace ostrel::gui::emit {

using ipc_runtime::OstrelError;

// Hands one script to the webview for evaluation in its main frame; the webview's refusal text
// on failure.
using ScriptSink = std::function<std::expected<void, std::string>(const std::string& script)>;

struct ReplyTarget {
    std::uint64_t mount = 0;
    std::uint64_t id = 0;
    friend bool operator==(const ReplyTarget&, const ReplyTarget&) = default;
};

// {ok: true, value} or {ok: false, error}.
json::Value reply_payload(const std::expected<json::Value, OstrelError>& result);

// The bus state of one GUI run.
class Bus {
public:
    explicit Bus(const feedback::ActivityLog& activity) : activity_(activity) {}

    // The webview, once it is open; none while no window exists.
    void set_webview(ScriptSink sink) { webview_ = std::move(sink); }
    void clear_webview() { webview_ = nullptr; }

    // A mount other than the recorded one is recorded and forgets the last published state.
    void note_mount(std::uint64_t mount);
    std::optional<std::uint64_t> current_mount() const { return current_mount_; }
    const std::optional<json::Value>& last_published() const { return last_published_; }
    const feedback::ActivityLog& activity() const { return activity_; }

    // False without a webview; a refusal records "webview delivery failed: {error}".
    bool eval_script(const std::string& script) const;

    // Drops the reply (DEBUG "reply dropped: webview mount replaced" {mount, id}) when another
    // page's mount is recorded; otherwise runs its script.
    void send_reply(std::uint64_t mount, std::uint64_t id, const json::Value& payload) const;

    // step 7 of the publication: nothing when the fingerprint equals the last delivered one;
    // the fingerprint is recorded only when the webview took the script.
    void publish_state(const payload::StatePayload& state);

private:
    const feedback::ActivityLog& activity_;
    ScriptSink webview_;
    std::optional<std::uint64_t> current_mount_;
    std::optional<json::Value> last_published_;
};

// "window.__ostrel && window.__ostrel.reply && window.__ostrel.reply({mount}, {id}, {payload});"
std::string reply_script(std::uint64_t mount, std::uint64_t id, const json::Value& payload);
// "window.__ostrel && window.__ostrel.emit && window.__ostrel.emit({channel as JSON}, {payload});"
std::string emit_script(std::string_view channel, const json::Value& payload);
// The fixed text of a reply that could not be serialised.
inline constexpr std::string_view kFailedReply =
    R"({"ok":false,"error":{"scope":"internal","code":"internal","message":"reply encode failed"}})";

void emit_event(const Bus& bus, std::string_view channel, const json::Value& payload);
void emit_error(const Bus& bus, const OstrelError& error);

// Completes a deferred request: every error also goes out as the event "error"; a success
// without a reply target is dropped. A value that cannot be encoded becomes the internal error
// "reply encode failed: {encoder's message}".
void finish_request_value(const Bus& bus, std::expected<json::Value, OstrelError> result,
                          std::optional<ReplyTarget> target);
template <class T>
void finish_request(const Bus& bus, std::expected<T, OstrelError> result, std::optional<ReplyTarget> target) {
    if (!result) return finish_request_value(bus, std::unexpected(std::move(result.error())), target);
    std::expected<json::Value, OstrelError> value;
    try {
        value = json::Value(*result);
    } catch (const json::Value::exception& e) {
        value = std::unexpected(OstrelError::with_context(ipc_runtime::ErrorScope::Internal, ipc_runtime::ErrorCode::Internal,
                                                          "reply encode failed", json::Error{e.what()}));
    }
    finish_request_value(bus, std::move(value), target);
}

// "gateway.changed": {state, identity, verified_identity, lastProbeAtUnix, signedIn}.
json::Value gateway_changed_payload(const state::AppState& state);
void emit_gateway_changed(const Bus& bus, const state::AppState& state);
// "mcp.changed": the MCP view of the snapshot.
void emit_mcp_changed(const Bus& bus, const state::AppState& state);
// "host.changed": the row, or null when the host kind has none.
void emit_host_changed(const Bus& bus, const std::optional<payload::HostEntryPayload>& row);

// "sync.progress" step object: {phase, item, current, total, detail} and, for phase "plugins",
// plugins {done, total}.
json::Value sync_step_payload(std::string_view phase, std::string_view item, std::uint64_t current,
                              std::uint64_t total);
// "sync.progress" phase object: {phase, summary, failed, terminal, plugins: null}.
json::Value sync_terminal_payload(std::string_view phase, const std::optional<std::string>& summary);
void emit_sync_terminal(const Bus& bus, std::string_view phase, const std::optional<std::string>& summary);

}  // namespace ostrel::gui::emit
