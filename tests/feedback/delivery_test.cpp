// The delivery pass, run_receipts and the native session flush over real sockets against the
// test gateway's receipt and binding routes.
#include "feedback/sync.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "digest.hpp"
#include "proxy/forward/body.hpp"
#include "support/forked_child.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/run_coroutine.hpp"
#include "support/temp_dir.hpp"
#include "support/test_gateway.hpp"

namespace ostrel::feedback::sync {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Response;

// A receipt of host "codex" that the routes acknowledge without full verification.
ConsumerReceiptRequest unverified_receipt(std::string publication) {
    // Only the publication differs between calls, which is enough for each receipt to get an
    // outbox entry of its own. The digests are well-formed but belong to no real content.
    return ConsumerReceiptRequest{"install-1",
                                  std::move(publication),
                                  "res-unplanned",
                                  "rev-1",
                                  1,
                                  identifiers::Sha256Digest::parse(std::string(64, 'b')).value(),
                                  ReceiptHost::Codex,
                                  rfc3339::parse("2026-12-17T09:00:00Z").value(),
                                  {FileReadback{"rev-1", "SKILL.md",
                                                identifiers::Sha256Digest::parse(std::string(64, 'a')).value(), 12,
                                                false, ContentCheck::Verified, ContentCheck::Verified}},
                                  {}};
}

// The receipt of a host that installed the fixture's plan exactly: the routes verify it fully.
ConsumerReceiptRequest verified_receipt() {
    // Taken from the plan the routes themselves serve, so that publication, generation and digests
    // agree with what they check against.
    const auto plan = json::read<ConsumerInstallationPlan>(testing::feedback_plan("res-2", "pub-2026-12-02", "codex"))
                          .value();
    ConsumerReceiptRequest request{"install-1",       plan.publication_id, plan.resource_id,
                                   plan.revision_id,  plan.generation,     plan.bundle_digest,
                                   plan.host,         rfc3339::parse("2026-12-17T09:00:00Z").value(),
                                   plan.canonical_files, {}};
    // The plan carries the runtime files as bytes, while a receipt reports what was read back:
    // digest and size are computed here. The canonical files are already in receipt form and pass
    // through unchanged.
    for (const auto& file : plan.runtime_files)
        request.runtime_files.push_back(RuntimeFileReadback{
            file.path, identifiers::Sha256Digest::parse(sha256_hex(file.bytes)).value(), file.bytes.size(),
            file.executable, ContentCheck::Verified, ContentCheck::Verified});
    return request;
}

// Throws on a body that is not JSON or lacks the field, which fails the test.
std::string posted_publication(const testing::RecordedRequest& request) {
    return nlohmann::json::parse(request.body).at("publication_id").get<std::string>();
}

// Gives each test its own home folder, gateway, routes and enrolment. The enrolment exists only in
// memory until enrol_device writes it: pass hands it to deliver_receipts directly, whereas run has
// run_receipts look it up on disk. A test that uses run for a delivery must therefore call
// enrol_device first.
class ReceiptDelivery : public ::testing::Test {
protected:
    void SetUp() override {
        gateway.start();
        // Device and consumer must be the ones in the enrolment below, so that the credential sent
        // belongs to the scope of the outbox.
        credential = routes.issue_credential("canary-delivery-credential", "device-7", "consumer-7");
        // Only works out the path; the folder is not created until something is written to it.
        folder = feedback_dir(env).value();
        enrollment = enrol::Enrollment::create(gateway.base_url(), identifiers::DeviceId::parse("device-7").value(),
                                               identifiers::UserId::parse("consumer-7").value(), credential)
                         .value();
    }

    outbox::OutboxScope scope() const { return outbox::OutboxScope::from_enrollment(*enrollment); }
    fs::path path() const { return outbox::outbox_path(folder, scope()); }

    void enrol_device() const { ASSERT_TRUE(enrol::write_enrollment(*enrollment, folder)); }

