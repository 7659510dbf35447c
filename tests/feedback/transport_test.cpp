// The feedback transport over real sockets against the test gateway's feedback routes.
#include "feedback/transport.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "digest.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/run_coroutine.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::feedback {
namespace {

using testing::Response;
using namespace std::chrono_literals;

// Calls the feedback transport against a local gateway and compares what the caller gets back with
// what the gateway recorded. The helpers run one coroutine to its end on the fixture's runtime, so
// a test reads as a sequence of blocking calls. SetUp starts the gateway and issues a credential
// that the later exchanges read from the fixture, while enrolment takes its credential as an
// argument; a test that reassigns the member changes the calls after it. Scripted responses stand
// in for the routes' own answers where a test needs a failure, and an empty request log shows that
// an input was refused locally.
class FeedbackTransport : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        credential = routes.issue_credential("canary-transport-credential", "device-5", "consumer-5");
    }

    // The runtime hands results over through a default-constructed value; these have none.
    template <class T>
    static boost::asio::awaitable<std::optional<T>> optional_result(boost::asio::awaitable<T> task) {
        co_return co_await std::move(task);
    }
    template <class T>
    T run(boost::asio::awaitable<T> task) {
        // optional_result yields an engaged optional whenever it finishes normally, so the
        // dereference needs no check of its own. The outer move takes the value out of the
        // temporary, which lets T be a move-only type.
        return std::move(*runtime.run(optional_result(std::move(task))));
    }
    std::expected<transport::EnrollmentResponse, FeedbackError> enrol(std::string with,
                                                                      transport::TransportOptions options = {}) {
        return run(transport::enroll(runtime.executor(), gateway.base_url(), std::move(with), std::move(options)));
    }
    std::expected<ConsumerReceiptResponse, FeedbackError> send_receipt(ConsumerReceiptRequest request,
                                                                       transport::TransportOptions options = {}) {
        return run(transport::post_receipt(runtime.executor(), gateway.base_url(), credential, std::move(request),
                                           std::move(options)));
    }
    std::expected<ConsumerInstallationPlan, FeedbackError> bundle(std::string resource, std::string publication) {
        // The host is fixed to Claude Code, so a plan fetched here carries that host into the
        // receipt built from it. bind() names Codex instead, since a binding does not depend on a
        // fetched plan.
        return run(transport::fetch_bundle(runtime.executor(), gateway.base_url(), credential, std::move(resource),
                                           std::move(publication), ReceiptHost::ClaudeCode));
    }
    std::expected<void, FeedbackError> bind(std::string receipt_id) {
        return run(transport::post_session_binding(runtime.executor(), gateway.base_url(), credential,
                                                   SessionBindingRequest{std::move(receipt_id), ReceiptHost::Codex,
                                                                         "session-1"}));
    }

    // The receipt a host reports after installing `plan` exactly.
    static ConsumerReceiptRequest receipt_of(const ConsumerInstallationPlan& plan) {
        // The values are positional, so their order must follow the fields of
        // ConsumerReceiptRequest. The installation id and the time are constants and the rest
        // comes from the plan, so two calls on one plan give equal requests; the identical-retry
        // test depends on that.
        ConsumerReceiptRequest request{"install-1",        plan.publication_id, plan.resource_id,
                                       plan.revision_id,   plan.generation,     plan.bundle_digest,
                                       plan.host,          rfc3339::parse("2026-12-17T09:00:00Z").value(),
                                       plan.canonical_files, {}};
        // Digest and size are computed from the bytes in the plan and both checks are set to
        // Verified, so no file has to be installed. The order of the plan's files is kept, which
        // lets a test drop a known one from the end.
        for (const auto& file : plan.runtime_files)
            request.runtime_files.push_back(
                RuntimeFileReadback{file.path, identifiers::Sha256Digest::parse(sha256_hex(file.bytes)).value(),
                                    file.bytes.size(), file.executable, ContentCheck::Verified,
                                    ContentCheck::Verified});
        return request;
    }

    // Every error text and every recorded request is free of the credential but for its header.
    void expect_credential_only_in_authorization() const {
        // With nothing recorded the loop checks nothing, so a caller must have sent a request
        // first. The expected header is built from the present value of `credential`, so this does
        // not fit a test that replaced the member between requests.
        for (const auto& request : routes.received()) {
            EXPECT_EQ(request.headers.get("authorization"), "Bearer " + credential);
            EXPECT_EQ(request.body.find(credential), std::string::npos);
            EXPECT_EQ(request.target.find(credential), std::string::npos);
        }
    }

    testing::TestGateway gateway;
    // The routes are constructed from the gateway, so the gateway has to be declared before them;
    // members are also destroyed in reverse order, which lets it outlive them.
    testing::FeedbackRoutes routes{gateway};
    testing::AsyncRuntime runtime;
    std::string credential;
};

