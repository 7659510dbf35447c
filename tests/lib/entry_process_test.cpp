// The built executable run as a child process with its own HOME and XDG folders and no
// terminal: exit codes and output of the start and of the command line's own answers.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <map>

#include <gtest/gtest.h>

#include "brand_record.hpp"
#include "cli/help.hpp"
#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/scratch_home.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::lib {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;


struct Outcome {
    int exit_code = -1;
    std::string out;
    std::string err;
};

struct EntryProcess : ::testing::Test {
    testing::TempDir dir;
    std::map<std::string, std::string> env = [this] {
        auto vars = testing::scratch_home(dir.path());
        vars["TMPDIR"] = (dir / "tmp").string();
        return vars;
    }();

    void SetUp() override { fs::create_directories(dir / "tmp"); }

    // Runs `binary` with `args` in a new session (no controlling terminal), standard input
    // from /dev/null and exactly the variables of `env`.
    Outcome run(const std::vector<std::string>& args, const fs::path& binary = ostrel::testing::executable()) {
        std::vector<std::string> argv{"/usr/bin/env", "-i"};
        for (const auto& [name, value] : env) argv.push_back(name + "=" + value);
        argv.insert(argv.end(), {"/usr/bin/setsid", "--wait", binary.string()});
        argv.insert(argv.end(), args.begin(), args.end());
        const fs::path out = dir / "stdout", err = dir / "stderr";
        testing::ChildProcess child(argv, err.string(), out.string());
        const auto status = child.wait(60s);
        Outcome outcome;
        if (status && WIFEXITED(*status)) outcome.exit_code = WEXITSTATUS(*status);
        outcome.out = testing::read_file(out);
        outcome.err = testing::read_file(err);
        return outcome;
    }
};

TEST_F(EntryProcess, VersionAndHelpAnswerWithoutAnyConfiguration) {
    const std::string version = "quenlo-ostrel 0.74.0 (";
    for (const char* word : {"--version", "-V", "version"}) {
        const auto outcome = run({word, "--anything", "else"});
        EXPECT_EQ(outcome.exit_code, 0) << word;
        EXPECT_TRUE(outcome.out.starts_with(version)) << word << ": " << outcome.out;
        EXPECT_EQ(outcome.out, cli::version_line(app::brand_record)) << word;
        EXPECT_EQ(outcome.err, "") << word;
    }
    for (const char* word : {"help", "--help", "-h"}) {
        const auto outcome = run({word});
        EXPECT_EQ(outcome.exit_code, 0) << word;
        EXPECT_EQ(outcome.out, cli::help_text(app::brand_record)) << word;
    }
    // Nothing was created for answers that need no folders.
    EXPECT_TRUE(fs::is_empty(dir / "config"));
}

TEST_F(EntryProcess, RefusedCommandLinesWarnAndShowTheHelpOnStandardError) {
    struct Case {
        std::vector<std::string> args;
        std::string warning;
        int exit_code;
        bool help;
    };
    const Case cases[] = {
        {{"frob", "--whatever"}, "unknown command: frob", 64, true},
        {{"sync", "--help"}, "sync: unknown flag `--help`", 64, true},
        {{"sync", "--interval", "--watch"}, "sync: `--interval` needs a value but was followed by the flag `--watch`", 64,
         true},
        {{"dev-web", "--port", "5"}, "unknown command: dev-web", 64, true},
        {{"drive", "STATUS"}, "drive: unknown subcommand STATUS; use status, sync or conflicts", 64, false},
        {{"feedback-status"}, "feedback-status: device enrollment is required", 1, false},
    };
    const std::string help = cli::help_text(app::brand_record);
    for (const auto& c : cases) {
        const auto outcome = run(c.args);
        EXPECT_EQ(outcome.exit_code, c.exit_code) << c.warning;
        EXPECT_EQ(outcome.out, "") << c.warning;
        // The brand is registered before logging is set up: warnings carry its app slug.
        EXPECT_NE(outcome.err.find("[quenlo-ostrel] WARN " + c.warning), std::string::npos) << outcome.err;
        EXPECT_EQ(outcome.err.ends_with(help), c.help) << c.warning;
    }
}

TEST_F(EntryProcess, WithoutArgumentsTheConsoleDecidesBetweenGuiAndRun) {
    // A new session with no terminal on any descriptor but a display: GUI mode, which ends at
    // once when that display does not answer.
    env["DISPLAY"] = ":99";
    const auto outcome = run({});
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_NE(outcome.err.find("WARN gui: failed to build event loop: "), std::string::npos) << outcome.err;
    // Without a display there is no window to show: the default command runs, and with no
    // credential yet it says so.
    env.erase("DISPLAY");
    const auto headless = run({});
    EXPECT_NE(headless.exit_code, 70) << headless.err;
    EXPECT_NE(headless.err.find("no credential available"), std::string::npos) << headless.err;
}

