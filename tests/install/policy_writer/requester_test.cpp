/*
 * Runs request_write, the requester's side of the policy writer, against a temporary machine. It
 * puts a request in the inbox, polls the outbox for the result and then compares the machine
 * policy with what was asked. The fixture installs the writer and pins a signer. Each case then
 * chooses who answers: the real writer, a thread that makes up a result, or nobody. Whoever
 * answers has to be waiting before request_write is called, because that call blocks until a
 * result or the time limit.
 */
#include <unistd.h>

#include <chrono>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/policy_writer/spool.hpp"
#include "install/policy_writer/writer_machine.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::policy_writer::spool {
namespace {

namespace fs = std::filesystem;
using elevated_job::ElevatedResult;
using testing::WriterMachine;
using namespace std::chrono_literals;

// The second value bounds the whole wait. It matches the half minute for which
// answer_when_requested watches the inbox, so a slow answer still arrives in time.
constexpr Polling kQuick{5ms, 30s};

// A result as a writer puts it in place: whole at once, so the polling requester never reads half.
void put(const fs::path& path, std::string_view text) {
    // The partial file sits beside its target, so the rename stays within one filesystem and
    // replaces the name in a single step.
    const auto part = path.string() + ".part";
    testing::write_file(part, text);
    fs::rename(part, path);
}
// For cases that expect no usable answer: 150ms is all they spend waiting.
constexpr Polling kImpatient{5ms, 150ms};

// Starts every case from a complete installation enrolled for root, with the signer's key pinned.
// Cases then take away or change what they need to.
class Requester : public ::testing::Test {
protected:
    void SetUp() override {
        if (::geteuid() != 0) GTEST_SKIP() << "the spool is root's";
        host.install();
        host.pin(signer);
    }

    // Answers the next request with `result` for its job, without touching the machine policy.
    std::thread answer_with(std::function<ElevatedResult(const std::string& job_id)> result) {
        // The thread answers one round of requests and ends, so each request_write needs its own.
        // It uses the fixture's host through `this` and must be joined before the case returns.
        return testing::answer_when_requested(host.layout.inbox, [this, result = std::move(result)] {
            for (const auto& name : testing::names_in(host.layout.inbox)) {
                // Cuts the job id out of the file name: for request-a-b.json, 16 characters less
                // the 13 of both fixed parts leaves 3, read from position 8, giving a-b.
                const auto job = name.substr(std::string_view("request-").size(),
                                             name.size() - std::string_view("request-.json").size());
                json::Value encoded = result(job);
                // The result is in place before the request goes, so there is no moment at which
                // the job has neither file.
                put(host.layout.outbox / result_file_name(job), encoded.dump());
                fs::remove(host.layout.inbox / name);
            }
        });
    }

    // A well-formed success for the given job, with one policy step and one receipt. It claims a
    // machine write without making one.
    static ElevatedResult completed(const std::string& job) {
        const auto receipt =
            json::read_text<PolicyReceipt>(R"({"outcome":{"Written":"machine"},"names":[],"location":"HKLM"})").value();
        return ElevatedResult{2, job,
                              elevated_job::state::Completed{{{"policy", std::string(kPolicyTarget), {receipt}}}}};
    }

