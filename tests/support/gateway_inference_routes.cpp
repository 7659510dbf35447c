/*
 * Imitates three text generation APIs, a model list, and hook and telemetry sinks, all from one
 * configurable reply. A generation request passes the bearer wrapper from AuthRoutes, takes a copy
 * of the current reply, and has its model and stream members picked out of the raw body. The
 * answer is then built either as one JSON document or as server-sent events cut into timed pieces.
 * Handlers, set_reply and the counters work on one State held by shared_ptr, so the handlers do
 * not depend on the InferenceRoutes object staying alive.
 */
#include "support/gateway_inference_routes.hpp"

#include <atomic>
#include <cctype>
#include <optional>
#include <string_view>
#include <utility>

#include <nlohmann/json.hpp>

namespace ostrel::testing {

namespace {

using json = nlohmann::json;

// Has to agree with the text date in the /v1/models entry.
constexpr std::int64_t created_at = 1767225600;  // 2026-01-01T00:00:00Z

// The blank line ends the event. dump() without indentation writes no line breaks and escapes
// those inside strings, so the data fits on its single line.
std::string sse_event(std::string_view type, const json& data) {
    return "event: " + std::string(type) + "\ndata: " + data.dump() + "\n\n";
}

// For chat completion streams, whose events carry no name.
std::string sse_data(const json& data) { return "data: " + data.dump() + "\n\n"; }

// The text after `"key":` in a JSON body, found without parsing it: a benchmark sends large
// bodies, and a quote inside a JSON string is always escaped, so "key" followed by a colon
// is a member name.
std::optional<std::string_view> member_value(std::string_view body, std::string_view key) {
    const std::string quoted = "\"" + std::string(key) + "\"";
    // Hits that are values are passed over: in {"a":"model","model":"x"} the first "model" is
    // followed by a comma, so the search goes on and returns the text from "x" onward. Nesting is
    // not tracked; the first member of that name in the text counts.
    for (auto at = body.find(quoted); at != std::string_view::npos; at = body.find(quoted, at + 1)) {
        auto rest = body.substr(at + quoted.size());
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
        if (rest.empty() || rest.front() != ':') continue;
        rest.remove_prefix(1);
        while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.front()))) rest.remove_prefix(1);
        // The view runs to the end of the body, not of the value, and points into the caller's
        // text, so it must not outlive it.
        return rest;
    }
    return std::nullopt;
}

// The model a request names, when it is a plain string.
std::optional<std::string> requested_model(std::string_view body) {
    const auto value = member_value(body, "model");
    // Without a usable name the model routes fall back to the model of the reply.
    if (!value || !value->starts_with('"')) return std::nullopt;
    const auto end = value->find('"', 1);
    if (end == std::string_view::npos) return std::nullopt;
    const auto name = value->substr(1, end - 1);
    if (name.find('\\') != std::string_view::npos) return std::nullopt;
    return std::string(name);
}

}  // namespace

// The mutex guards only `current`; the counters are atomic and need no lock.
struct InferenceRoutes::State {
    // Returns a copy, so a handler can build its answer unlocked while set_reply swaps in another
    // one.
    InferenceReply reply() const {
        std::lock_guard lock(mutex);
        return current;
    }

    mutable std::mutex mutex;
    InferenceReply current;
    std::atomic<std::uint64_t> answered{0};
    std::atomic<std::uint64_t> hooks{0};
    std::atomic<std::uint64_t> telemetry{0};
};

