// The prompt hook's drain of a session's comms inbox, over real journals in a temporary config
// tree, and as the built executable with the hook input on standard input.
#include "cli/comms_drain.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "basedirs.hpp"
#include "brand_record.hpp"
#include "proxy/comms.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::cli::comms_drain {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


// Journal lines as the proxy writes them.
std::string line(std::string_view from, std::string_view preview, std::string_view session = "xy") {
    return fmt::format(R"({{"messageId":"m-{}","sessionId":"{}","from":"{}","deliveryClass":"notify","preview":"{}"}})",
                       from, session, from, preview) +
           "\n";
}

std::string expected_output(std::string_view context) {
    return fmt::format(R"({{"hookSpecificOutput":{{"hookEventName":"UserPromptSubmit","additionalContext":"{}"}}}})",
                       context) +
           "\n";
}

// The id of a process that has ended and been reaped.
pid_t dead_pid() {
    const pid_t pid = ::fork();
    if (pid == 0) ::_exit(0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    return pid;
}

class CommsDrain : public ::testing::Test {
protected:
    CommsDrain() : env({{"HOME", dir.path().string()}, {"XDG_CONFIG_HOME", (dir / "config").string()}}) {}

    // The drains of this process use the current brand's folders, the executable its own.
    fs::path inbox() const { return *basedirs::config_dir(env, *brand) / "inbox"; }

    void append(std::string_view session, std::string_view text) const {
        const auto written = ostrel::proxy::comms::append_inbox(inbox() / fmt::format("{}.jsonl", session), text);
        ASSERT_TRUE(written) << written.error();
    }

    testing::TempDir dir;
    platform::Environment env;
    const brand::Brand* brand = &brand::current();
};

TEST_F(CommsDrain, InputWithoutAUsableSessionPrintsNothingAndLeavesTheInbox) {
    append("xy", line("alice", "hello"));
    for (const std::string_view input : {"", "not json", "[]", "{}", R"({"session_id":""})", R"({"session_id":"../ /"})",
                                         R"({"session_id":7})", R"({"session_id":"x)"}) {
        EXPECT_EQ(drain(input, env), std::nullopt) << input;
    }
    EXPECT_EQ(testing::read_file(inbox() / "xy.jsonl"), line("alice", "hello"));
    EXPECT_EQ(drain(R"({"session_id":"nobody"})", env), std::nullopt);
    EXPECT_EQ(testing::names_in(inbox()), std::set<std::string>{"xy.jsonl"});
}

// The session id is cut to the characters a file name may safely carry; lines that do not parse
// (not JSON, a field missing, blank) are skipped, a CRLF ending counts as a line end, and the
// journal is gone once it is printed.
TEST_F(CommsDrain, DrainsTheSessionJournalAndSkipsBrokenLines) {
    append("xy", line("alice", "hello") + "{not json\n" + R"({"from":"carol"})" + "\n\n" +
                     line("bob", "second").insert(line("bob", "second").size() - 1, "\r") + R"({"from":"dan","pre)");
    append("other", line("eve", "not yours", "other"));
    EXPECT_EQ(drain(R"({"session_id":"../x y","cwd":"/tmp"})", env),
              expected_output(R"(\t[comms] @alice — hello\n\t[comms] @bob — second)"));
    EXPECT_EQ(testing::names_in(inbox()), std::set<std::string>{"other.jsonl"});
    EXPECT_EQ(drain(R"({"session_id":"xy"})", env), std::nullopt);
}

TEST_F(CommsDrain, AJournalOfOnlyBrokenLinesIsConsumedSilently) {
    append("xy", "garbage\n{\"from\":\"a\"}\n\xff\xfe\n");
    EXPECT_EQ(drain(R"({"session_id":"xy"})", env), std::nullopt);
    EXPECT_TRUE(testing::names_in(inbox()).empty());
}

// A journal line that is not UTF-8 must not hold back the lines around it.
TEST_F(CommsDrain, ALineThatIsNotUtf8IsSkippedLikeAnyBrokenLine) {
    append("xy", line("alice", "one") + "\xc3(\n" + line("bob", "two"));
    EXPECT_EQ(drain(R"({"session_id":"xy"})", env),
              expected_output(R"(\t[comms] @alice — one\n\t[comms] @bob — two)"));
}

// Drain files of ended runs go back to their journals before this run takes its own, so a
// stranded message of this session is delivered now; a live drain's file and names that are not
// drain files are left alone.
TEST_F(CommsDrain, StrandedDrainFilesAreRestoredFirst) {
    testing::ChildProcess live({"/bin/sleep", "30"});
    append("abc", line("new", "after the crash", "abc"));
    const auto stranded = fmt::format("abc.jsonl.{}.draining", dead_pid());
    const auto other = fmt::format("def.jsonl.{}.draining", dead_pid());
    const auto busy = fmt::format("ghi.jsonl.{}.draining", live.pid());
    testing::write_file(inbox() / stranded, line("old", "before the crash", "abc"));
    testing::write_file(inbox() / other, line("x", "for def", "def"));
    testing::write_file(inbox() / busy, line("y", "in hand", "ghi"));
    testing::write_file(inbox() / ".jsonl.1.draining", "no session");
    testing::write_file(inbox() / "abc.1.draining", "no journal");

    EXPECT_EQ(drain(R"({"session_id":"abc"})", env),
              expected_output(R"(\t[comms] @new — after the crash\n\t[comms] @old — before the crash)"));
    EXPECT_EQ(testing::names_in(inbox()), (std::set<std::string>{"def.jsonl", busy, ".jsonl.1.draining", "abc.1.draining"}));
    EXPECT_EQ(testing::read_file(inbox() / "def.jsonl"), line("x", "for def", "def"));
    EXPECT_EQ(testing::mode_of(inbox() / "def.jsonl"), 0600u);
    EXPECT_EQ(testing::read_file(inbox() / busy), line("y", "in hand", "ghi"));
}

TEST_F(CommsDrain, RestoreCountsWhatItRestoredAndNamesTheStepThatFailed) {
    EXPECT_EQ(restore_stranded(env), 0u);  // no inbox folder yet
    append("a", line("a", "1", "a"));
    testing::write_file(inbox() / fmt::format("a.jsonl.{}.draining", dead_pid()), line("b", "2", "a"));
    testing::write_file(inbox() / fmt::format("b.jsonl.{}.draining", dead_pid()), line("c", "3", "b"));
    EXPECT_EQ(restore_stranded(env), 2u);
    EXPECT_EQ(testing::read_file(inbox() / "a.jsonl"), line("a", "1", "a") + line("b", "2", "a"));

    // A folder in a drain file's place cannot be read.
    const auto unreadable = inbox() / fmt::format("c.jsonl.{}.draining", dead_pid());
    fs::create_directory(unreadable);
    auto failed = restore_stranded(env);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(fmt::format("read {}: ", unreadable.string()))) << failed.error();
    fs::remove(unreadable);

    // A file in the inbox folder's place cannot be listed.
    fs::remove_all(inbox());
    testing::write_file(inbox(), "");
    failed = restore_stranded(env);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().starts_with(fmt::format("enumerate {}: ", inbox().string()))) << failed.error();
}