    WriterMachine host;
    testing::ManifestRoutes signer;
};

TEST_F(Requester, AUsersRequestIsWrittenByTheRealWriterAndItsResultCleanedUp) {
    // The installation was stamped for root, so the stamp is rewritten to serve the account that
    // asks here.
    host.enrol(testing::kNobody);
    const auto request = WriterMachine::request(signer, testing::kManifestPayload, testing::kNobody);
    testing::AnswerProcess writer(host.layout.inbox, [&] { return host.run_writer(); });
    testing::run_as_nobody([&] {
        const auto steps = request_write(request, host.machine, kQuick);
        ASSERT_TRUE(steps.has_value()) << steps.error().text();
        ASSERT_EQ(steps->size(), 1u);
        EXPECT_EQ((*steps)[0].operation, "policy");
        EXPECT_EQ((*steps)[0].policies.size(), 1u);
    });
    // Waits for the forked writer to end, so the folders and policy below are read after its work.
    // A 3 here would mean that it saw no request.
    EXPECT_EQ(writer.exit_code(), 0);
    EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
    EXPECT_TRUE(testing::names_in(host.layout.outbox).empty());
    EXPECT_EQ(host.claude_value("inferenceGatewayApiKey"), request.host_token);
    // Nothing but the path unit starts the writer.
    EXPECT_EQ(host.systemctl_log().find("start"), std::string::npos);
}

TEST_F(Requester, ASilentOrStuckWriterTimesOutAndTheRequestStays) {
    const auto silent = WriterMachine::request(signer);
    const auto timed_out = request_write(silent, host.machine, kImpatient);
    ASSERT_FALSE(timed_out.has_value());
    EXPECT_EQ(timed_out.error().text(), "the policy writer did not answer within 60s");
    EXPECT_TRUE(fs::exists(request_path(host.layout, silent)));
    // The next answering thread reacts to whatever request it finds first and then ends. With this
    // one left behind it could answer the old job and leave the new one without a result.
    fs::remove(request_path(host.layout, silent));

    // Started is a valid result but not a final one, so the requester goes on polling until its
    // limit.
    auto stuck = answer_with([](const std::string& job) {
        return ElevatedResult{2, job, elevated_job::state::Started{}};
    });
    const auto still_started = request_write(WriterMachine::request(signer), host.machine, kImpatient);
    // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that
    // is still joinable ends the whole test program.
    stuck.join();
    ASSERT_FALSE(still_started.has_value());
    EXPECT_TRUE(still_started.error().as<PolicyWriterError::Timeout>()) << still_started.error().text();
}

TEST_F(Requester, TheWritersFailureAndADamagedResultAreReported) {
    config::store::RegistryPolicyStore policies(host.machine.policy);
    const std::vector<std::string> pin{"manifestTrust"};
    // Takes away the anchor that SetUp pinned, so the real writer refuses the manifest and reports
    // that as its result.
    ASSERT_TRUE(policies.delete_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Own, pin));
    auto writer = testing::answer_when_requested(host.layout.inbox, [&] { host.run_writer(); });
    const auto failed = request_write(WriterMachine::request(signer), host.machine, kQuick);
    writer.join();
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error().text(),
              "policy writer result: elevated installation failed after verified steps []: no signing trust anchor in "
              "the machine policy; the writer refuses an unverifiable manifest");

    // The text breaks off inside a key. Since put renames a finished file into place, the decoding
    // error comes from the content and not from a read in mid-write.
    auto damaged = testing::answer_when_requested(host.layout.inbox, [&] {
        for (const auto& name : testing::names_in(host.layout.inbox))
            put(host.layout.outbox / ("result-" + name.substr(8)), R"({"version":2,"job_)");
    });
    const auto undecodable = request_write(WriterMachine::request(signer), host.machine, kQuick);
    damaged.join();
    ASSERT_FALSE(undecodable.has_value());
    EXPECT_TRUE(undecodable.error().text().starts_with("decode writer result: ")) << undecodable.error().text();
}

TEST_F(Requester, SuccessIsBelievedOnlyWhenTheMachinePolicyShowsIt) {
    // A real write comes first, so that the policy holds managedMcpServers as a value the next
    // request must see removed.
    host.drop(WriterMachine::request(signer));
    ASSERT_EQ(host.run_writer(), 0);
    ASSERT_TRUE(host.claude_value("managedMcpServers").has_value());
    for (const auto& name : testing::names_in(host.layout.outbox)) fs::remove(host.layout.outbox / name);

    // The manifest now has no servers, and the answer claims a write that never happened.
    const auto request = WriterMachine::request(
        signer, testing::edited_payload([](nlohmann::json& p) { p["managed_mcp_servers"] = nlohmann::json::array(); }));
    auto liar = answer_with(completed);
    const auto refused = request_write(request, host.machine, kQuick);
    liar.join();
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "the policy writer task is registered but reported success but the machine policy still differs for "
              "managedMcpServers");
    // A refused success keeps its result file, whereas an accepted one is cleaned up.
    EXPECT_TRUE(fs::exists(result_path(host.layout, request)));

    // A different port is a different gateway address for Claude Desktop.
    auto moved = WriterMachine::request(signer);
    // The helper builds requests for port 48217, so the base URL stored by the first write no
    // longer matches this request.
    moved.loopback_port = 48218;
    auto liar_again = answer_with(completed);
    const auto stale = request_write(moved, host.machine, kQuick);
    liar_again.join();
    ASSERT_FALSE(stale.has_value());
    EXPECT_NE(stale.error().text().find("differs for inferenceGatewayBaseUrl"), std::string::npos)
        << stale.error().text();
}

TEST_F(Requester, AWriterThatCannotServeIsNotAskedAtAll) {
    const struct {
        std::function<void()> damage;
        std::string error;
    } cases[] = {
        {[&] { testing::write_file(host.layout.stamp(), R"({"ostrel_version":"0.80.0","request_version":2})"); },
         "the policy writer task is registered but the installed writer (0.80.0) speaks request protocol 2; this "
         "ostrel speaks 1 — re-run install --apply as root (sudo or pkexec)"},
        {[&] { ASSERT_TRUE(remove_writer_task(host.machine).has_value()); },
         "the policy writer task is not registered on this computer"},
    };
    // The damage adds up: the second case still has the wrong stamp, yet reports the missing task,
    // so registration is judged before the stamp. The empty inbox shows that both refusals come
    // before a request is written.
    for (const auto& c : cases) {
        c.damage();
        const auto refused = request_write(WriterMachine::request(signer), host.machine, kImpatient);
        ASSERT_FALSE(refused.has_value());
        EXPECT_EQ(refused.error().text(), c.error);
        EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
    }
}

}  // namespace
}  // namespace ostrel::install::policy_writer::spool
