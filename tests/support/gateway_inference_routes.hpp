// The model API, hook and telemetry endpoints of the test gateway. The model and telemetry
// routes want a gateway token the AuthRoutes minted and did not revoke, the hook routes one
// of its hook tokens it did not refuse; anything else answers 401 {"error":"invalid_token"}.
// The query is ignored.
//
//   POST /v1/messages               a Messages answer as JSON, or as its event stream
//                                   ("message_start" ... "message_stop") when the body asks
//                                   "stream": true
//   POST /v1/messages/count_tokens  {"input_tokens": input_tokens}
//   POST /v1/chat/completions       a chat completion, or its chunks ending "data: [DONE]"
//   POST /v1/responses              a response, or its events ending "response.completed"
//   GET  /v1/models                 a one-model list (both the data and the paging keys)
//   POST /api/public/hooks/...      200 {}
//   POST /v1/otel/...               200 {}
//
// Every answer names the request's "model" when it sends one, else reply.model, and reports
// reply.input_tokens and reply.output_tokens as its usage.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/gateway_auth_routes.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

struct InferenceReply {
    std::string text = "Hello from the test gateway.";
    std::string model = "test-model";
    std::uint64_t input_tokens = 12;
    std::uint64_t output_tokens = 7;
    // Waited before each piece of a streamed answer.
    std::chrono::microseconds gap{0};
    // Streamed answers go out in pieces of this many bytes, which split events and
    // characters; zero sends one piece per event.
    std::size_t piece_bytes = 0;
};

class InferenceRoutes {
public:
    // Adds the routes to `gateway`; they keep answering after this object is gone.
    InferenceRoutes(TestGateway& gateway, const AuthRoutes& auth, InferenceReply reply = {});

    void set_reply(InferenceReply reply);
    // Model requests answered 200 so far (messages, token counts, completions, responses).
    std::uint64_t answered() const;
    // Hook and telemetry requests answered 200 so far.
    std::uint64_t hooks_answered() const;
    std::uint64_t telemetry_answered() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

// The events of a streamed Messages answer, each "event: {type}\ndata: {json}\n\n".
std::vector<std::string> messages_events(const InferenceReply& reply, const std::string& model);

// `events` joined and cut into pieces of `piece_bytes` (one per event when zero), each after `gap`.
std::vector<StreamPiece> stream_pieces(const std::vector<std::string>& events, std::size_t piece_bytes,
                                       std::chrono::microseconds gap);

}  // namespace ostrel::testing