// A failed restore is a warning; the session's own journal is still delivered.
TEST_F(CommsDrain, AFailedRestoreDoesNotStopTheDrain) {
    append("xy", line("alice", "hello"));
    fs::create_directory(inbox() / fmt::format("zz.jsonl.{}.draining", dead_pid()));
    testing::LogCapture log;
    EXPECT_EQ(drain(R"({"session_id":"xy"})", env), expected_output(R"(\t[comms] @alice — hello)"));
    ASSERT_EQ(log.with_message("could not restore a stranded comms drain file").size(), 1u);
}

// The executable as the hook runs it: the answer alone on standard output, exit 0, whether or
// not there is anything to deliver; of several drains racing for one journal exactly one gets it.
class CommsDrainCommand : public CommsDrain {
protected:
    CommsDrainCommand() { brand = &app::brand_record; }

    struct Run {
        int status;
        std::string out;
    };

    std::unique_ptr<testing::ChildProcess> start(std::string_view input, const std::string& name) {
        testing::write_file(dir / (name + ".in"), input);
        const std::vector<std::string> environment{"HOME=" + dir.path().string(),
                                                   "XDG_CONFIG_HOME=" + (dir / "config").string(),
                                                   "PATH=/usr/bin:/bin"};
        return std::make_unique<testing::ChildProcess>(
            std::vector<std::string>{ostrel::testing::executable(), "comms-drain"}, (dir / (name + ".err")).string(),
            (dir / (name + ".out")).string(), (dir / (name + ".in")).string(), environment);
    }

