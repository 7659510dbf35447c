// The identity, device enrolment, host settings, usage and profile endpoints of the test
// gateway. Every route answers 401 {"error":"unauthorized"} to a request without a bearer
// token; otherwise:
//   GET  /v1/ostrel/whoami, /api/public/ostrel/whoami   -> 200 answers.whoami
//   POST /v1/ostrel/device                              -> 200 answers.device
//   POST /v1/ostrel/profile/enabled_hosts               -> 204
//   POST /v1/ostrel/profile/host-model-filter           -> 204
//   GET  /v1/ostrel/profile/usage                       -> 200 answers.usage
//   GET  /v1/ostrel/profile                             -> 200 answers.profile
#pragma once

#include <string>

#include <nlohmann/json.hpp>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

struct IdentityAnswers {
    nlohmann::json whoami = {{"user_id", "user-7"}, {"tenant_id", "tenant-1"}, {"email", "ada@example.test"},
                             {"roles", {"member"}}};
    // The credential carries the device credential prefix the program checks.
    nlohmann::json device = {{"device_id", "device-1"}, {"consumer_id", "user-7"},
                             {"credential", "ostrdev_1_test-device-credential"}};
    nlohmann::json usage = {{"d1", {{"requests", 3}, {"tokens", 1200}, {"cost_microdollars", 4500}}},
                            {"d7", {{"requests", 20}, {"tokens", 9000}, {"cost_microdollars", 30000}}},
                            {"d30", {{"requests", 80}, {"tokens", 40000}, {"cost_microdollars", 120000}}}};
    nlohmann::json profile = {{"inference_gateway_base_url", "https://inference.example.test"},
                              {"auth_scheme", "bearer"},
                              {"models", {"model-a"}}};
};

void add_identity_routes(TestGateway& gateway, IdentityAnswers answers = {});

// `answer`, behind the 401 {"error":"unauthorized"} to a request without a bearer token.
Handler signed_in(Handler answer);

// An unsigned token "{header}.{payload}.sig" whose payload is `claims` as URL-safe Base64
// without padding.
std::string unsigned_jwt(const nlohmann::json& claims);

}  // namespace ostrel::testing