    // Returns the entry's key, by which tests look the entry up again and which decides its turn
    // in a pass.
    std::string enqueue(const ConsumerReceiptRequest& request) const {
        return outbox::enqueue_receipt(path(), scope(), request).value();
    }

    // The receipt POSTs the gateway received, by publication id, in order.
    std::vector<std::string> posted_receipts() const {
        std::vector<std::string> posted;
        for (const auto& request : routes.received())
            if (request.target == testing::kFeedbackReceiptsPath) posted.push_back(posted_publication(request));
        return posted;
    }

    // Takes the scope separately from the enrolment so that a test can make the two disagree; the
    // overload below passes the matching one.
    std::expected<void, FeedbackError> pass(outbox::OutboxScope with) {
        return runtime.run(deliver_receipts(*enrollment, path(), std::move(with), runtime.blocking_executor()));
    }
    std::expected<void, FeedbackError> pass() { return pass(scope()); }
    std::expected<void, FeedbackError> run(DeliveryOptions options = {}) {
        return runtime.run(run_receipts(gateway.base_url(), env, runtime.blocking_executor(), std::move(options)));
    }

    // Reads the outbox from disk anew, so it shows what a pass stored; at throws if the entry is
    // gone.
    outbox::Entry entry(const std::string& key) const { return outbox::snapshot(path(), scope()).value().entries.at(key); }

    // Checks both sides for every request: the bearer header is present and the body does not
    // repeat the secret.
    void expect_no_credential_but_in_authorization() const {
        for (const auto& request : routes.received()) {
            EXPECT_EQ(request.headers.get("authorization"), "Bearer " + credential);
            EXPECT_EQ(request.body.find(credential), std::string::npos);
        }
    }

    // The order of these members matters: env is built from dir and routes from gateway, and they
    // are destroyed in reverse.
    testing::TempDir dir;
    platform::Environment env = platform::Environment({{"HOME", (dir / "home").string()}});
    testing::TestGateway gateway;
    testing::FeedbackRoutes routes{gateway};
    testing::AsyncRuntime runtime;
    std::string credential;
    fs::path folder;
    std::optional<enrol::Enrollment> enrollment;
};

TEST_F(ReceiptDelivery, SeventyDueReceiptsGoSixtyFourAtATimeInKeyOrder) {
    // The map sorts by entry key, the order in which a pass sends, which need not be the order of
    // enqueueing.
    std::map<std::string, std::string> by_key;  // entry key → publication id
    for (int i = 0; i < 70; ++i) {
        const auto publication = fmt::format("pub-{:02}", i);
        by_key.emplace(enqueue(unverified_receipt(publication)), publication);
    }
    ASSERT_TRUE(pass());
    std::vector<std::string> in_key_order;
    for (const auto& [key, publication] : by_key) in_key_order.push_back(publication);
    // The first pass stops after 64 of the 70 receipts.
    EXPECT_EQ(posted_receipts(), std::vector<std::string>(in_key_order.begin(), in_key_order.begin() + 64));

    ASSERT_TRUE(pass());
    // The second pass adds the remaining 6 and repeats none of the first 64.
    EXPECT_EQ(posted_receipts(), in_key_order);
    for (const auto& [key, publication] : by_key) EXPECT_TRUE(entry(key).delivery.acknowledged()) << publication;
    // Nothing is due any more: the acknowledgements were not fully verified.
    ASSERT_TRUE(pass());
    EXPECT_EQ(posted_receipts().size(), 70u);
    expect_no_credential_but_in_authorization();
}

TEST_F(ReceiptDelivery, AFailedReceiptIsRetriedLaterWhileThePassGoesOn) {
    const auto first = enqueue(unverified_receipt("pub-a"));
    const auto second = enqueue(unverified_receipt("pub-b"));
    // The smaller key is sent first and so meets the scripted answer, whichever publication it
    // belongs to.
    const auto failing = std::min(first, second);
    const auto other = std::max(first, second);
    // A scripted answer serves one request; the receipt after it gets the routes' normal reply.
    routes.script(std::string(testing::kFeedbackReceiptsPath), Response::json(500, {{"message", "store offline"}}));
    // Taken before the pass, so the retry time, counted from a later moment, cannot fall below
    // this plus 2 seconds.
    const auto before = std::chrono::system_clock::now();
    const auto result = pass();
    // The pass reports the failure although it went on to deliver the other receipt.
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "feedback request rejected with status 500: store offline");

