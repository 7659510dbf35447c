/*
 * Turns native values into JSON text, wraps that text in a one-line script and hands the script to
 * the webview. Events go straight through Bus::eval_script, while replies first pass send_reply,
 * which compares the request's mount with the recorded one. State pushes take a third path:
 * publish_state compares a fingerprint with the last delivered one before it sends. Both checks
 * depend on note_mount, so a new page's mount has to be noted before its first state push, or an
 * unchanged snapshot would be withheld from it.
 */
#include "gui/emit.hpp"

#include "gui/emit/fingerprint.hpp"
#include "gui/handlers/update.hpp"
#include "obs/event.hpp"

namespace ostrel::gui::emit {

namespace {

constexpr std::string_view kEmitTarget = "nimbrel_ostrel::gui::emit";

// The payload's JSON text, invalid UTF-8 replaced; `fallback` when it cannot be written.
std::string emit_json_text(const json::Value& value, std::string_view fallback) {
    std::string out;
    out.reserve(128);
    try {
        out = payload::text(value);
    } catch (const json::Value::exception&) {
        // The fallback goes into the script as it stands, so it must itself be a valid JavaScript
        // expression, as null and the quoted "unknown" are.
        out = fallback;
    }
    return out;
}

}  // namespace

json::Value reply_payload(const std::expected<json::Value, OstrelError>& result) {
    json::Value out = json::Value::object();
    out["ok"] = result.has_value();
    if (result) out["value"] = *result;
    else out["error"] = result.error();
    return out;
}

std::string reply_script(std::uint64_t mount, std::uint64_t id, const json::Value& payload) {
    // The && chain makes the script do nothing in a page where window.__ostrel or its reply
    // function is not defined, instead of raising an error there.
    return fmt::format("window.__ostrel && window.__ostrel.reply && window.__ostrel.reply({}, {}, {});", mount, id,
                       emit_json_text(payload, kFailedReply));
}

std::string emit_script(std::string_view channel, const json::Value& payload) {
    return fmt::format("window.__ostrel && window.__ostrel.emit && window.__ostrel.emit({}, {});",
                       emit_json_text(json::Value(std::string(channel)), "\"unknown\""),
                       emit_json_text(payload, "null"));
}

void Bus::note_mount(std::uint64_t mount) {
    if (current_mount_ == mount) return;
    current_mount_ = mount;
    last_published_.reset();
}

bool Bus::eval_script(const std::string& script) const {
    if (!webview_) return false;
    if (auto handed = webview_(script); !handed) {
        activity_.error("webview delivery failed: " + handed.error());
        return false;
    }
    return true;
}

void Bus::send_reply(std::uint64_t mount, std::uint64_t id, const json::Value& payload) const {
    // With mount 2 recorded, a reply for mount 1 is dropped, since its request came from another
    // page; with no mount recorded the reply goes on to the webview.
    if (current_mount_ && *current_mount_ != mount) {
        LOG_DEBUG(kEmitTarget, "reply dropped: webview mount replaced", {"mount", mount}, {"id", id});
        return;
    }
    eval_script(reply_script(mount, id, payload));
}

void Bus::publish_state(const payload::StatePayload& state) {
    json::Value value;
    try {
        value = state;
    } catch (const json::Value::exception& e) {
        activity_.error(std::string("serialize state: ") + e.what());
        return;
    }
    auto fingerprint = state_fingerprint(state);
    if (!fingerprint) {
        activity_.error("compare state: " + fingerprint.error().text());
        return;
    }
    if (last_published_ && *last_published_ == *fingerprint) return;
    // The full value is sent, so the page also gets the current times and latencies that the
    // fingerprint leaves out. After a refused delivery the old fingerprint stays, and the next
    // call tries again even if the state has not changed.
    if (eval_script(emit_script("state.changed", value))) last_published_ = std::move(*fingerprint);
}

void emit_event(const Bus& bus, std::string_view channel, const json::Value& payload) {
    bus.eval_script(emit_script(channel, payload));
}

void emit_error(const Bus& bus, const OstrelError& error) { emit_event(bus, "error", json::Value(error)); }

void finish_request_value(const Bus& bus, std::expected<json::Value, OstrelError> result,
                          std::optional<ReplyTarget> target) {
    // With a target, a failure reaches the page twice, first as the event and then as the reply;
    // only the reply is subject to the mount check.
    if (!result) emit_error(bus, result.error());
    if (!target) return;
    bus.send_reply(target->mount, target->id, reply_payload(result));
}

json::Value gateway_changed_payload(const state::AppState& state) {
    const auto identity = state::verified_identity_view(state);
    const json::Value id = identity ? json::Value(*identity) : json::Value(nullptr);
    json::Value out = json::Value::object();
    out["state"] = payload::word(payload::gateway_status_payload(state.gateway_status).verdict.code);
    out["identity"] = id;
    out["verified_identity"] = id;
    out["lastProbeAtUnix"] = state.last_probe_at_unix ? json::Value(*state.last_probe_at_unix) : json::Value(nullptr);
    out["signedIn"] = payload::signed_in(identity.has_value(), state.gateway_status);
    return out;
}

void emit_gateway_changed(const Bus& bus, const state::AppState& state) {
    emit_event(bus, "gateway.changed", gateway_changed_payload(state));
}

void emit_mcp_changed(const Bus& bus, const state::AppState& state) {
    emit_event(bus, "mcp.changed", json::Value(state::mcp_view(state)));
}

void emit_host_changed(const Bus& bus, const std::optional<payload::HostEntryPayload>& row) {
    emit_event(bus, "host.changed", row ? json::Value(*row) : json::Value(nullptr));
}

json::Value sync_step_payload(std::string_view phase, std::string_view item, std::uint64_t current,
                              std::uint64_t total) {
    json::Value out = json::Value::object();
    out["phase"] = phase;
    out["item"] = item;
    out["current"] = current;
    out["total"] = total;
    out["detail"] = handlers::update::progress_label(item, current, total);
    // At 3 of 8 plugins this adds {done: 3, total: 8}; in other phases the key is absent, whereas
    // sync_terminal_payload sets it to null.
    if (phase == "plugins") out["plugins"] = json::Value{{"done", current}, {"total", total}};
    return out;
}

json::Value sync_terminal_payload(std::string_view phase, const std::optional<std::string>& summary) {
    json::Value out = json::Value::object();
    out["phase"] = phase;
    out["summary"] = summary ? json::Value(*summary) : json::Value(nullptr);
    out["failed"] = phase == "failed";
    // A "cancelled" run is terminal but not failed; a phase outside these three gives false for
    // both flags.
    out["terminal"] = phase == "completed" || phase == "cancelled" || phase == "failed";
    out["plugins"] = nullptr;
    return out;
}

void emit_sync_terminal(const Bus& bus, std::string_view phase, const std::optional<std::string>& summary) {
    emit_event(bus, "sync.progress", sync_terminal_payload(phase, summary));
}

}  // namespace ostrel::gui::emit
