/*
 * Takes the text of one message from the page, turns it into a request, hands that to the
 * dispatcher and sends the answer back through the bus. Parsing has two levels: the full request,
 * and a lenient envelope used only when the first fails, to find out whom to tell. Errors travel
 * as OstrelError, whose scope and code are written as fixed words in the reply.
 */
#include "gui/ipc_runtime.hpp"

#include <array>

#include "gui/emit.hpp"
#include "models/enum_text.hpp"
#include "obs/event.hpp"

namespace ostrel::gui::ipc_runtime {

namespace {

constexpr std::string_view kIpcTarget = "nimbrel_ostrel::gui::ipc_runtime";

// These words go out in the error JSON, so respelling one changes what the page receives.
constexpr std::array<std::string_view, 6> kErrorScopeWords = {"gateway", "identity", "marketplace",
                                                               "host",    "proxy",    "internal"};
constexpr std::array<std::string_view, 10> kErrorCodeWords = {
    "unreachable", "unauthorized", "invalid_args",       "invalid_format", "not_found",
    "conflict",    "timeout",      "elevation_required", "partial",        "internal"};

}  // namespace

std::string_view word(ErrorScope scope) { return models::detail::enum_text(scope, kErrorScopeWords); }
std::string_view word(ErrorCode code) { return models::detail::enum_text(code, kErrorCodeWords); }

// TRY returns the reader's error at the first field that is missing or of the wrong type. Only
// args may be absent, and it then becomes a JSON null, so handlers always receive a value.
std::expected<IpcRequest, json::Error> parse_request(std::string_view text) {
    const auto value = TRY(json::parse(text));
    const auto fields = TRY(json::Fields::open(value, "IpcRequest"));
    const auto id = TRY(fields.required<std::uint64_t>("id"));
    const auto mount = TRY(fields.required<std::uint64_t>("mount"));
    auto cmd = TRY(fields.required<std::string>("cmd"));
    const json::Value* args = fields.find("args");
    return IpcRequest{id, mount, std::move(cmd), args ? *args : json::Value(nullptr)};
}

// Both fields are optional here. For {"id": 7} parse_request fails for want of a mount, yet this
// still recovers id 7, so the error can be answered.
std::expected<RequestEnvelope, json::Error> parse_envelope(std::string_view text) {
    const auto value = TRY(json::parse(text));
    const auto fields = TRY(json::Fields::open(value, "RequestEnvelope"));
    const auto id = TRY(fields.optional<std::uint64_t>("id"));
    const auto mount = TRY(fields.optional<std::uint64_t>("mount"));
    return RequestEnvelope{id, mount};
}

OstrelError OstrelError::of(ErrorScope scope, ErrorCode code, std::string message) {
    return OstrelError{std::move(message), std::nullopt, scope, code};
}
OstrelError OstrelError::invalid_args(std::string message) {
    return of(ErrorScope::Internal, ErrorCode::InvalidArgs, std::move(message));
}
OstrelError OstrelError::internal(std::string message) {
    return of(ErrorScope::Internal, ErrorCode::Internal, std::move(message));
}
OstrelError OstrelError::not_found(std::string message) {
    return of(ErrorScope::Internal, ErrorCode::NotFound, std::move(message));
}

void to_json(json::Value& out, const OstrelError& error) {
    out = json::Value::object();
    out["scope"] = word(error.scope);
    out["code"] = word(error.code);
    out["message"] = error.message;
    // Without a detail the key is left out altogether, not written as null.
    if (error.detail) out["detail"] = *error.detail;
}

void route_inbound(emit::Bus& bus, std::string_view text, const Dispatch& dispatch) {
    auto request = parse_request(text);
    if (!request) {
        auto line = "ipc: bad request: " + request.error().text();
        bus.activity().error(line);
        const auto envelope = parse_envelope(text);
        // Without a readable id there is no request to answer, so the activity line is the only
        // trace. Text that is not JSON at all ends here too.
        if (!envelope || !envelope->id) return;
        if (envelope->mount) bus.note_mount(*envelope->mount);
        // A message without its own mount is answered to the bus's current one, or to 0 if the bus
        // has none.
        const auto mount = envelope->mount ? *envelope->mount : bus.current_mount().value_or(0);
        const auto error = OstrelError::of(ErrorScope::Internal, ErrorCode::InvalidFormat, std::move(line));
        bus.send_reply(mount, *envelope->id, emit::reply_payload(std::unexpected(error)));
        return;
    }
    // Noted before the dispatch, so that anything the handler does through the bus already finds
    // this mount.
    bus.note_mount(request->mount);
    LOG_DEBUG(kIpcTarget, "ipc dispatch", {"id", request->id}, {"mount", request->mount}, {"cmd", request->cmd});
    auto answer = dispatch(request->mount, request->id, request->cmd, request->args);
    // Deferred means the handler has taken over the reply; sending one here as well would answer
    // the same id twice.
    if (std::holds_alternative<Deferred>(answer)) return;
    if (auto* value = std::get_if<json::Value>(&answer))
        bus.send_reply(request->mount, request->id, emit::reply_payload(std::move(*value)));
    else
        bus.send_reply(request->mount, request->id, emit::reply_payload(std::unexpected(std::get<OstrelError>(answer))));
}

}  // namespace ostrel::gui::ipc_runtime