    const auto failed = entry(failing);
    EXPECT_TRUE(std::holds_alternative<outbox::DeliveryState::Unacknowledged>(failed.delivery.value));
    EXPECT_EQ(failed.attempts, 1u);
    EXPECT_GE(failed.next_attempt, before + 2s);
    EXPECT_TRUE(entry(other).delivery.acknowledged());

    // Not due for 2 seconds: an immediate pass posts nothing.
    ASSERT_TRUE(pass());
    EXPECT_EQ(posted_receipts().size(), 2u);
}

TEST_F(ReceiptDelivery, FullyVerifiedReceiptsReportTheirOpenBindingsInSessionOrder) {
    const auto unverified = enqueue(unverified_receipt("pub-plain"));
    const auto verified = enqueue(verified_receipt());
    // Writes the bindings straight into the outbox: s-0 is already reported, and s-b is listed
    // before s-a to show that the ids' order decides, not the order of insertion.
    ASSERT_TRUE(outbox::update(path(), scope(), [&](outbox::State& state) -> std::expected<void, FeedbackError> {
        state.entries.at(unverified).session_bindings = {{"s-1", false}};
        state.entries.at(verified).session_bindings = {{"s-b", false}, {"s-a", false}, {"s-0", true}};
        return {};
    }));
    ASSERT_TRUE(pass());
    const auto delivered = entry(verified);
    const auto* response = delivered.delivery.acknowledged();
    ASSERT_TRUE(response);
    ASSERT_TRUE(response->fully_verified);
    const auto bindings = routes.bindings();
    // Two and not four: s-0 was done before, and s-1 hangs on a receipt that was not fully
    // verified.
    ASSERT_EQ(bindings.size(), 2u);
    EXPECT_EQ(bindings[0], (nlohmann::json{{"receipt_id", response->receipt_id}, {"host", "codex"}, {"session_id", "s-a"}}));
    EXPECT_EQ(bindings[1]["session_id"], "s-b");
    // Reporting flips the flag to true and leaves these bindings in the entry.
    EXPECT_EQ(entry(verified).session_bindings, (std::map<std::string, bool>{{"s-0", true}, {"s-a", true}, {"s-b", true}}));
    EXPECT_FALSE(entry(unverified).delivery.acknowledged()->fully_verified);
    EXPECT_EQ(entry(unverified).session_bindings, (std::map<std::string, bool>{{"s-1", false}}));
}

TEST_F(ReceiptDelivery, AFailedBindingStaysOpenAndDueForTheNextPass) {
    const auto verified = enqueue(verified_receipt());
    ASSERT_TRUE(outbox::update(path(), scope(), [&](outbox::State& state) -> std::expected<void, FeedbackError> {
        state.entries.at(verified).session_bindings = {{"s-a", false}, {"s-b", false}};
        return {};
    }));
    // Only the first binding request, for s-a, fails; one for s-b would have been accepted.
    routes.script(std::string(testing::kFeedbackBindingsPath), Response::json(503, {{"message", "busy"}}));
    const auto result = pass();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "feedback request rejected with status 503: busy");
    // Empty, so s-b was not tried after s-a failed.
    EXPECT_TRUE(routes.bindings().empty());
    EXPECT_EQ(entry(verified).session_bindings, (std::map<std::string, bool>{{"s-a", false}, {"s-b", false}}));

    // The next pass posts no receipt again, only the two bindings.
    ASSERT_TRUE(pass());
    EXPECT_EQ(posted_receipts().size(), 1u);
    EXPECT_EQ(routes.bindings().size(), 2u);
    EXPECT_EQ(entry(verified).session_bindings, (std::map<std::string, bool>{{"s-a", true}, {"s-b", true}}));
}

