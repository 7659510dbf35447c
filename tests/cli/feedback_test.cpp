// `device-enroll` and `feedback-status` run as the built executable under a scratch HOME against
// the test gateway's feedback routes. The device credential is a canary: after every run it may
// appear nowhere but in the token file and the private device record.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "cli/command_process.hpp"
#include "feedback/enrol.hpp"
#include "feedback/outbox.hpp"
#include "support/gateway_feedback_routes.hpp"

namespace ostrel::cli {
namespace {

namespace fs = std::filesystem;
using testing::CommandProcess;

// A failing `device-enroll` must end its error with this advice, which the refusal cases look for
// on stderr beside the specific reason.
constexpr std::string_view kEnrolHint = "; use --token-file with an administrator-issued device credential";

// Each test starts unenrolled in its own scratch tree. The helpers split the work: `enrol_with`
// writes the token file and runs the command, `run_checked` looks for leaks after the run, and
// `record` reads back what was stored.
class FeedbackCommands : public CommandProcess {
protected:
    // The base set-up has to come first, because the config is written into the tree it prepares.
    // The credential is issued here but not yet used, so a test that wants an enrolled device must
    // call `enrol_with` itself.
    void SetUp() override {
        CommandProcess::SetUp();
        write_config();
        credential = feedback_routes.issue_credential("canary-cli-device-credential", "device-1", "consumer-1");
    }

    // Files directly in this folder are the ones `run_checked` does not search for credentials, so
    // a path change here also moves that exemption.
    fs::path feedback_folder() const {
        return dir / "state" / std::string(app::brand_record.brand_dir) / "metadata" / "feedback";
    }
    fs::path token_file() const { return dir / "token"; }

    // Runs the command and checks that no credential shows in its output or anywhere in the state
    // folder (the logs among it) but the private feedback folder.
    Outcome run_checked(const std::vector<std::string>& args) {
        // The checks below are expectations, not assertions, so every leak is reported and the
        // caller still gets the outcome. The state folder must exist after the run, since the
        // directory iterator throws on a missing root.
        const auto outcome = run(args);
        for (const auto& secret : issued) {
            EXPECT_EQ(outcome.out.find(secret), std::string::npos);
            EXPECT_EQ(outcome.err.find(secret), std::string::npos);
            for (const auto& entry : fs::recursive_directory_iterator(dir / "state")) {
                // Only the direct parent is compared: a file in a subfolder of the feedback folder
                // is still searched. The token file needs no exemption, as it lies outside
                // `state`.
                if (!entry.is_regular_file() || entry.path().parent_path() == feedback_folder()) continue;
                EXPECT_EQ(testing::read_file(entry.path()).find(secret), std::string::npos) << entry.path();
            }
        }
        return outcome;
    }
    // The text is written exactly as given, so surrounding blanks and line ends reach the command.
    Outcome enrol_with(const std::string& token_text) {
        testing::write_file(token_file(), token_text);
        return run_checked({"device-enroll", "--token-file", token_file().string()});
    }
    // `value()` throws when there is no readable record for this gateway, which fails the test
    // instead of comparing against an empty one.
    feedback::enrol::Enrollment record() const {
        return feedback::enrol::read_enrollment(feedback_folder(), gateway.base_url()).value();
    }
    // Use this for further credentials rather than calling the routes directly: it also adds them
    // to the list that later `run_checked` calls search for.
    std::string issue(std::string_view tail, std::string device) {
        auto issued_credential = feedback_routes.issue_credential(tail, std::move(device), "consumer-1");
        issued.push_back(issued_credential);
        return issued_credential;
    }

