// The background endpoints of the test gateway that the owning proxy calls, behind a gateway
// token the AuthRoutes minted and did not revoke (else 401 {"error":"invalid_token"}):
//   POST /v1/ostrel/heartbeat  the answer set by set_heartbeat; at first
//                              {"min_ostrel_version": "0.1.0", "compatible": true}
//   GET  /v1/ostrel/stream     an event stream the test feeds live: push() and push_frame()
//                              write to the latest stream opened (or to the first one, before
//                              any opens), end_stream() ends it cleanly, cut_stream() cuts
//                              the connection mid-body; refuse_streams() answers the next
//                              GETs with a chosen response instead
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "support/gateway_auth_routes.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::testing {

class OstrelRoutes {
public:
    // Adds the routes to `gateway`; they keep answering after this object is gone.
    OstrelRoutes(TestGateway& gateway, const AuthRoutes& auth);

    // The answer of every later heartbeat.
    void set_heartbeat(Response answer);
    // 200 {"min_ostrel_version": min_version, "compatible": compatible}.
    static Response heartbeat_answer(bool compatible, std::string min_version = "0.1.0");
    // Heartbeats that passed the bearer check.
    std::uint64_t heartbeats() const;

    // Bytes written as they are, so a piece may split an event or a character.
    void push(std::string bytes);
    // One event: "data: {"name": name, "value": value}" and a blank line.
    void push_frame(std::string_view name, const nlohmann::json& value);
    void end_stream();
    void cut_stream();
    // The next `times` stream requests that pass the bearer check get `answer`.
    void refuse_streams(std::uint64_t times, Response answer);
    // Streams opened (answered 200) so far, and a wait for the `count`th to be open.
    std::uint64_t streams_opened() const;
    bool wait_for_streams(std::uint64_t count, std::chrono::milliseconds timeout) const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