// A 200 answer of `body`, with `fault` and `filler` bytes after it.
Response answer_of(std::string body, testing::Fault fault = testing::Fault::None, std::uint64_t filler = 0) {
    Response response;
    response.body = std::move(body);
    response.fault = fault;
    response.filler_bytes = filler;
    return response;
}

// An enrolment answer padded with an ignored key to exactly `size` bytes.
std::string enrolment_answer_of_size(std::size_t size) {
    const std::string head = R"({"device_id":"device-5","consumer_id":"consumer-5","pad":")";
    // The 2 stands for the closing quote and brace. The head is 58 bytes, so a size of 4096 takes
    // 4036 filler characters: 58 + 4036 + 2 = 4096. A size below 60 would wrap the unsigned
    // subtraction, so callers must ask for at least that.
    return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST_F(FeedbackTransport, EnrolmentSendsTheDeviceCredentialAndReadsTheAnswer) {
    const auto answer = enrol(credential);
    ASSERT_TRUE(answer) << answer.error().text();
    EXPECT_EQ(answer->device_id.str(), "device-5");
    EXPECT_EQ(answer->consumer_id.str(), "consumer-5");
    const auto received = routes.received();
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].method, "POST");
    EXPECT_EQ(received[0].target, testing::kFeedbackEnrollmentPath);
    // Enrolment has nothing to say beyond the credential, and that travels in the header, so the
    // body stays empty.
    EXPECT_TRUE(received[0].body.empty());
    expect_credential_only_in_authorization();
}