TEST_F(ReceiptDelivery, AnotherConsumersScopePostsNothing) {
    enqueue(unverified_receipt("pub-a"));
    // Same gateway and device, another consumer: consumer-8 against the enrolment's consumer-7.
    auto foreign = scope();
    foreign.consumer_id = identifiers::UserId::parse("consumer-8").value();
    const auto result = pass(foreign);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "feedback belongs to a different gateway or device");
    // The mismatch is found before any request goes out, so the credential is not sent either.
    EXPECT_TRUE(routes.received().empty());
}

TEST_F(ReceiptDelivery, RunReceiptsDeliversForTheEnrolledDevice) {
    // Puts the record where run_receipts finds it through env's HOME.
    enrol_device();
    const auto key = enqueue(unverified_receipt("pub-a"));
    ASSERT_TRUE(run());
    EXPECT_EQ(posted_receipts(), std::vector<std::string>{"pub-a"});
    EXPECT_TRUE(entry(key).delivery.acknowledged());
}

TEST_F(ReceiptDelivery, RunReceiptsOnAnUnenrolledDeviceWritesNothing) {
    const auto result = run();
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "device enrollment is required");
    // Being refused must not leave an empty feedback folder behind.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_TRUE(routes.received().empty());
}

TEST_F(ReceiptDelivery, AHangingGatewayEndsRunReceiptsAtTheBoundKeepingEarlierOutcomes) {
    enrol_device();
    const auto first = enqueue(unverified_receipt("pub-a"));
    const auto second = enqueue(unverified_receipt("pub-b"));
    // Accepts the request and gives no answer, so that only the bound can end the pass.
    Response hang;
    hang.fault = testing::Fault::Hang;
    // Scripted answers are used in the order given: this one goes to the smaller key, the hanging
    // one to the larger.
    routes.script(std::string(testing::kFeedbackReceiptsPath), Response::json(200, {}));  // undecodable: Data
    routes.script(std::string(testing::kFeedbackReceiptsPath), std::move(hang));
    DeliveryOptions options;
    // Long enough for the first exchange on a local socket, short enough to keep the test quick.
    options.bound = 500ms;
    const auto result = run(std::move(options));
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().text(), "feedback operation timed out: deadline has elapsed");
    // The first outcome was applied before the bound; the hanging one stays due as it was.
    const auto applied = entry(std::min(first, second));
    // The undecodable answer counts as a failed attempt and is already stored when time runs out.
    EXPECT_EQ(applied.attempts, 1u);
    const auto hanging = entry(std::max(first, second));
    // The attempt cut short by the bound is not counted.
    EXPECT_EQ(hanging.attempts, 0u);
    EXPECT_TRUE(std::holds_alternative<outbox::DeliveryState::Unacknowledged>(hanging.delivery.value));
}

TEST_F(ReceiptDelivery, FlushingNativeSessionsRecordsThemOrPutsThemBack) {
    proxy::PendingSessions queue;
    ASSERT_TRUE(queue.insert({"s-1", ReceiptHost::Codex}));
    ASSERT_TRUE(queue.insert({"s-2", ReceiptHost::OpenCode}));
    // An id of 513 characters is one the outbox refuses, which gives the flush one bad pair among
    // good ones.
    ASSERT_TRUE(queue.insert({std::string(513, 'x'), ReceiptHost::Codex}));

    // Unenrolled: every pair goes back.
    const auto unenrolled = flush_native_sessions(queue, gateway.base_url(), env);
    ASSERT_FALSE(unenrolled);
    EXPECT_EQ(unenrolled.error().text(), "device enrollment is required");
    // Nothing could be recorded without an enrolment, and none of the three pairs is lost.
    EXPECT_EQ(queue.size(), 3u);

    enrol_device();
    const auto flushed = flush_native_sessions(queue, gateway.base_url(), env);
    // The flush returns the error of the refused pair though the other two were recorded.
    ASSERT_FALSE(flushed);
    EXPECT_EQ(flushed.error().text(), "feedback belongs to a different gateway or device");
    // Only the refused pair went back into the queue; the recorded ones would otherwise be
    // recorded again on the next flush.
    EXPECT_EQ(queue.drain(), (std::vector<proxy::NativeSession>{{std::string(513, 'x'), ReceiptHost::Codex}}));
    const auto state = outbox::snapshot(path(), scope()).value();
    // A session's key is a JSON array of host and id, so the same id under two hosts stays apart.
    // OpenCode is spelled "open-code" here.
    EXPECT_TRUE(state.sessions.contains(R"(["codex","s-1"])"));
    EXPECT_TRUE(state.sessions.contains(R"(["open-code","s-2"])"));

}

