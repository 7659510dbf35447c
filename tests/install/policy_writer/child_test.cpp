/*
 * Runs the policy writer from inbox to outcome on a `WriterMachine`. A test drops request files,
 * starts the writer, then compares its exit code, the Claude policy values, the result in the
 * outbox and the captured log. A served request gives 0, a refusal or failure gives 1, and missing
 * arguments give 2. Requests that decode but fail a later check get a failed result; files that
 * cannot be accepted or decoded leave only a log entry. Ownership and modes are part of what is
 * tested, so the tests need root.
 */
#include "install/policy_writer/child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <set>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "install/policy_writer/inbox.hpp"
#include "install/policy_writer/writer_machine.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"
#include "support/unprivileged.hpp"

namespace ostrel::install::policy_writer::child {
namespace {

namespace fs = std::filesystem;
using elevated_job::ElevatedResult;
using testing::WriterMachine;

// `errors_of` selects events by this message, so it must match the writer's log text exactly.
constexpr std::string_view kRequestFailed = "policy write request failed";

class WriterRun : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp also keeps the test body from running, so no test meets a host that
        // was not installed.
        if (::geteuid() != 0) GTEST_SKIP() << "the writer runs as root";
        host.install();
        // Stores the trust anchor for this signer in the machine policy; without it the writer
        // refuses the manifest, as the "unpinned" case shows.
        host.pin(signer);
    }

    std::vector<std::string> errors_of(const testing::LogCapture& logs) const {
        std::vector<std::string> out;
        // An event without an error field still adds an empty string, so the size of the list
        // equals the number of failures.
        for (const auto& event : logs.with_message(kRequestFailed)) out.push_back(event.field("error").value_or(""));
        return out;
    }

    WriterMachine host;
    testing::ManifestRoutes signer;
};

TEST_F(WriterRun, AppliesAVerifiedRequestAndAnswersTheRequester) {
    const auto request = WriterMachine::request(signer);
    const auto dropped = host.drop(request);
    testing::LogCapture logs;
    EXPECT_EQ(host.run_writer(), 0);

    // The request is consumed, so a later run cannot apply it again.
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_EQ(host.claude_value("inferenceGatewayBaseUrl"), "http://127.0.0.1:48217");
    // The token from the request becomes the API key that Claude presents to the local gateway.
    EXPECT_EQ(host.claude_value("inferenceGatewayApiKey"), request.host_token);
    EXPECT_NE(host.claude_value("managedMcpServers").value_or("").find("http://127.0.0.1:48217/mcp/acme-tickets"),
              std::string::npos);

    const auto result = host.result(request);
    ASSERT_TRUE(result.has_value());
    EXPECT_EQ(result->job_id, request.job_id);
    const auto* completed = std::get_if<elevated_job::state::Completed>(&result->outcome);
    ASSERT_NE(completed, nullptr);
    ASSERT_EQ(completed->steps.size(), 1u);
    EXPECT_EQ(completed->steps[0].operation, "policy");
    EXPECT_EQ(completed->steps[0].target, "SOFTWARE\\Policies\\Claude in the machine policy folder");
    EXPECT_EQ(completed->steps[0].policies.size(), 1u);
    // Beyond the single fields, the result must pass the shared result check for this job id and
    // the writer's expected steps.
    EXPECT_TRUE(elevated_job::check_result(*result, request.job_id, 0, spool::expected_writer_steps()).has_value());

    const auto written = logs.with_message("machine policy written from a verified manifest");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0].target, kTarget);
    EXPECT_EQ(written[0].field("job"), request.job_id);
    EXPECT_EQ(written[0].field("servers"), "2");
    EXPECT_TRUE(logs.with_message(std::string(kRequestFailed)).empty());
    // The token was just written to the policy, so the run did handle it; none of the captured log
    // fields may contain it.
    for (const auto& event : logs.events()) {
        for (const auto& [name, value] : event.fields)
            EXPECT_EQ(value.find(request.host_token), std::string::npos) << event.message << " " << name;
    }
}