TEST_F(FeedbackTransport, EnrolmentRefusesBadCredentialsAndGatewaysBeforeAnyRequest) {
    struct Case {
        std::string gateway, credential, error;
    };
    const std::string base = gateway.base_url();
    const std::string not_a_header =
        "feedback header value is invalid: the device credential holds a character outside visible ASCII";
    // Each row spoils one input and keeps the other good, so the error can be tied to it. The
    // second credential has the expected prefix but is 257 characters long (10 of prefix and 247
    // of filler), and gets the same answer as one without the prefix. The CR LF, space and 0x7f
    // rows have the prefix too and fail on their characters instead.
    const Case cases[] = {
        {base, "ghp_canary-without-prefix", "device enrollment is required"},
        {base, "ostrdev_1_" + std::string(247, 'k'), "device enrollment is required"},
        {base, "ostrdev_1_canary\r\nX-Injected: 1", not_a_header},
        {base, "ostrdev_1_canary value", not_a_header},
        {base, "ostrdev_1_canary\x7f", not_a_header},
        {"http://gateway.example.com", credential, "feedback belongs to a different gateway or device"},
        {"https://user@gateway.example.com", credential, "feedback belongs to a different gateway or device"},
    };
    for (const auto& c : cases) {
        // The transport is called directly because enrol() is tied to the fixture's own gateway
        // address.
        const auto answer = run(transport::enroll(runtime.executor(), c.gateway, c.credential));
        ASSERT_FALSE(answer) << c.credential;
        EXPECT_EQ(answer.error().text(), c.error);
    }
    // A URL that does not parse has an error kind of its own, apart from the text given for a
    // gateway that parses but is refused, so the kind is checked here.
    const auto unparsable = run(transport::enroll(runtime.executor(), "::not a url", credential));
    ASSERT_FALSE(unparsable);
    EXPECT_TRUE(std::holds_alternative<FeedbackError::GatewayUrl>(unparsable.error().kind));
    EXPECT_TRUE(routes.received().empty());
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(FeedbackTransport, EveryLaterExchangeRefusesACredentialThatCannotBeAHeader) {
    // bundle() and bind() read this member, so both calls below carry the line feed.
    credential = "ostrdev_1_canary\nX-Injected: 1";
    const auto plan = bundle("res-2", "pub-2026-12-02");
    ASSERT_FALSE(plan);
    EXPECT_TRUE(std::holds_alternative<FeedbackError::HeaderValue>(plan.error().kind));
    const auto bound = bind("receipt-1");
    ASSERT_FALSE(bound);
    EXPECT_TRUE(std::holds_alternative<FeedbackError::HeaderValue>(bound.error().kind));
    // The error must describe the problem without quoting the value; "canary" is a part of the
    // credential that would show up if it did.
    EXPECT_EQ(bound.error().text().find("canary"), std::string::npos);
    EXPECT_TRUE(gateway.requests().empty());
}

TEST_F(FeedbackTransport, ABundleIdCanNeitherClimbNorStartAQuery) {
    // The ids cover a parent step, a current-folder step, a climb hidden behind a normal first
    // segment, and an empty segment. They are refused while the path is built, before a request
    // goes out.
    for (const auto* resource : {"..", ".", "res-1/../../admin", ""}) {
        const auto plan = bundle(resource, "pub-2026-12-01");
        ASSERT_FALSE(plan) << resource;
        EXPECT_EQ(plan.error().text(), "feedback contract violation: Invalid relative path") << resource;
    }
    EXPECT_TRUE(gateway.requests().empty());
    // Characters that mean something in a URL are percent-encoded, so the id stays one path
    // segment: the space becomes %20, `?` becomes %3F and `=` becomes %3D. The one real query is
    // the host, which the transport appends itself.
    EXPECT_EQ(transport::bundle_path("res 1?x=", "pub-1", ReceiptHost::OpenCode).value(),
              "/api/v1/consumer/resources/res%201%3Fx%3D/publications/pub-1/bundle?host=open-code");
}

TEST_F(FeedbackTransport, TheEnrolmentAnswerCapHoldsAtExactly4096Bytes) {
    routes.script(std::string(testing::kFeedbackEnrollmentPath),
                  answer_of(enrolment_answer_of_size(4096)));
    const auto at_cap = enrol(credential);
    ASSERT_TRUE(at_cap) << at_cap.error().text();
    EXPECT_EQ(at_cap->device_id.str(), "device-5");

    // One byte more than the answer accepted above, and still well-formed JSON with the same ids,
    // so its size is what gets it refused.
    routes.script(std::string(testing::kFeedbackEnrollmentPath),
                  answer_of(enrolment_answer_of_size(4097)));
    const auto announced_over = enrol(credential);
    ASSERT_FALSE(announced_over);
    EXPECT_EQ(announced_over.error().text(), "feedback transport is unavailable");

    // Chunked, so only the collected size can tell.
    auto streamed = Response::stream("application/json", {testing::StreamPiece{std::chrono::microseconds{0}, enrolment_answer_of_size(4097), {}}});
    routes.script(std::string(testing::kFeedbackEnrollmentPath), std::move(streamed));
    const auto collected_over = enrol(credential);
    ASSERT_FALSE(collected_over);
    EXPECT_EQ(collected_over.error().text(), "feedback transport is unavailable");
}

TEST_F(FeedbackTransport, StatusesAndBrokenAnswersMapToTheirErrors) {
    struct Case {
        const char* name;
        Response response;
        std::string error;
    };
    // The redirect points back at this gateway, so following it would leave a request to look for.
    // The 422 message contains the credential to show that gateway text is redacted before it
    // reaches an error. The oversized answer is 1 byte of body plus 1,048,576 of filler, 1,048,577
    // in total and so one byte over 1 MiB. The array is not const because the loop moves each
    // response out of it.
    Case cases[] = {
        {"301 not followed", Response::redirect(301, gateway.base_url() + "/elsewhere"),
         "feedback request rejected with status 301: no response body"},
        {"401", Response::json(401, {{"message", "credential revoked"}}),
         "feedback request rejected with status 401: credential revoked"},
        {"422 echoing the credential", Response::json(422, {{"message", "refused Bearer " + credential}}),
         "feedback request rejected with status 422: refused Bearer [redacted]"},
        {"undecodable 2xx", answer_of("not json"), "feedback data is invalid: "},
        {"announced over 1 MiB", answer_of("{", testing::Fault::None, 1'048'576),
         "feedback transport is unavailable"},
        {"dropped", answer_of({}, testing::Fault::Drop),
         "feedback transport failed: "},
    };
    // The receipt is built once, before a fault is scripted, and copied into each send, so the
    // rounds differ in the answer alone. A failed fetch would throw from value() and end the test
    // here.
    const auto request = receipt_of(bundle("res-2", "pub-2026-12-02").value());
    for (auto& c : cases) {
        routes.script(std::string(testing::kFeedbackReceiptsPath), std::move(c.response));
        const auto answer = send_receipt(request);
        ASSERT_FALSE(answer) << c.name;
        // Two of the expected texts end after the colon, because what follows is detail from the
        // JSON parser or the socket; comparing the start leaves that detail open.
        EXPECT_TRUE(answer.error().text().starts_with(c.error)) << c.name << ": " << answer.error().text();
        EXPECT_EQ(answer.error().text().find(credential), std::string::npos) << c.name;
    }
    EXPECT_TRUE(gateway.requests_to("/elsewhere").empty());
    expect_credential_only_in_authorization();
}

TEST_F(FeedbackTransport, AGatewayThatNeverAnswersIsATransportFailure) {
    routes.script(std::string(testing::kFeedbackReceiptsPath),
                  answer_of({}, testing::Fault::Hang));
    transport::TransportOptions options;
    // This limit covers the receipt exchange, which keeps the test short against a route that
    // hangs. The bundle fetched to build the receipt uses its own default options.
    options.total_timeout = 300ms;
    const auto answer = send_receipt(receipt_of(bundle("res-2", "pub-2026-12-02").value()), std::move(options));
    ASSERT_FALSE(answer);
    // Running out of time is reported as the same Transport kind as a broken connection, not as a
    // kind of its own.
    EXPECT_TRUE(std::holds_alternative<FeedbackError::Transport>(answer.error().kind)) << answer.error().text();
    EXPECT_TRUE(answer.error().text().starts_with("feedback transport failed: ")) << answer.error().text();
}

TEST_F(FeedbackTransport, AReceiptOfTheServedPlanIsAcceptedFullyVerifiedThenAnIdenticalRetry) {
    const auto plan = bundle("res-1", "pub-2026-12-01");
    ASSERT_TRUE(plan) << plan.error().text();
    EXPECT_EQ(plan->generation, 42u);
    ASSERT_EQ(plan->canonical_files.size(), 1u);
    EXPECT_EQ(plan->canonical_files[0].path, "SKILL.md");
    ASSERT_EQ(plan->runtime_files.size(), 2u);
    EXPECT_EQ(plan->runtime_files[1].path, ".nimbrel-source/rev-10/SKILL.md");
    const auto bundle_request = routes.received().back();
    EXPECT_EQ(bundle_request.target, "/api/v1/consumer/resources/res-1/publications/pub-2026-12-01/bundle?host=claude-code");

    const auto first = send_receipt(receipt_of(*plan));
    ASSERT_TRUE(first) << first.error().text();
    EXPECT_EQ(first->acknowledgement, ReceiptAcknowledgement::Accepted);
    EXPECT_TRUE(first->fully_verified);
    // receipt_of gives an equal request for the same plan, so the gateway can recognise the repeat
    // and answer with the first receipt's id instead of a new one.
    const auto again = send_receipt(receipt_of(*plan));
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->acknowledgement, ReceiptAcknowledgement::IdenticalRetry);
    EXPECT_EQ(again->receipt_id, first->receipt_id);

    // Dropping the last runtime file removes the copy under .nimbrel-source and leaves SKILL.md.
    // The gateway still takes the receipt but no longer calls it fully verified, so acceptance and
    // verification are separate results.
    auto altered = receipt_of(*plan);
    altered.runtime_files.pop_back();
    const auto partial = send_receipt(altered);
    ASSERT_TRUE(partial) << partial.error().text();
    EXPECT_FALSE(partial->fully_verified);
    const auto sent = routes.received().back();
    EXPECT_EQ(sent.headers.get("content-type"), "application/json");
    expect_credential_only_in_authorization();
}