    testing::FeedbackRoutes feedback_routes{gateway};
    std::string credential;
    // These are the distinctive parts of the tokens, so one entry matches a token with or without
    // its prefix: "canary-refused" covers two of the refusal cases. `SetUp` bypasses `issue`,
    // which is why its credential is watched for here by its tail.
    std::vector<std::string> issued{"canary-cli-device-credential", "canary-refused", "canary-too-long"};
};

TEST_F(FeedbackCommands, EnrolsWithATrimmedTokenAndKeepsTheInstallationIdOfTheSameDevice) {
    const auto first = enrol_with(credential + "\n");
    EXPECT_EQ(first.code, 0) << first.err;
    EXPECT_EQ(first.out, "Device device-1 enrolled for installation feedback\n");
    const auto enrolled = record();
    // The newline written after the credential is gone from the stored value; the header check
    // below shows the same for the value that was sent.
    EXPECT_EQ(enrolled.credential, credential);
    struct stat st {};
    ASSERT_EQ(::stat((feedback_folder() / "device.json").c_str(), &st), 0);
    // The mask drops the file type bits and leaves the permissions: read and write for the owner,
    // nothing for anyone else.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    const auto sent = feedback_routes.received();
    // Asserted rather than expected, because the next line indexes the first request.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].headers.get("authorization"), "Bearer " + credential);

    // Blanks in front and a CRLF behind are trimmed too. The device is still device-1, so the
    // installation id must survive this second enrolment.
    ASSERT_EQ(enrol_with("  " + credential + "\r\n").code, 0);
    EXPECT_EQ(record().installation_id, enrolled.installation_id);

    // A credential for another device replaces the record, and the installation id must change
    // with it.
    const auto other = enrol_with(issue("canary-second-device", "device-2"));
    EXPECT_EQ(other.code, 0) << other.err;
    EXPECT_EQ(other.out, "Device device-2 enrolled for installation feedback\n");
    EXPECT_NE(record().installation_id, enrolled.installation_id);
}

TEST_F(FeedbackCommands, AFailedEnrolmentWarnsAndLeavesTheRecordAsItWas) {
    ASSERT_EQ(enrol_with(credential).code, 0);
    // The whole file is kept as bytes, so a failure that rewrote any field, not just the
    // credential, would show.
    const auto before = testing::read_file(feedback_folder() / "device.json");

    struct Case {
        std::string token;
        std::string error;
        bool reaches_gateway;
    };
    // The first token is 10 + 15 + 232 = 257 bytes and the second lacks the `ostrdev_1_` prefix;
    // both are refused locally. The third is well formed but was not issued, so it is sent and the
    // gateway answers 401.
    const Case cases[] = {
        {"ostrdev_1_canary-too-long" + std::string(232, 'k'), "device enrollment is required", false},  // 257 bytes
        {"canary-refused", "device enrollment is required", false},
        {"ostrdev_1_canary-refused", "feedback request rejected with status 401: ", true},
    };
    for (const auto& c : cases) {
        // The routes keep counting across runs, so each case compares with the count just before
        // it: it stays at 1 for the first two cases and rises to 2 for the third.
        const auto sent_before = feedback_routes.received().size();
        const auto outcome = enrol_with(c.token);
        EXPECT_EQ(outcome.code, 1) << c.token;
        EXPECT_TRUE(outcome.out.empty()) << outcome.out;
        EXPECT_NE(outcome.err.find("device-enroll: " + c.error), std::string::npos) << outcome.err;
        EXPECT_NE(outcome.err.find(kEnrolHint), std::string::npos) << outcome.err;
        EXPECT_EQ(feedback_routes.received().size(), sent_before + (c.reaches_gateway ? 1 : 0)) << c.token;
        EXPECT_EQ(testing::read_file(feedback_folder() / "device.json"), before);
    }

    // This calls `run_checked` directly because `enrol_with` would create the token file. A
    // missing file is reported as a storage failure, not as a missing enrolment.
    const auto no_file = run_checked({"device-enroll", "--token-file", (dir / "absent").string()});
    EXPECT_EQ(no_file.code, 1);
    EXPECT_NE(no_file.err.find("device-enroll: feedback storage failed: "), std::string::npos) << no_file.err;
}

TEST_F(FeedbackCommands, StatusNeedsAnEnrolmentForTheGatewayInForce) {
    const auto outcome = run_checked({"feedback-status"});
    EXPECT_EQ(outcome.code, 1);
    EXPECT_TRUE(outcome.out.empty());
    EXPECT_NE(outcome.err.find("feedback-status: device enrollment is required"), std::string::npos) << outcome.err;
}

TEST_F(FeedbackCommands, StatusCountsAnEmptyOutboxAsZeros) {
    // Without this enrolment the command would exit with 1 before it counted anything.
    ASSERT_EQ(enrol_with(credential).code, 0);
    const auto outcome = run_checked({"feedback-status"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    // The comparison is exact, so an empty outbox must print these two totals and no entry lines.
    EXPECT_EQ(outcome.out,
              "installation plans: 0 unacknowledged, 0 superseded without verified evidence\n"
              "installation receipts: 0 acknowledged, 0 unacknowledged, 0 fully verified\n");
}

TEST_F(FeedbackCommands, StatusShowsEveryDeliveryStateInKeyOrder) {
    ASSERT_EQ(enrol_with(credential).code, 0);
    // The scope comes from the record the executable will read, so that the outbox filled in this
    // process is the one the command opens.
    const auto scope = feedback::outbox::OutboxScope::from_enrollment(record());
    const auto path = feedback::outbox::outbox_path(feedback_folder(), scope);
    using Delivery = feedback::outbox::DeliveryState;
    const auto at = rfc3339::parse("2026-12-17T10:00:00Z").value();
    // The position in this table decides the generation, 1 to 6. Four states count as
    // unacknowledged, including the conflict and both rejections. Two are acknowledged, and of
    // those only the first carries `true`, which gives one fully verified. ClaudeCode appears
    // twice to show that one host can have several entries.
    const std::pair<feedback::ReceiptHost, Delivery> states[] = {
        {feedback::ReceiptHost::ClaudeCode, Delivery{Delivery::Unacknowledged{}}},
        {feedback::ReceiptHost::OpenCode, Delivery{Delivery::Conflict{}}},
        {feedback::ReceiptHost::Codex, Delivery{Delivery::CredentialRejected{}}},
        {feedback::ReceiptHost::Hermes, Delivery{Delivery::Rejected{422}}},
        {feedback::ReceiptHost::ClaudeDesktop,
         Delivery{Delivery::Acknowledged{{"receipt-9", feedback::ReceiptAcknowledgement::IdenticalRetry, at, true}}}},
        {feedback::ReceiptHost::ClaudeCode,
         Delivery{Delivery::Acknowledged{{"receipt-8", feedback::ReceiptAcknowledgement::Accepted, at, false}}}},
    };
    std::map<std::string, std::string> expected;  // key → line
    ASSERT_TRUE(feedback::outbox::update(path, scope, [&](feedback::outbox::State& state) -> std::expected<void, feedback::FeedbackError> {
        int n = 0;
        for (const auto& [host, delivery] : states) {
            ++n;
            feedback::ConsumerReceiptRequest request{"install-" + std::to_string(n), "pub-" + std::to_string(n),
                                                     "res-1", "rev-1", static_cast<std::uint64_t>(n),
                                                     identifiers::Sha256Digest::parse(std::string(64, 'b')).value(),
                                                     host, at, {}, {}};
            // The key must be computed before the next line moves the request into the entry.
            const auto key = feedback::outbox::entry_key(request).value();
            state.entries.insert_or_assign(key, feedback::outbox::Entry{std::move(request), delivery, 0, at, {}});
        }
        using Pending = feedback::outbox_installations::PendingInstallation;
        sync::manifest::ManagedPublicationRef publication{"pub-1", "res-1", "rev-1", 1,
                                                          identifiers::Sha256Digest::parse(std::string(64, 'b')).value()};
        auto open = Pending::make(publication, feedback::ReceiptHost::Codex, {}, at);
        auto superseded = Pending::make(publication, feedback::ReceiptHost::Hermes, {}, at);
        superseded.superseded = true;
        // The same open installation is stored under two keys and the superseded one under a
        // third, which gives the 2 and 1 in the plans line.
        state.pending_installations.insert_or_assign("a", open);
        state.pending_installations.insert_or_assign("b", open);
        state.pending_installations.insert_or_assign("c", superseded);
        return {};
    }));
    // Indexed by generation minus one, so this order must match the table of states above.
    const std::string lines[] = {
        "ClaudeCode install-1 generation 1: Unacknowledged",
        "OpenCode install-2 generation 2: Conflict",
        "Codex install-3 generation 3: CredentialRejected",
        "Hermes install-4 generation 4: Rejected(422)",
        "ClaudeDesktop install-5 generation 5: Acknowledged(receipt receipt-9, identical_retry, 2026-12-17T10:00:00Z, fully verified)",
        "ClaudeCode install-6 generation 6: Acknowledged(receipt receipt-8, accepted, 2026-12-17T10:00:00Z, not fully verified)",
    };
    // The keys are derived from the requests, so their order need not be the order of insertion.
    // Reading the entries back gives the order in which the command must print them.
    const auto entries = feedback::outbox::pending_entries(path, scope).value();
    std::string want =
        "installation plans: 2 unacknowledged, 1 superseded without verified evidence\n"
        "installation receipts: 2 acknowledged, 4 unacknowledged, 1 fully verified\n";
    // For example, the entry with generation 5 picks `lines[4]`, the ClaudeDesktop line, wherever
    // its key sorts.
    for (const auto& [key, entry] : entries) want += lines[entry.request.generation - 1] + "\n";

    const auto outcome = run_checked({"feedback-status"});
    EXPECT_EQ(outcome.code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, want);
}

TEST_F(FeedbackCommands, AKilledReEnrolmentLeavesTheOldRecordOrTheNewOne) {
    // Kills land anywhere in a run: the delays spread over as long as a whole run took here.
    const auto started = std::chrono::steady_clock::now();
    ASSERT_EQ(enrol_with(credential).code, 0);
    // The added 1 keeps the divisor below from being zero and lets a delay reach the full measured
    // time. The measurement includes writing the token file and the leak search.
    const auto whole_run =
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - started).count() + 1;
    const auto second = issue("canary-kill-device", "device-2");
    // A fixed seed repeats the same raw numbers on each run; the delays still vary with the
    // measured duration.
    std::mt19937 random(20261217);
    for (int trial = 0; trial < 24; ++trial) {
        // Even trials enrol device-2 and odd ones device-1, so the two credentials keep replacing
        // each other.
        testing::write_file(token_file(), trial % 2 == 0 ? second : credential);
        {
            testing::ChildProcess child(command({"device-enroll", "--token-file", token_file().string()}),
                                        (dir / "kill-stderr").string(), (dir / "kill-stdout").string(), "/dev/null",
                                        environment());
            std::this_thread::sleep_for(std::chrono::microseconds(random() % whole_run));
            child.signal(SIGKILL);
            // Any exit status will do, since a short run may finish before the kill. The wait
            // matters: the record must not be read while the child could still be writing.
            const auto status = child.wait(std::chrono::seconds(30));
            ASSERT_TRUE(status);
        }
        const auto text = testing::read_file(feedback_folder() / "device.json");
        const auto read = feedback::enrol::read_enrollment(feedback_folder(), gateway.base_url());
        ASSERT_TRUE(read) << "trial " << trial << ": " << read.error().text() << "\n" << text;
        // Either credential is right, depending on whether the kill came before or after the
        // replacement; a torn or missing record already failed above.
        EXPECT_TRUE(read->credential == credential || read->credential == second);
        // The record, and whatever a killed writer left beside it, stay private.
        for (const auto& entry : fs::directory_iterator(feedback_folder())) {
            struct stat st {};
            ASSERT_EQ(::stat(entry.path().c_str(), &st), 0);
            EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
        }
    }
    // A run that completes after the kills still writes a whole record.
    ASSERT_EQ(enrol_with(second).code, 0);
    EXPECT_EQ(record().credential, second);
}

// A copy of the record a writer killed earlier left beside it holds the device credential: the
// next enrolment removes it. A young one may be a write in flight and stays.
TEST_F(FeedbackCommands, AnEnrolmentRemovesTheCopiesAKilledWriterLeftBesideTheRecord) {
    ASSERT_EQ(enrol_with(credential).code, 0);
    const auto left = feedback_folder() / ".tmpK1lled";
    const auto in_flight = feedback_folder() / ".tmpFresh1";
    // The leftover holds the real credential, as an interrupted write would leave it.
    // `run_checked` does not object, because the file lies directly in the feedback folder.
    testing::write_file(left, testing::read_file(feedback_folder() / "device.json"));
    testing::write_file(in_flight, "{}");
    // Two minutes back makes this copy old, while the other file keeps its fresh time. Age is what
    // separates them here, as both names start with `.tmp`.
    const auto killed_at = std::time(nullptr) - 120;
    const timespec times[2] = {{killed_at, 0}, {killed_at, 0}};
    // If the time could not be set, the copy would look young and the removal check would fail for
    // the wrong reason.
    ASSERT_EQ(::utimensat(AT_FDCWD, left.c_str(), times, 0), 0);

    ASSERT_EQ(enrol_with(credential).code, 0);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(fs::exists(in_flight));
    EXPECT_EQ(record().credential, credential);
}

}  // namespace
}  // namespace ostrel::cli
