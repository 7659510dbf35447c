// The feedback endpoints of the test gateway, reached with a device credential only:
//   POST /api/v1/consumer-devices/enrollment   -> 200 {device_id, consumer_id} of the credential
//   POST /api/v1/consumer/receipts             -> 200 ConsumerReceiptResponse: "accepted" for a new
//        body of an entry, "identical_retry" for the same body again; fully_verified when the
//        files match the plan the bundle route serves; 422 for a request that does not read
//        strictly as a receipt
//   POST /api/v1/consumer/session-bindings     -> 200 {} and the binding recorded
//   GET  /api/v1/consumer/resources/{resource}/publications/{publication}/bundle?host={host}
//        -> 200 the plan of a publication of the manifest fixture (feedback_plan), else 404
// A credential the routes did not issue (a user's gateway token among them) is answered
// 401 {"error":"unauthorized"}. Every request is recorded, and a scripted answer replaces the
// next answer of its path once (a status, a hang, an oversized or empty body, a redirect).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/test_gateway.hpp"

namespace ostrel::testing {

inline constexpr std::string_view kFeedbackEnrollmentPath = "/api/v1/consumer-devices/enrollment";
inline constexpr std::string_view kFeedbackReceiptsPath = "/api/v1/consumer/receipts";
inline constexpr std::string_view kFeedbackBindingsPath = "/api/v1/consumer/session-bindings";
inline constexpr std::string_view kFeedbackResourcesPrefix = "/api/v1/consumer/resources/";
// What the routes answer as acknowledged_at.
inline constexpr std::string_view kFeedbackAcknowledgedAt = "2026-12-17T10:00:00Z";

// The plan the bundle route serves for a publication of the manifest fixture on `host` (its
// JSON text, e.g. "claude-code"): a "SKILL.md" and its ".nimbrel-source/{revision}/SKILL.md"
// copy as canonical files, one runtime file with its bytes as an array of numbers. Null when
// the fixture has no such publication.
nlohmann::json feedback_plan(std::string_view resource_id, std::string_view publication_id, std::string_view host);

class FeedbackRoutes {
public:
    explicit FeedbackRoutes(TestGateway& gateway);

    // A credential the routes accept, "ostrdev_1_" + `tail`, enrolling as this device and consumer.
    std::string issue_credential(std::string_view tail, std::string device_id = "device-1",
                                 std::string consumer_id = "consumer-1");
    // Answers the next request to `path` (exactly; for bundles the path without the query) with
    // `response`, once; several scripted answers are used in order.
    void script(std::string path, Response response);

    // Every request the feedback routes received, in order.
    std::vector<RecordedRequest> received() const;
    // The bindings posted with an accepted credential, as sent.
    std::vector<nlohmann::json> bindings() const;

private:
    struct State {
        mutable std::mutex mutex;
        std::map<std::string, std::pair<std::string, std::string>> credentials;  // → device, consumer
        std::map<std::string, std::vector<Response>> scripted;
        std::map<std::string, std::pair<std::string, std::string>> receipts;  // entry → receipt id, body
        std::vector<RecordedRequest> received;
        std::vector<nlohmann::json> bindings;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrel::testing