TEST_F(WriterRun, TheResultBelongsToTheRequesterAloneAndReplacesWhatWasPlantedThere) {
    // The writer serves just the enrolled account, so nobody must be enrolled before its request
    // can succeed.
    host.enrol(testing::kNobody);
    const auto request = WriterMachine::request(signer, testing::kManifestPayload, testing::kNobody);
    host.drop(request, testing::kNobody);
    const auto victim = host.dir() / "victim";
    testing::write_file(victim, "untouched");
    const auto result_file = spool::result_path(host.layout, request);
    // The link is waiting at the exact path of the result. A writer that opened this path and
    // followed the link would overwrite the victim with root's rights; the link has to be replaced
    // instead.
    fs::create_symlink(victim, result_file);
    EXPECT_EQ(host.run_writer(), 0);

    EXPECT_EQ(testing::read_file(victim), "untouched");
    struct stat st {};
    // lstat describes the entry itself, so a link that was still there would not pass as a regular
    // file.
    ASSERT_EQ(::lstat(result_file.c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_uid, testing::kNobody);
    // The mask includes the setuid, setgid and sticky bits, so the mode must be 0600 and nothing
    // more.
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    // The result is the sole name in the outbox, which also shows that no temporary file was left
    // behind.
    EXPECT_EQ(testing::names_in(host.layout.outbox), std::set<std::string>{result_file.filename().string()});
    testing::run_as_nobody([&] {
        EXPECT_TRUE(json::read_text<ElevatedResult>(testing::read_file(result_file)).has_value());
        // Deletion depends on the outbox folder's permissions as well as the file's owner, so it
        // is tried under the real account.
        EXPECT_EQ(::unlink(result_file.c_str()), 0) << "the requester may delete its own result";
    });
    EXPECT_FALSE(fs::exists(result_file));
}

TEST_F(WriterRun, NullModelsKeepTheMachinesModelList) {
    host.set_machine_value(config::store::PolicyKey::Claude, "inferenceModels", R"(["acme-large"])");
    // This request carries no models, which means leave the list alone, not empty it.
    host.drop(WriterMachine::request(signer));
    EXPECT_EQ(host.run_writer(), 0);
    EXPECT_EQ(host.claude_value("inferenceModels"), R"(["acme-large"])");

    auto with_models = WriterMachine::request(signer);
    // A request that does carry a list replaces the machine's list instead of merging with it:
    // acme-large is gone afterwards.
    with_models.models = R"(["acme-small"])";
    host.drop(with_models);
    EXPECT_EQ(host.run_writer(), 0);
    EXPECT_EQ(host.claude_value("inferenceModels"), R"(["acme-small"])");
}

TEST_F(WriterRun, RequestsThatFailTheChecksGetAFailedResultAndChangeNothing) {
    // A second signer whose key is not pinned; its envelope is well formed but does not verify
    // against the anchor.
    testing::ManifestRoutes stranger;
    const struct {
        std::string name;
        // Edits the request before it is dropped, while `machine` alters the host's policy. A case
        // that needs only one of the two leaves the other empty.
        std::function<void(PolicyWriteRequest&)> change;
        std::function<void()> machine;
        // Compared as a prefix, so a case can leave out details such as the reason a signature
        // failed. The gateway is reported without the trailing slash that the request gave it.
        std::string error;
    } cases[] = {
        {"unpinned", [](PolicyWriteRequest&) {},
         [&] {
             config::store::RegistryPolicyStore policies(host.machine.policy);
             const std::vector<std::string> names{"manifestTrust"};
             ASSERT_TRUE(
                 policies.delete_values(config::store::PolicyHive::Machine, config::store::PolicyKey::Own, names));
         },
         "no signing trust anchor in the machine policy; the writer refuses an unverifiable manifest"},
        {"other gateway", [](PolicyWriteRequest& r) { r.gateway = "https://evil.example/"; }, [] {},
         "the request names gateway https://evil.example but the machine anchor is pinned for "
         "https://gw.acme.example"},
        {"foreign signature",
         [&](PolicyWriteRequest& r) {
             r.envelope = WriterMachine::request(stranger).envelope;
         },
         [] {}, "manifest signature: "},
        {"short host token", [](PolicyWriteRequest& r) { r.host_token = "abc"; }, [] {},
         "policy: invalid policy configuration: request: host_token must be 43 URL-safe Base64 characters"},
        {"header name", [](PolicyWriteRequest& r) { r.headers = {{"X Team", "a"}}; }, [] {},
         "policy: invalid policy configuration: request: a header name is not an HTTP token"},
        {"header value", [](PolicyWriteRequest& r) { r.headers = {{"X-Team", "a\r\nInjected: 1"}}; }, [] {},
         "policy: invalid policy configuration: request: a header value holds a control character"},
    };
    for (const auto& c : cases) {
        // Each case gets its own policy folder, so values from one case cannot hide or cause a
        // failure in the next. The anchor lives in that folder and has to be pinned again.
        host.machine.policy.machine_root = host.dir() / ("policy-" + c.name);
        host.pin(signer);
        // Runs after the pin because the "unpinned" case deletes the anchor that was just stored.
        c.machine();
        auto request = WriterMachine::request(signer);
        c.change(request);
        const auto dropped = host.drop(request);
        testing::LogCapture logs;
        EXPECT_EQ(host.run_writer(), 1) << c.name;
        EXPECT_FALSE(fs::exists(dropped)) << c.name;
        EXPECT_EQ(host.claude_value("inferenceGatewayBaseUrl"), std::nullopt) << c.name;
        const auto result = host.result(request);
        ASSERT_TRUE(result.has_value()) << c.name;
        const auto* failed = std::get_if<elevated_job::state::Failed>(&result->outcome);
        ASSERT_NE(failed, nullptr) << c.name;
        // No step is listed because the request was refused before a policy was written.
        EXPECT_TRUE(failed->steps.empty());
        EXPECT_TRUE(failed->error.starts_with(c.error)) << c.name << ": " << failed->error;
        // The log and the requester receive the same text, and it must not contain the host token.
        EXPECT_EQ(errors_of(logs), std::vector<std::string>{failed->error}) << c.name;
        EXPECT_EQ(failed->error.find(request.host_token), std::string::npos);
    }
}

TEST_F(WriterRun, UnreadableRequestsAreDeletedWithoutAResult) {
    // Returns raw JSON rather than a request object, so cases can add keys or wrong types that the
    // C++ type could not hold.
    const auto valid = [&] {
        json::Value encoded = WriterMachine::request(signer);
        return encoded;
    };
    const auto text = [](const json::Value& v) { return v.dump(); };
    const struct {
        std::string name;
        // Puts the entry in the inbox and returns the path that must be gone after the run.
        std::function<fs::path(const std::string& file)> plant;
        // Only part of the logged error. Links, FIFOs, extra hard links and a wrong owner share
        // one wording.
        std::string error;
    } cases[] = {
        {"link",
         [&](const std::string& file) {
             // The target holds a valid request, so the link is the only reason to refuse it.
             const auto target = host.dir() / "elsewhere.json";
             testing::write_file(target, text(valid()));
             fs::create_symlink(target, host.layout.inbox / file);
             return host.layout.inbox / file;
         },
         "request is not a regular file"},
        {"fifo",
         [&](const std::string& file) {
             // Opening a FIFO for reading normally blocks until someone opens it for writing. A
             // writer that did so would hang here instead of failing.
             EXPECT_EQ(::mkfifo((host.layout.inbox / file).c_str(), 0600), 0);
             return host.layout.inbox / file;
         },
         "request is not a regular file"},
        {"hard link",
         [&](const std::string& file) {
             const auto path = host.drop(file, text(valid()));
             // The second name lies outside the inbox, yet it raises the link count to 2, and that
             // is enough for a refusal.
             fs::create_hard_link(path, host.dir() / "second-name");
             return path;
         },
         "request is not a regular file"},
        {"someone else's",
         [&](const std::string& file) { return host.drop(file, text(valid()), testing::kNobody); },
         "request is not a regular file"},
        {"oversized",
         [&](const std::string& file) {
             auto body = text(valid());
             // Pads the body to one byte over the limit. Trailing spaces are valid JSON, so size
             // is the only fault; the next test pads to exactly the limit and is accepted.
             body.append(kMaxRequestBytes + 1 - body.size(), ' ');
             return host.drop(file, body);
         },
         "request exceeds the size limit"},
        {"unknown key",
         [&](const std::string& file) {
             auto v = valid();
             // Unknown keys are refused rather than ignored.
             v["extra"] = 1;
             return host.drop(file, text(v));
         },
         "decode request "},
        {"upper-case job id",
         [&](const std::string& file) {
             auto v = valid();
             // A job id must be in lower case; the same digits in capitals do not decode.
             v["job_id"] = "0F8FAD5B-D9CB-469F-A165-70867728950E";
             return host.drop(file, text(v));
         },
         "decode request "},
        {"secret in a bad slot",
         [&](const std::string& file) {
             auto v = valid();
             // Puts a secret where a port belongs. A decoding error that quoted the bad value
             // would leak it into the log, which the loop below checks for.
             v["loopback_port"] = std::string(testing::kCanarySecret);
             return host.drop(file, text(v));
         },
         "decode request "},
        {"version 2",
         [&](const std::string& file) {
             auto v = valid();
             // An unsupported version gets a message of its own instead of a general decoding
             // error.
             v["version"] = 2;
             return host.drop(file, text(v));
         },
         "policy write request protocol 2 is unsupported; expected 1"},
    };
    for (const auto& c : cases) {
        const auto planted = c.plant("request-" + c.name + ".json");
        testing::LogCapture logs;
        EXPECT_EQ(host.run_writer(), 1) << c.name;
        // symlink_status looks at the entry itself; plain `exists` would follow a link and report
        // on its target.
        EXPECT_FALSE(fs::exists(fs::symlink_status(planted))) << c.name;
        // No result is written for these, so the log entry is the only trace of the failure.
        EXPECT_TRUE(testing::names_in(host.layout.outbox).empty()) << c.name;
        const auto errors = errors_of(logs);
        ASSERT_EQ(errors.size(), 1u) << c.name;
        EXPECT_NE(errors[0].find(c.error), std::string::npos) << c.name << ": " << errors[0];
        EXPECT_EQ(errors[0].find(testing::kCanarySecret), std::string::npos) << errors[0];
        EXPECT_EQ(host.claude_value("inferenceGatewayBaseUrl"), std::nullopt) << c.name;
    }
    // Taking the link out of the inbox must not delete the file it pointed to.
    EXPECT_TRUE(fs::exists(host.dir() / "elsewhere.json"));
}

TEST_F(WriterRun, OnlyRequestFilesAreTakenAndAFailureDoesNotStopTheNext) {
    // Builds a valid request padded to exactly the size limit, and keeps its job id to predict the
    // name of the result.
    const auto exact = [&] {
        json::Value v = WriterMachine::request(signer);
        auto body = v.dump();
        body.append(kMaxRequestBytes - body.size(), ' ');
        return std::pair{v["job_id"].get<std::string>(), body};
    }();
    // This malformed request makes the run return 1, but the valid one beside it must still be
    // applied and answered.
    host.drop("request-0-first.json", "{ not json");
    // The extension may be in capitals, the prefix may not: ".JSON" is served, while
    // "REQUEST-1.json" counts as a stray file.
    host.drop("request-" + exact.first + ".JSON", exact.second);
    const auto capitals = host.drop("REQUEST-1.json", "{}");
    const auto other_extension = host.drop("request-2.json.part", "{}");
    testing::LogCapture logs;
    EXPECT_EQ(host.run_writer(), 1);
    EXPECT_EQ(errors_of(logs).size(), 1u);
    std::set<std::string> taken;
    for (const auto& event : logs.with_message("inbox entry is not a request; taken out"))
        taken.insert(event.field("entry").value_or(""));
    EXPECT_EQ(taken, (std::set<std::string>{capitals.string(), other_extension.string()}));
    // Strays are taken out too, not skipped, but they are logged apart from failures and get no
    // result.
    EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
    EXPECT_EQ(testing::names_in(host.layout.outbox), std::set<std::string>{spool::result_file_name(exact.first)});
    EXPECT_EQ(host.claude_value("inferenceGatewayBaseUrl"), "http://127.0.0.1:48217");
}

// Whatever another account leaves in the inbox is gone after one run, each entry logged once,
// so the path unit has nothing left to start the writer for; the next request is served.
TEST_F(WriterRun, TheInboxDrainsWhateverAnotherAccountPlants) {
    const auto precious = host.dir() / "precious";
    testing::write_file(precious, "root's");
    const auto& inbox = host.layout.inbox;
    testing::run_as_nobody([&] {
        // A folder with contents cannot be removed by a plain unlink, and this one is named like a
        // request. The link inside it points at root's file, to catch a cleanup that follows
        // links.
        fs::create_directories(inbox / "request-dir.json" / "deeper");
        testing::write_file(inbox / "request-dir.json" / "deeper" / "file", "x");
        fs::create_symlink(precious, inbox / "request-dir.json" / "deeper" / "link");
        fs::create_directory(inbox / "folder");
        EXPECT_EQ(::mkfifo((inbox / "request-fifo.json").c_str(), 0600), 0);
        EXPECT_EQ(::mkfifo((inbox / "pipe").c_str(), 0600), 0);
        testing::write_file(inbox / "notes.txt", "junk");
        // An unfinished temporary file, as left behind when a sender stops midway. Its name does
        // not fit a request, so it is taken out as a stray.
        testing::write_file(inbox / ".tmpK1lled", R"({"version":1)");
    });
    testing::LogCapture logs;
    EXPECT_EQ(host.run_writer(), 1);
    EXPECT_TRUE(testing::names_in(inbox).empty());

    // A multiset, so an entry logged twice makes the comparison fail. The two messages name the
    // entry in different fields, `request` and `entry`, and both are gathered here.
    std::multiset<std::string> logged;
    for (const auto& event : logs.with_message(kRequestFailed)) logged.insert(event.field("request").value_or(""));
    for (const auto& event : logs.with_message("inbox entry is not a request; taken out"))
        logged.insert(event.field("entry").value_or(""));
    std::multiset<std::string> planted;
    for (const auto* name : {"request-dir.json", "folder", "request-fifo.json", "pipe", "notes.txt", ".tmpK1lled"})
        planted.insert((inbox / name).string());
    EXPECT_EQ(logged, planted);

    // The folders wait in a quarantine only root can reach.
    const auto quarantine = host.layout.root / "quarantine";
    struct stat st {};
    ASSERT_EQ(::lstat(quarantine.c_str(), &st), 0);
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    // Two names: request-dir.json and folder. The files and FIFOs are not kept there.
    EXPECT_EQ(testing::names_in(quarantine).size(), 2u);

    // The failures above must not block later work: a good request is served while the quarantine
    // still holds both folders.
    const auto request = WriterMachine::request(signer);
    host.drop(request);
    EXPECT_EQ(host.run_writer(), 0);
    EXPECT_TRUE(testing::names_in(inbox).empty());
    EXPECT_EQ(host.claude_value("inferenceGatewayApiKey"), request.host_token);

    // A day later the quarantine is emptied, and the link inside is removed, not followed.
    const platform::Fd held(::open(quarantine.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_GE(held.get(), 0);
    // An age of zero seconds makes the folders old enough at once, so the test need not wait. The
    // function works from an open directory handle rather than a path.
    inbox::empty_quarantine(held.get(), std::chrono::seconds(0));
    EXPECT_TRUE(testing::names_in(quarantine).empty());
    EXPECT_EQ(testing::read_file(precious), "root's");
}

// Two names of one file are both refused: taking the first out must not clear the second.
TEST_F(WriterRun, EveryNameOfAHardLinkedRequestIsRefused) {
    // The request itself is valid. Removing one name lowers the link count from 2 to 1, after
    // which the other would look like an ordinary file if it were judged only then.
    const auto first = host.drop(WriterMachine::request(signer));
    const auto second = host.layout.inbox / "request-second.json";
    fs::create_hard_link(first, second);
    testing::LogCapture logs;
    EXPECT_EQ(host.run_writer(), 1);
    auto errors = errors_of(logs);
    // The order in which the inbox is read is not part of the contract, so both lists are sorted
    // before they are compared.
    std::ranges::sort(errors);
    std::vector<std::string> expected;
    for (const auto& name : {first, second})
        expected.push_back(fmt::format("read request {}: request is not a regular file", name.string()));
    std::ranges::sort(expected);
    EXPECT_EQ(errors, expected);
    EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
    EXPECT_TRUE(testing::names_in(host.layout.outbox).empty());
    EXPECT_EQ(host.claude_value("inferenceGatewayBaseUrl"), std::nullopt);
}

// Only the account install --apply enrolled steers the machine policy.
TEST_F(WriterRun, RequestsOfAnyOtherAccountAreRefused) {
    const struct {
        std::string name;
        // Contents of the stamp file, which tells the writer whom to serve. The first case enrols
        // uid 1, shown as S-1-22-1-1; the second names no account, and that serves nobody rather
        // than everybody.
        std::string stamp;
        std::string error;
    } cases[] = {
        {"another account enrolled", WriterMachine::stamp_for(1),
         fmt::format("the policy writer serves only the account install --apply enrolled (S-1-22-1-1); the request "
                     "of S-1-22-1-{} is refused",
                     testing::kNobody)},
        {"no account enrolled", R"({"ostrel_version":"0.74.0","request_version":1})",
         "the policy writer has no enrolled account; re-run install --apply through sudo or pkexec from the user's "
         "own account"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Replaces the stamp from the installation, so the pinned anchor and everything else stay
        // valid and only the enrolment differs.
        testing::write_file(host.layout.stamp(), c.stamp);
        const auto request = WriterMachine::request(signer, testing::kManifestPayload, testing::kNobody);
        host.drop(request, testing::kNobody);
        testing::LogCapture logs;
        EXPECT_EQ(host.run_writer(), 1);
        // The request decodes and names its job, so the refused account still gets an answer it
        // can read.
        const auto result = host.result(request);
        ASSERT_TRUE(result.has_value());
        const auto* failed = std::get_if<elevated_job::state::Failed>(&result->outcome);
        ASSERT_NE(failed, nullptr);
        EXPECT_EQ(failed->error, c.error);
        EXPECT_EQ(errors_of(logs), std::vector<std::string>{c.error});
        EXPECT_EQ(host.claude_value("inferenceGatewayBaseUrl"), std::nullopt);
        EXPECT_TRUE(testing::names_in(host.layout.inbox).empty());
    }
}

TEST_F(WriterRun, RefusalsLeaveTheInboxAlone) {
    const auto dropped = host.drop(WriterMachine::request(signer));
    // A copy, so the relative data root affects one case while `host` keeps its working layout.
    auto relative = host.machine;
    relative.data_root = "var/lib";
    const struct {
        std::vector<std::string> args;
        spool::Machine machine;
        int code;
        std::string message;
        std::string field;
        std::string value;
    } cases[] = {
        {{(host.dir() / "elsewhere").string()}, host.machine, 1,
         "spool root argument does not name this computer's policy-writer root", "expected",
         host.layout.root.string()},
        {{host.layout.root.string()}, relative, 1, "cannot resolve writer root", "error",
         "resolve machine ProgramData: ProgramData is not an absolute path"},
    };
    for (const auto& c : cases) {
        testing::LogCapture logs;
        // Calls `run` directly to choose the arguments. The root passed in must match the one
        // derived from the machine; it cannot send the writer to another folder.
        EXPECT_EQ(run(c.args, c.machine), c.code) << c.message;
        const auto events = logs.with_message(c.message);
        ASSERT_EQ(events.size(), 1u) << c.message;
        EXPECT_EQ(events[0].level, obs::Level::Error);
        EXPECT_EQ(events[0].target, kTarget);
        EXPECT_EQ(events[0].field(c.field), c.value);
        // These runs stop before the inbox is touched, so the waiting request survives for a
        // later, correct start.
        EXPECT_TRUE(fs::exists(dropped));
    }
    // Missing arguments have their own exit code, 2, apart from the 1 of a refused run.
    EXPECT_EQ(run({}, host.machine), 2);

    // Mode 0777 lacks the sticky bit, so any account could rename or delete another's requests.
    // The writer refuses the whole run instead of reading from such a folder.
    fs::permissions(host.layout.inbox, fs::perms(0777));
    {
        testing::LogCapture logs;
        EXPECT_EQ(host.run_writer(), 1);
        ASSERT_EQ(logs.with_message("unsafe writer directories").size(), 1u);
        EXPECT_TRUE(fs::exists(dropped));
    }
    // Restores the sticky bit and lets others add files without listing them. Otherwise the next
    // check could fail because of the mode and not the account.
    fs::permissions(host.layout.inbox, fs::perms(01733));

    // Without root the writer returns 1, even with good directories and a valid request waiting.
    testing::run_as_nobody([&] { EXPECT_EQ(host.run_writer(), 1); });
    EXPECT_TRUE(fs::exists(dropped));
}

TEST_F(WriterRun, AnEmptyInboxIsQuietAndATrailingSlashStillNamesTheRoot) {
    // Captures from Info upwards: a run with nothing to do must add no line at that level or
    // above.
    testing::LogCapture logs(obs::Level::Info);
    EXPECT_EQ(run(std::vector<std::string>{host.layout.root.string() + "/"}, host.machine), 0);
    EXPECT_TRUE(logs.events().empty());
}

}  // namespace
}  // namespace ostrel::install::policy_writer::child
