/*
 * Installs the feedback handlers on a test gateway and lets a test steer and inspect them. The
 * handlers and the FeedbackRoutes object share one State through a shared_ptr, under a single
 * mutex. A request is recorded first, then meets a scripted answer, then the credential check, and
 * only then its own handler. Credentials must therefore be issued, and scripts or plans set,
 * before the request they should affect. Receipts are checked against the same plan lookup that
 * the bundle route serves from.
 */
#include "support/gateway_feedback_routes.hpp"

#include <fmt/format.h>

#include "digest.hpp"
#include "feedback/receipts.hpp"
#include "json/strict.hpp"
#include "sync/manifest_fixture.hpp"

namespace ostrel::testing {

namespace {

constexpr std::string_view feedback_credential_prefix = "ostrdev_1_";

// Here "bytes" is the length of `content`, while the runtime files of a plan carry their contents
// under that name. Digest and length come from the same text, so they cannot disagree.
nlohmann::json feedback_file(std::string_view revision, std::string path, std::string_view content) {
    return {{"revision_id", revision}, {"path", std::move(path)}, {"digest", sha256_hex(content)},
            {"bytes", content.size()}, {"executable", false},    {"content_check", "verified"},
            {"mode_check", "verified"}};
}

// The manifest fixture's "publication" object with these ids, or null.
nlohmann::json fixture_publication(std::string_view resource_id, std::string_view publication_id) {
    const auto manifest = nlohmann::json::parse(kManifestPayload);
    for (const auto& [key, items] : manifest.items()) {
        if (!items.is_array()) continue;
        // The first match wins. A "publication" member has to be an object, since value() throws
        // on other JSON types.
        for (const auto& item : items)
            if (item.is_object() && item.contains("publication") &&
                item["publication"].value("resource_id", "") == resource_id &&
                item["publication"].value("publication_id", "") == publication_id)
                return item["publication"];
    }
    return nullptr;
}

// Whether every file of `planned` is in `reported` as the plan has it, both checks verified.
bool feedback_files_match(const nlohmann::json& planned, const nlohmann::json& reported, bool runtime) {
    // Order is ignored. With the counts equal and the planned entries distinct, finding each
    // planned file also rules out an extra reported one.
    if (!reported.is_array() || reported.size() != planned.size()) return false;
    for (const auto& file : planned) {
        nlohmann::json expected = file;
        // A runtime file in the plan holds its contents, but a receipt reports digest and length,
        // so the expected entry is rebuilt: bytes [104, 105] become "bytes": 2 with the digest of
        // those two bytes.
        if (runtime) {
            const auto bytes = file["bytes"].get<std::vector<std::uint8_t>>();
            expected = {{"path", file["path"]}, {"digest", sha256_hex(bytes)}, {"bytes", bytes.size()},
                        {"executable", file["executable"]}, {"content_check", "verified"},
                        {"mode_check", "verified"}};
        }
        bool found = false;
        // Whole objects are compared, so an additional, missing or differing member in a reported
        // file is a mismatch; member order does not matter.
        for (const auto& seen : reported) found = found || seen == expected;
        if (!found) return false;
    }
    return true;
}

Response feedback_unauthorized() { return Response::json(401, {{"error", "unauthorized"}}); }

}  // namespace

// `publication` must have the five members read here, because operator[] on a const JSON object
// may not be used with an absent key; "revision_id" must also be a string, or get() throws.
nlohmann::json feedback_skill_plan(const nlohmann::json& publication, std::string_view host, std::string_view skill,
                                   const std::vector<std::pair<std::string, std::string>>& extra) {
    const auto revision = publication["revision_id"].get<std::string>();
    // The vector of bytes turns into a JSON array of numbers, "hi" into [104, 105], which
    // feedback_files_match converts back.
    const auto runtime_file = [](std::string path, std::string_view bytes) {
        return nlohmann::json{{"path", std::move(path)},
                              {"bytes", std::vector<std::uint8_t>(bytes.begin(), bytes.end())},
                              {"executable", false}};
    };
    auto runtime = nlohmann::json::array(
        {runtime_file("SKILL.md", skill), runtime_file(fmt::format(".nimbrel-source/{}/SKILL.md", revision), skill)});
    for (const auto& [path, bytes] : extra) runtime.push_back(runtime_file(path, bytes));
    // The braces around the single canonical file make it a one-element array, the shape
    // feedback_files_match counts and walks.
    return {{"publication_id", publication["publication_id"]},
            {"resource_id", publication["resource_id"]},
            {"revision_id", revision},
            {"generation", publication["generation"]},
            {"bundle_digest", publication["bundle_digest"]},
            {"host", host},
            {"canonical_files", {feedback_file(revision, "SKILL.md", skill)}},
            {"runtime_files", std::move(runtime)}};
}

nlohmann::json feedback_plan(std::string_view resource_id, std::string_view publication_id, std::string_view host) {
    const auto publication = fixture_publication(resource_id, publication_id);
    // Has to come before the revision is read below, which needs an object.
    if (publication.is_null()) return nullptr;
    // The text depends only on the ids and the revision, so repeated calls yield the same digests,
    // and plans for two hosts differ only in "host".
    const auto skill = fmt::format("---\nname: {}\n---\nPublication {} at revision {}.\n", resource_id,
                                   publication_id, publication["revision_id"].get<std::string>());
    return feedback_skill_plan(publication, host, skill);
}

FeedbackRoutes::FeedbackRoutes(TestGateway& gateway) {
    using Answer = std::function<Response(State&, const RecordedRequest&, const std::pair<std::string, std::string>&)>;
    // Wraps a handler with the steps common to these routes. The mutex stays locked while `answer`
    // runs, so an answer may use State directly but must not call the locking FeedbackRoutes
    // methods, as std::mutex is not recursive.
    const auto guarded = [state = state_](Answer answer) -> Handler {
        return [state, answer = std::move(answer)](const RecordedRequest& request) {
            std::lock_guard lock(state->mutex);
            // Recorded ahead of the checks, so received() also shows refused and scripted
            // requests.
            state->received.push_back(request);
            // A scripted answer needs no credential and skips the handler, so a receipt or binding
            // answered this way is not stored. A used-up queue stays in the map, hence the test
            // for empty.
            if (auto scripted = state->scripted.find(request.path);
                scripted != state->scripted.end() && !scripted->second.empty()) {
                auto response = std::move(scripted->second.front());
                scripted->second.erase(scripted->second.begin());
                return response;
            }
            const auto authorization = request.headers.get("authorization").value_or("");
            if (!authorization.starts_with("Bearer ")) return feedback_unauthorized();
            // 7 is the length of "Bearer ". The whole remaining text is the key, so a credential
            // matches only exactly as issued.
            const auto device = state->credentials.find(authorization.substr(7));
            if (device == state->credentials.end()) return feedback_unauthorized();
            return answer(*state, request, device->second);
        };
    };

    gateway.route("POST", std::string(kFeedbackEnrollmentPath),
                  guarded([](State&, const RecordedRequest&, const std::pair<std::string, std::string>& device) {
                      return Response::json(200, {{"device_id", device.first}, {"consumer_id", device.second}});
                  }));

    gateway.route("POST", std::string(kFeedbackReceiptsPath),
                  guarded([](State& state, const RecordedRequest& request, const auto&) {
                      // Must precede the parse below, which throws on malformed text, and the
                      // member lookups, which need their keys present.
                      if (!json::read_text<feedback::ConsumerReceiptRequest>(request.body))
                          return Response::json(422, {{"error", "invalid_receipt"}});
                      const auto receipt = nlohmann::json::parse(request.body);
                      // Dumping a JSON array keeps the parts apart: the ids "a,b" and "c" give a
                      // different key from "a" and "b,c".
                      const auto entry = nlohmann::json::array({receipt["installation_id"], receipt["resource_id"],
                                                                receipt["publication_id"], receipt["host"]})
                                             .dump();
                      // operator[] adds an empty pair for a new entry, so size() below already
                      // counts it: the first entry gets "receipt-1", the second "receipt-2".
                      auto& stored = state.receipts[entry];
                      // The raw bodies are compared, so the same JSON with other spacing or member
                      // order is accepted as new, not as a retry.
                      const bool retry = !stored.first.empty() && stored.second == request.body;
                      if (!retry) stored = {fmt::format("receipt-{}", state.receipts.size()), request.body};
                      const auto plan = state.plan_of(receipt["resource_id"].get<std::string>(),
                                                      receipt["publication_id"].get<std::string>(),
                                                      receipt["host"].get<std::string>());
                      // The null test comes first because the lookups need a plan object. A
                      // receipt without a plan, or with differing files, is still stored and
                      // answered 200, with fully_verified false.
                      const bool verified = !plan.is_null() &&
                                            feedback_files_match(plan["canonical_files"], receipt["files"], false) &&
                                            feedback_files_match(plan["runtime_files"], receipt["runtime_files"], true);
                      return Response::json(200, {{"receipt_id", stored.first},
                                                  {"acknowledgement", retry ? "identical_retry" : "accepted"},
                                                  {"acknowledged_at", kFeedbackAcknowledgedAt},
                                                  {"fully_verified", verified}});
                  }));

    gateway.route("POST", std::string(kFeedbackBindingsPath),
                  guarded([](State& state, const RecordedRequest& request, const auto&) {
                      // With exceptions off, malformed text gives a discarded value that is not an
                      // object, so it ends in the 422 below.
                      auto binding = nlohmann::json::parse(request.body, nullptr, false);
                      // A misnamed member is caught too: looking up the expected name yields null,
                      // which is not a string.
                      if (!binding.is_object() || binding.size() != 3 || !binding["receipt_id"].is_string() ||
                          !binding["host"].is_string() || !binding["session_id"].is_string())
                          return Response::json(422, {{"error", "invalid_binding"}});
                      state.bindings.push_back(std::move(binding));
                      return Response::json(200, nlohmann::json::object());
                  }));

    // resources/{resource}/publications/{publication}/bundle
    gateway.route_prefix(
        "GET", std::string(kFeedbackResourcesPrefix),
        guarded([](State& state, const RecordedRequest& request, const auto&) {
            const auto rest = std::string_view(request.path).substr(kFeedbackResourcesPrefix.size());
            const auto middle = rest.find("/publications/");
            const auto tail = rest.rfind("/bundle");
            // "host=" has to open the query, and everything after it is taken as the host without
            // decoding. No host leads to 404.
            const auto host = request.query.starts_with("host=") ? request.query.substr(5) : std::string();
            if (middle == std::string_view::npos || tail == std::string_view::npos || tail < middle ||
                tail + 7 != rest.size() || host.empty())
                return Response::json(404, {{"error", "not_found"}});
            const auto resource = rest.substr(0, middle);
            // 14 is the length of "/publications/". For "r1/publications/p1/bundle", middle is 2
            // and tail 18, so this takes 18 - 2 - 14 = 2 characters from 16: "p1".
            const auto publication = rest.substr(middle + 14, tail - middle - 14);
            auto plan = state.plan_of(std::string(resource), std::string(publication), host);
            if (plan.is_null()) return Response::json(404, {{"error", "not_found"}});
            return Response::json(200, plan);
        }));
}

std::string FeedbackRoutes::issue_credential(std::string_view tail, std::string device_id, std::string consumer_id) {
    auto credential = fmt::format("{}{}", feedback_credential_prefix, tail);
    std::lock_guard lock(state_->mutex);
    // Issuing the same `tail` again replaces its device and consumer.
    state_->credentials[credential] = {std::move(device_id), std::move(consumer_id)};
    return credential;
}

void FeedbackRoutes::set_plan(std::string resource_id, std::string publication_id, std::string host,
                              nlohmann::json plan) {
    std::lock_guard lock(state_->mutex);
    // The key must be built exactly as in State::plan_of, or the plan is not found.
    state_->plans[nlohmann::json::array({resource_id, publication_id, host}).dump()] = std::move(plan);
}

nlohmann::json FeedbackRoutes::State::plan_of(const std::string& resource_id, const std::string& publication_id,
                                              const std::string& host) const {
    const auto set = plans.find(nlohmann::json::array({resource_id, publication_id, host}).dump());
    // A set plan wins without a look at the fixture, so it may use ids the manifest lacks; a plan
    // set to null makes the bundle route answer 404.
    if (set != plans.end()) return set->second;
    return feedback_plan(resource_id, publication_id, host);
}

void FeedbackRoutes::script(std::string path, Response response) {
    std::lock_guard lock(state_->mutex);
    // Queues go by path alone, whatever the method, and are used only by requests that reach one
    // of these handlers.
    state_->scripted[std::move(path)].push_back(std::move(response));
}

std::vector<RecordedRequest> FeedbackRoutes::received() const {
    std::lock_guard lock(state_->mutex);
    // Returns a copy made under the lock, so later requests do not change what the caller holds.
    return state_->received;
}

std::vector<nlohmann::json> FeedbackRoutes::bindings() const {
    std::lock_guard lock(state_->mutex);
    return state_->bindings;
}

}  // namespace ostrel::testing
