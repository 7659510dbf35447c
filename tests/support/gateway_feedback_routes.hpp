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
#include <utility>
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

// A sound plan of `publication` (a manifest "publication" object) on `host` (its JSON text, e.g.
// "claude-code"): runtime files "SKILL.md" holding `skill`, its copy at
// ".nimbrel-source/{revision}/SKILL.md", then `extra` {path, bytes} in order; the canonical file
// "SKILL.md". Bytes go out as arrays of numbers.
nlohmann::json feedback_skill_plan(const nlohmann::json& publication, std::string_view host, std::string_view skill,
                                   const std::vector<std::pair<std::string, std::string>>& extra = {});

// The plan the bundle route serves for a publication of the manifest fixture on `host`: a
// feedback_skill_plan with a generated skill text. Null when the fixture has no such publication.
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

    // Serves `plan` for this resource, publication and host (its JSON text) from now on, in place
    // of the fixture's; receipts are verified against it.
    void set_plan(std::string resource_id, std::string publication_id, std::string host, nlohmann::json plan);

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
        std::map<std::string, nlohmann::json> plans;  // [resource, publication, host] → plan
        // The plan set for these ids, else the fixture's (null when there is none). Under `mutex`.
        nlohmann::json plan_of(const std::string& resource_id, const std::string& publication_id,
                               const std::string& host) const;
        std::vector<RecordedRequest> received;
        std::vector<nlohmann::json> bindings;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace ostrel::testing