TEST_F(EntryProcess, AnInvalidBuiltInDefaultGatewayEndsTheStartAsAnInternalError) {
    const auto outcome = run({"--version"}, ostrel::testing::build_path("tests/broken-gateway-entry"));
    EXPECT_EQ(outcome.exit_code, 70);
    EXPECT_EQ(outcome.out, "");
    EXPECT_NE(outcome.err.find("WARN config: brand default_gateway_url failed validation"), std::string::npos)
        << outcome.err;
}

// What writes of a killed process left beside the program's files goes when the next command
// starts, once old enough not to be another process's write in flight.
TEST_F(EntryProcess, ACommandClearsStaleTemporariesFromTheProgramsFolders) {
    const auto config = dir / "config" / std::string(app::brand_record.short_slug);
    const auto cache = dir / "cache" / std::string(app::brand_record.brand_dir);
    const std::vector<fs::path> stale{config / ".tmpQ7x2Lp", cache / ".tmp9aZ0bC"};
    const std::vector<fs::path> kept{config / ".tmpFresh0", config / "quenlo-ostrel.pat"};
    for (const auto& group : {stale, kept}) {
        for (const auto& path : group) {
            fs::create_directories(path.parent_path());
            testing::write_file(path, "a copy of a secret");
        }
    }
    for (const auto& path : stale) fs::last_write_time(path, fs::file_time_type::clock::now() - 120s);
    fs::last_write_time(kept[1], fs::file_time_type::clock::now() - 120s);

    // An answer that runs no command leaves them.
    EXPECT_EQ(run({"--version"}).exit_code, 0);
    for (const auto& path : stale) EXPECT_TRUE(fs::exists(path)) << path;

    run({"status"});
    for (const auto& path : stale) EXPECT_FALSE(fs::exists(path)) << path;
    for (const auto& path : kept) EXPECT_TRUE(fs::exists(path)) << path;
}

// Output nobody can receive is dropped; the command still ends as it would have.
TEST_F(EntryProcess, HelpIntoAPipeNobodyReadsOrAClosedOutputStillExitsZero) {
    std::vector<std::string> args{"/usr/bin/env", "-i"};
    for (const auto& [name, value] : env) args.push_back(name + "=" + value);
    args.insert(args.end(), {ostrel::testing::executable(), "help"});
    std::vector<char*> argv;
    for (auto& arg : args) argv.push_back(arg.data());
    argv.push_back(nullptr);
    for (const bool closed : {false, true}) {
        SCOPED_TRACE(closed ? "closed standard output" : "pipe without a reader");
        int pipe_fds[2];
        ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
        ::close(pipe_fds[0]);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            if (closed) ::close(STDOUT_FILENO);
            else ::dup2(pipe_fds[1], STDOUT_FILENO);
            const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
            ::dup2(null, STDERR_FILENO);
            ::execv(argv[0], argv.data());
            ::_exit(127);
        }
        ::close(pipe_fds[1]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// The start's steps, seen through their effects on a copy of the executable with a leftover
// "<executable>.old" and a stale hand-off marker beside it.
struct StartOrder : EntryProcess {
    fs::path binary = dir / "bin" / "ostrel";
    fs::path old = dir / "bin" / "ostrel.old";
    fs::path marker = dir / "data" / "quenlo" / "ostrel.handoff";

    void SetUp() override {
        EntryProcess::SetUp();
        fs::create_directories(binary.parent_path());
        fs::copy_file(ostrel::testing::executable(), binary);
        testing::write_file(old, "previous build");
        fs::create_directories(marker.parent_path());
        testing::write_file(marker, "");
        fs::last_write_time(marker, fs::file_time_type::clock::now() - 120s);
    }
};

TEST_F(StartOrder, AnUnparsableLogFilterStopsTheStartBeforeTheHandoffAndTheCleanUp) {
    env["OSTREL_LOG"] = "info,=nonsense[";
    const auto outcome = run({"--version"}, binary);
    EXPECT_EQ(outcome.exit_code, 1);
    EXPECT_TRUE(outcome.err.starts_with("ostrel startup failed: invalid OSTREL_LOG filter: ")) << outcome.err;
    EXPECT_TRUE(outcome.err.ends_with("\n"));
    EXPECT_EQ(outcome.out, "");
    EXPECT_TRUE(fs::exists(marker));
    EXPECT_TRUE(fs::exists(old));
}

TEST_F(StartOrder, AWorkingStartClearsTheMarkerAndTheOldExecutableBeforeTheCommandLine) {
    const auto outcome = run({"--version"}, binary);
    EXPECT_EQ(outcome.exit_code, 0) << outcome.err;
    EXPECT_EQ(outcome.out, cli::version_line(app::brand_record));
    EXPECT_FALSE(fs::exists(marker));
    EXPECT_FALSE(fs::exists(old));
    EXPECT_TRUE(fs::exists(binary));
}

}  // namespace
}  // namespace ostrel::lib