std::vector<std::string> messages_events(const InferenceReply& reply, const std::string& model) {
    // The opening message has no content and no stop reason yet; the text follows in the delta,
    // and the configured output token count in message_delta.
    const json message = {{"id", "msg_test"},
                          {"type", "message"},
                          {"role", "assistant"},
                          {"model", model},
                          {"content", json::array()},
                          {"stop_reason", nullptr},
                          {"stop_sequence", nullptr},
                          {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", 1}}}};
    // The order matters to a client: the block with index 0 is opened before its delta and closed
    // before the message ends. The whole text travels in one delta.
    return {
        sse_event("message_start", {{"type", "message_start"}, {"message", message}}),
        sse_event("content_block_start",
                  {{"type", "content_block_start"}, {"index", 0}, {"content_block", {{"type", "text"}, {"text", ""}}}}),
        sse_event("ping", {{"type", "ping"}}),
        sse_event("content_block_delta", {{"type", "content_block_delta"},
                                          {"index", 0},
                                          {"delta", {{"type", "text_delta"}, {"text", reply.text}}}}),
        sse_event("content_block_stop", {{"type", "content_block_stop"}, {"index", 0}}),
        sse_event("message_delta", {{"type", "message_delta"},
                                    {"delta", {{"stop_reason", "end_turn"}, {"stop_sequence", nullptr}}},
                                    {"usage", {{"output_tokens", reply.output_tokens}}}}),
        sse_event("message_stop", {{"type", "message_stop"}}),
    };
}

// Turns events into the pieces of a streamed response, each with the same `gap`.
std::vector<StreamPiece> stream_pieces(const std::vector<std::string>& events, std::size_t piece_bytes,
                                       std::chrono::microseconds gap) {
    std::vector<StreamPiece> pieces;
    // Zero means one piece per event. It has to be handled apart, since the loop below would not
    // advance with a step of 0.
    if (piece_bytes == 0) {
        for (const auto& event : events) pieces.push_back({gap, event, {}});
        return pieces;
    }
    std::string all;
    for (const auto& event : events) all += event;
    // Cuts ignore event borders, so a piece may end inside an event or a multi-byte character. 25
    // bytes with piece_bytes 10 give pieces of 10, 10 and 5, as substr stops at the end.
    for (std::size_t at = 0; at < all.size(); at += piece_bytes) pieces.push_back({gap, all.substr(at, piece_bytes), {}});
    return pieces;
}

namespace {

// The extra braces around the content block make "content" an array of one object; without them it
// would be the object itself.
json messages_answer(const InferenceReply& reply, const std::string& model) {
    return {{"id", "msg_test"},
            {"type", "message"},
            {"role", "assistant"},
            {"model", model},
            {"content", {{{"type", "text"}, {"text", reply.text}}}},
            {"stop_reason", "end_turn"},
            {"stop_sequence", nullptr},
            {"usage", {{"input_tokens", reply.input_tokens}, {"output_tokens", reply.output_tokens}}}};
}

// Used by the whole answer and by the last stream chunk, so both report the same figures: 12 input
// and 5 output tokens give a total of 17.
json chat_usage(const InferenceReply& reply) {
    return {{"prompt_tokens", reply.input_tokens},
            {"completion_tokens", reply.output_tokens},
            {"total_tokens", reply.input_tokens + reply.output_tokens}};
}

json chat_answer(const InferenceReply& reply, const std::string& model) {
    return {{"id", "chatcmpl-test"},
            {"object", "chat.completion"},
            {"created", created_at},
            {"model", model},
            {"choices",
             {{{"index", 0},
               {"message", {{"role", "assistant"}, {"content", reply.text}}},
               {"finish_reason", "stop"}}}},
            {"usage", chat_usage(reply)}};
}

// The first chunk carries the role and the whole text, the second an empty delta with the finish
// reason and the usage. The closing [DONE] is written by hand because it is not JSON, and sse_data
// would put it in quotes.
std::vector<std::string> chat_events(const InferenceReply& reply, const std::string& model) {
    const auto chunk = [&](json delta, json finish) {
        return json{{"id", "chatcmpl-test"},
                    {"object", "chat.completion.chunk"},
                    {"created", created_at},
                    {"model", model},
                    {"choices", {{{"index", 0}, {"delta", std::move(delta)}, {"finish_reason", std::move(finish)}}}}};
    };
    auto last = chunk(json::object(), "stop");
    last["usage"] = chat_usage(reply);
    return {sse_data(chunk({{"role", "assistant"}, {"content", reply.text}}, nullptr)), sse_data(last),
            "data: [DONE]\n\n"};
}

// The finished output item, shared by the whole answer and the stream, so that both end with the
// same content.
json response_output(const InferenceReply& reply) {
    return {{"type", "message"},
            {"id", "msg_test"},
            {"status", "completed"},
            {"role", "assistant"},
            {"content", {{{"type", "output_text"}, {"text", reply.text}, {"annotations", json::array()}}}}};
}

json responses_answer(const InferenceReply& reply, const std::string& model) {
    return {{"id", "resp_test"},
            {"object", "response"},
            {"created_at", created_at},
            {"status", "completed"},
            {"model", model},
            {"output", {response_output(reply)}},
            {"usage",
             {{"input_tokens", reply.input_tokens},
              {"output_tokens", reply.output_tokens},
              {"total_tokens", reply.input_tokens + reply.output_tokens}}}};
}

std::vector<std::string> responses_events(const InferenceReply& reply, const std::string& model) {
    // The opening state is cut down from the finished answer, so id, model and creation time match
    // those in response.completed.
    auto started = responses_answer(reply, model);
    started["status"] = "in_progress";
    started["output"] = json::array();
    started.erase("usage");
    auto item = response_output(reply);
    const auto part = item["content"][0];
    auto open_item = item;
    open_item["status"] = "in_progress";
    open_item["content"] = json::array();
    // Numbers the events 0 to 7. This relies on the braced list below being evaluated from left to
    // right; as plain function arguments the calls could run in any order.
    int sequence = 0;
    // The type goes into both the event name and the data, from one argument, so they cannot
    // differ.
    const auto event = [&](std::string_view type, json data) {
        data["type"] = type;
        data["sequence_number"] = sequence++;
        return sse_event(type, data);
    };
    // Adds the position of the only text part to an event. The ids must match the item from
    // response_output, "msg_test" at index 0.
    const auto at = [](json extra) {
        extra.update({{"item_id", "msg_test"}, {"output_index", 0}, {"content_index", 0}});
        return extra;
    };
    return {
        event("response.created", {{"response", started}}),
        event("response.output_item.added", {{"output_index", 0}, {"item", open_item}}),
        event("response.content_part.added", at({{"part", {{"type", "output_text"}, {"text", ""}}}})),
        event("response.output_text.delta", at({{"delta", reply.text}})),
        event("response.output_text.done", at({{"text", reply.text}})),
        event("response.content_part.done", at({{"part", part}})),
        event("response.output_item.done", {{"output_index", 0}, {"item", item}}),
        event("response.completed", {{"response", responses_answer(reply, model)}}),
    };
}

}  // namespace

InferenceRoutes::InferenceRoutes(TestGateway& gateway, const AuthRoutes& auth, InferenceReply reply)
    : state_(std::make_shared<State>()) {
    state_->current = std::move(reply);
    using Events = std::vector<std::string> (*)(const InferenceReply&, const std::string&);
    using Whole = json (*)(const InferenceReply&, const std::string&);
    // Registers one generation route. `whole` builds the JSON answer and `events` the stream; a
    // null `events` makes the route answer whole even if a stream is asked for.
    const auto model_route = [&](std::string path, Whole whole, Events events) {
        gateway.route("POST", std::move(path), auth.with_gateway_bearer([state = state_, whole, events](const RecordedRequest& request) {
            // Read once per request, so text, token counts and pacing come from the same reply
            // even if set_reply runs meanwhile.
            const auto reply = state->reply();
            const auto model = requested_model(request.body).value_or(reply.model);
            const auto stream_value = member_value(request.body, "stream");
            // Only a literal true asks for a stream. The string "true" starts with a quote, so it
            // gets the whole answer, as does a missing member.
            const bool stream = stream_value && stream_value->starts_with("true");
            // Raised before the answer is handed back, so a client holding its answer is already
            // counted. Token counting requests are included, the model list is not.
            ++state->answered;
            if (!stream || !events) return Response::json(200, whole(reply, model));
            return Response::stream("text/event-stream",
                                    stream_pieces(events(reply, model), reply.piece_bytes, reply.gap));
        }));
    };
    model_route("/v1/messages", messages_answer, messages_events);
    model_route("/v1/chat/completions", chat_answer, chat_events);
    model_route("/v1/responses", responses_answer, responses_events);
    // The count is the configured input_tokens, whatever the body holds.
    model_route("/v1/messages/count_tokens",
                [](const InferenceReply& reply, const std::string&) { return json{{"input_tokens", reply.input_tokens}}; },
                nullptr);
    // Lists just the model of the current reply, so first_id and last_id are the same.
    gateway.route("GET", "/v1/models", auth.with_gateway_bearer([state = state_](const RecordedRequest&) {
        const auto model = state->reply().model;
        const json entry = {{"id", model},          {"object", "model"},     {"type", "model"},
                            {"display_name", model}, {"created", created_at}, {"created_at", "2026-01-01T00:00:00Z"},
                            {"owned_by", "test-gateway"}};
        return Response::json(200, {{"object", "list"},
                                    {"data", {entry}},
                                    {"has_more", false},
                                    {"first_id", model},
                                    {"last_id", model}});
    }));
    // Takes every POST below the prefix, without reading the body. Hooks are checked with the hook
    // bearer, unlike the telemetry route, which uses the gateway bearer.
    gateway.route_prefix("POST", "/api/public/hooks/", auth.with_hook_bearer([state = state_](const RecordedRequest&) {
        ++state->hooks;
        return Response::json(200, json::object());
    }));
    gateway.route_prefix("POST", "/v1/otel/", auth.with_gateway_bearer([state = state_](const RecordedRequest&) {
        ++state->telemetry;
        return Response::json(200, json::object());
    }));
}

// Applies to requests that read the reply after this; one that already has its copy finishes with
// the old reply.
void InferenceRoutes::set_reply(InferenceReply reply) {
    std::lock_guard lock(state_->mutex);
    state_->current = std::move(reply);
}

// Each counter is read on its own, so values from several calls need not belong to the same moment
// while requests are running.
std::uint64_t InferenceRoutes::answered() const { return state_->answered.load(); }
std::uint64_t InferenceRoutes::hooks_answered() const { return state_->hooks.load(); }
std::uint64_t InferenceRoutes::telemetry_answered() const { return state_->telemetry.load(); }

}  // namespace ostrel::testing
