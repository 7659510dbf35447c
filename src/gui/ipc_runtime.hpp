// The page-to-native half of the IPC bus: the request record the page posts, the envelope a
// malformed request is read back as, the error record the page receives, and the router that
// hands one inbound message to the command table and answers it once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "json/strict.hpp"

namespace ostrel::gui::emit {
class Bus;
}

namespace ostrel::gui::ipc_runtime {

// {id, mount, cmd, args}: unknown keys ignored; `args` null when absent.
struct IpcRequest {
    std::uint64_t id = 0;
    std::uint64_t mount = 0;
    std::string cmd;
    json::Value args;
    friend bool operator==(const IpcRequest&, const IpcRequest&) = default;
};

// A repeated key, a missing id/mount/cmd, a negative or fractional number, not one JSON value
// or trailing characters: the parser's message.
std::expected<IpcRequest, json::Error> parse_request(std::string_view text);

// What a malformed request still tells: its id and mount, when it has them.
struct RequestEnvelope {
    std::optional<std::uint64_t> id;
    std::optional<std::uint64_t> mount;
};
std::expected<RequestEnvelope, json::Error> parse_envelope(std::string_view text);

enum class ErrorScope : std::uint8_t { Gateway, Identity, Marketplace, Host, Proxy, Internal };
enum class ErrorCode : std::uint8_t {
    Unreachable,
    Unauthorized,
    InvalidArgs,
    InvalidFormat,
    NotFound,
    Conflict,
    Timeout,
    ElevationRequired,
    Partial,
    Internal,
};
std::string_view word(ErrorScope scope);
std::string_view word(ErrorCode code);

// The error record the page receives: {scope, code, message, detail}; detail left out when none.
struct OstrelError {
    std::string message;
    std::optional<json::Value> detail;
    ErrorScope scope = ErrorScope::Internal;
    ErrorCode code = ErrorCode::Internal;

    static OstrelError of(ErrorScope scope, ErrorCode code, std::string message);
    // Scope internal, with the code of the name.
    static OstrelError invalid_args(std::string message);
    static OstrelError internal(std::string message);
    static OstrelError not_found(std::string message);
    // The message is the error's display text (`text()`), or "{context}: {text}".
    template <class E>
    static OstrelError from_error(ErrorScope scope, ErrorCode code, const E& error) {
        return of(scope, code, error.text());
    }
    template <class E>
    static OstrelError with_context(ErrorScope scope, ErrorCode code, std::string_view context, const E& error) {
        return of(scope, code, std::string(context) + ": " + error.text());
    }
    friend bool operator==(const OstrelError&, const OstrelError&) = default;
};
void to_json(json::Value& out, const OstrelError& error);

// The command table's answer: deferred (a handler answers later through the reply target), a
// value, or an error.
struct Deferred {};
using DispatchResult = std::variant<Deferred, json::Value, OstrelError>;
// (mount, id, command, args): the command table the event loop plugs in.
using Dispatch = std::function<DispatchResult(std::uint64_t mount, std::uint64_t id, const std::string& cmd,
                                              const json::Value& args)>;

// One inbound message: a good request notes its mount, logs DEBUG "ipc dispatch" {id, mount,
// cmd} and goes to `dispatch`, whose immediate answer is replied; a malformed one records the
// activity error "ipc: bad request: {message}" and, when its envelope has an id, replies an
// internal/invalid_format error to the envelope's mount, else the current mount, else 0.
void route_inbound(emit::Bus& bus, std::string_view text, const Dispatch& dispatch);

}  // namespace ostrel::gui::ipc_runtime