TEST_F(FeedbackTransport, ABindingAnsweredWithAnyJsonSucceedsAndAnEmptyBodyIsInvalidData) {
    ASSERT_TRUE(bind("receipt-1"));
    ASSERT_EQ(routes.bindings().size(), 1u);
    // Comparing the whole string pins the key order and the spelling of the host as well as the
    // values.
    EXPECT_EQ(routes.received().back().body, R"({"receipt_id":"receipt-1","host":"codex","session_id":"session-1"})");

    // A binding returns no data, yet its answer must still parse as JSON; an empty body does not,
    // even with a success status.
    routes.script(std::string(testing::kFeedbackBindingsPath), answer_of({}));
    const auto empty = bind("receipt-1");
    ASSERT_FALSE(empty);
    EXPECT_TRUE(empty.error().text().starts_with("feedback data is invalid: ")) << empty.error().text();
}

TEST_F(FeedbackTransport, TheRoutesRefuseAUserGatewayToken) {
    // This token lacks the device prefix, but the later exchanges check the characters and leave
    // the rest to the gateway, so the request is sent and answered with 401. The enrolment
    // credential below has the prefix, passes the local check and is refused by the gateway in the
    // same way. std::get throws if the error is of another kind.
    credential = "gateway-user-token-canary";
    const auto plan = bundle("res-2", "pub-2026-12-02");
    ASSERT_FALSE(plan);
    EXPECT_EQ(std::get<FeedbackError::Rejected>(plan.error().kind).status, 401);
    const auto unknown = enrol("ostrdev_1_never-issued");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(std::get<FeedbackError::Rejected>(unknown.error().kind).status, 401);
}

}  // namespace
}  // namespace ostrel::feedback