    Run finish(testing::ChildProcess& child, const std::string& name) {
        const auto status = child.wait(60s);
        EXPECT_TRUE(status);
        return {status ? *status : -1, testing::read_file(dir / (name + ".out"))};
    }
};

TEST_F(CommsDrainCommand, PrintsTheHookAnswerAndAlwaysExitsWithZero) {
    append("xy", line("alice", "hello"));
    struct Case {
        std::string input;
        std::string out;
    };
    const Case cases[] = {
        {R"({"session_id":"xy","hook_event_name":"UserPromptSubmit"})", expected_output(R"(\t[comms] @alice — hello)")},
        {R"({"session_id":"xy"})", ""},  // already drained
        {"not json", ""},
        {"", ""},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const auto name = fmt::format("run{}", i);
        auto child = start(cases[i].input, name);
        const auto run = finish(*child, name);
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0) << cases[i].input;
        EXPECT_EQ(run.out, cases[i].out) << cases[i].input;
    }

    // A broken inbox: the warning goes to standard error, standard output stays empty.
    fs::remove_all(inbox());
    testing::write_file(inbox(), "");
    auto child = start(R"({"session_id":"xy"})", "broken");
    const auto run = finish(*child, "broken");
    EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
    EXPECT_EQ(run.out, "");
    EXPECT_NE(testing::read_file(dir / "broken.err").find("could not restore a stranded comms drain file"),
              std::string::npos);
}

// Overlapping drains share out the journal and a stranded drain file of the session: each
// message is delivered once, whichever run takes it.
TEST_F(CommsDrainCommand, RacingDrainsDeliverEachMessageOnce) {
    append("xy", line("alice", "hello"));
    testing::write_file(inbox() / fmt::format("xy.jsonl.{}.draining", dead_pid()), line("bob", "stranded"));
    std::vector<std::unique_ptr<testing::ChildProcess>> children;
    for (int i = 0; i < 4; ++i) children.push_back(start(R"({"session_id":"xy"})", fmt::format("race{}", i)));
    std::multiset<std::string> delivered;
    for (int i = 0; i < 4; ++i) {
        const auto run = finish(*children[static_cast<std::size_t>(i)], fmt::format("race{}", i));
        EXPECT_TRUE(WIFEXITED(run.status) && WEXITSTATUS(run.status) == 0);
        if (run.out.empty()) continue;
        const auto context =
            nlohmann::json::parse(run.out).at("hookSpecificOutput").at("additionalContext").get<std::string>();
        for (std::size_t start = 0, end = 0; end != std::string::npos; start = end + 1) {
            end = context.find('\n', start);
            delivered.insert(context.substr(start, end - start));
        }
    }
    EXPECT_EQ(delivered, (std::multiset<std::string>{"\t[comms] @alice — hello", "\t[comms] @bob — stranded"}));
    EXPECT_TRUE(testing::names_in(inbox()).empty());
}

}  // namespace
}  // namespace ostrel::cli::comms_drain