// A process recording sessions is killed at random points; each time the outbox still decodes,
// keeps every session and binding it held before, and the next pass reports what remained.
TEST_F(ReceiptDelivery, AWriterKilledAtAnyPointLosesNothingItHadRecorded) {
    // The receipt gives the recorded sessions something to bind to, and being fully verifiable it
    // lets the pass report them.
    const auto key = enqueue(verified_receipt());
    // A fixed seed repeats the same pauses on each run, though where the kill lands still depends
    // on scheduling.
    std::mt19937 random(20261217);
    std::set<std::string> kept;  // session ids recorded by earlier writers
    for (int trial = 0; trial < 6; ++trial) {
        const auto outbox_path = path();
        const auto outbox_scope = scope();
        testing::ForkedChild writer([&](const testing::ForkedChild::Link& link) {
            // Up to 100 sessions per trial, with the trial number in the id so that trials cannot
            // collide.
            for (int i = 0; i < 100; ++i) {
                const auto recorded = outbox::record_session(outbox_path, outbox_scope, ReceiptHost::Codex,
                                                             fmt::format("t{}-s{:03}", trial, i));
                // Reports only after the first session is stored, so a kill finds at least one. If
                // storing fails, the error text is sent instead and shows up in the parent's
                // check.
                if (i == 0) link.report(recorded ? "writing" : recorded.error().text());
            }
            // Keeps the child alive until it is killed, should it finish all 100 before the pause
            // ends.
            link.park();
        });
        ASSERT_EQ(writer.next_report(), "writing");
        // Between 1 and 60 ms, to spread the kills over different stages of a write.
        std::this_thread::sleep_for(std::chrono::milliseconds(std::uniform_int_distribution(1, 60)(random)));
        writer.kill();

        const auto state = outbox::snapshot(path(), scope());
        ASSERT_TRUE(state) << state.error().text();
        for (const auto& id : kept) EXPECT_TRUE(state->sessions.contains(fmt::format(R"(["codex","{}"])", id))) << id;
        // The parent cannot know how far the child got, so what the outbox holds after the kill
        // counts as recorded.
        for (const auto& [id, reported] : state->entries.at(key).session_bindings) {
            EXPECT_FALSE(reported) << id;
            kept.insert(id);
        }
        ASSERT_TRUE(pass());
        // Leaves no binding behind, so those seen in the next trial are that trial's own.
        EXPECT_TRUE(entry(key).session_bindings.empty());
    }
    // Without this, a run that recorded nothing would pass the comparisons below with two empty
    // sets.
    EXPECT_FALSE(kept.empty());
    std::set<std::string> reported;
    for (const auto& binding : routes.bindings()) reported.insert(binding.at("session_id").get<std::string>());
    EXPECT_EQ(reported, kept);
    // The set above hides repeats; equal counts show that no session was reported twice.
    EXPECT_EQ(routes.bindings().size(), kept.size());
    // A name with ".corrupt-" would mean that an outbox had failed to decode and been set aside.
    for (const auto& file : fs::directory_iterator(folder))
        EXPECT_EQ(file.path().filename().string().find(".corrupt-"), std::string::npos) << file.path();
}

}  // namespace
}  // namespace ostrel::feedback::sync
