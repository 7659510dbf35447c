// The set-up and the crash paths are once per process and end processes, so every case runs
// in a forked child and is judged from its exit, its standard error and the files it left.
#include "obs/log_init.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <functional>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "obs/event.hpp"
#include "obs/fd_write.hpp"
#include "obs/log_file.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::obs::log_init {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using testing::TempDir;

// The status is the raw value from waitpid. An exit code means something only after a normal exit,
// so WIFEXITED is tested before WEXITSTATUS, and likewise for signals.
struct Child {
    int status = 0;
    std::string err;

    bool exited_ok() const { return WIFEXITED(status) && WEXITSTATUS(status) == 0; }
    bool killed_by(int signal) const { return WIFSIGNALED(status) && WTERMSIG(status) == signal; }
};

// Runs `body` in a forked child with standard error captured; the child exits normally (so
// exit handlers run) when `body` returns.
Child run_child(const TempDir& scratch, const std::function<void()>& body) {
    auto err_path = scratch / "stderr.txt";
    // The child works on a copy of the parent's memory, so nothing a body assigns to a captured
    // variable comes back. Bodies report through exit codes, standard error and files instead.
    pid_t pid = ::fork();
    if (pid == 0) {
        // A file needs no reader while the child runs, so a long crash report cannot block it as a
        // full pipe would. Truncating lets several children share one scratch folder without
        // seeing each other's output.
        int fd = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        body();
        // Without this the child would return into the test runner and carry on with the test as a
        // second process.
        std::exit(0);
    }
    Child child;
    ::waitpid(pid, &child.status, 0);
    // Read only after waitpid, when the child can no longer add to it.
    child.err = read_file(err_path);
    return child;
}

// Passing no `dir` stands for a log folder that could not be resolved.
Settings settings_for(const std::optional<fs::path>& dir, std::optional<std::string> format = std::nullopt) {
    return Settings{.app_slug = "quenlo-ostrel", .log_format = std::move(format), .filter = std::nullopt, .log_dir = dir};
}

// The order of the result is unspecified, so callers use it for a count or a single match. The
// folder must exist, since the iterator throws otherwise.
std::vector<fs::path> files_with_prefix(const fs::path& dir, std::string_view prefix) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().starts_with(prefix)) out.push_back(e.path());
    return out;
}

// The dot in the prefix keeps crash reports, which start with "ostrel-crash-", out of the match.
// No file or more than one gives an empty string, which then fails the caller's check on the
// lines.
std::string daily_log(const fs::path& dir) {
    auto files = files_with_prefix(dir, "ostrel.");
    return files.size() == 1 ? read_file(files[0]) : std::string{};
}

// Only lines ended by a newline count: "a\nb" gives just "a", so a line cut off half-way shows up
// as a missing one.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (auto end = text.find('\n'); end != std::string::npos; start = end + 1, end = text.find('\n', start))
        lines.push_back(text.substr(start, end - start));
    return lines;
}

TEST(LogInit, JsonLinesInAnyCaseAndQueuedLinesReachTheFileAtExit) {
    TempDir scratch;
    // Neither folder exists yet, so set-up has to create the parent as well.
    auto logs = scratch / "logs" / "nested";
    auto child = run_child(scratch, [&] {
        // std::_Exit skips exit handlers and leaves a code that tells a failed set-up from a
        // failed check.
        if (startup_error(settings_for(logs, "JsON"))) std::_Exit(3);
        // The body does not drain the queue, so the last of these lines reach the file only if the
        // normal exit writes out what is pending.
        for (int i = 0; i < 5000; ++i) LOG_INFO("nimbrel_ostrel::test", "line", {"i", i});
    });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    auto lines = lines_of(daily_log(logs));
    ASSERT_EQ(lines.size(), 5000u);
    auto last = nlohmann::json::parse(lines.back());
    EXPECT_EQ(last["i"], 4999);
    EXPECT_EQ(last["level"], "INFO");
    EXPECT_TRUE(std::regex_match(last["timestamp"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)")));
    // With a usable log file, INFO lines must not be repeated on standard error.
    EXPECT_EQ(child.err, "");
}

// Lets nothing through. It matters only because it takes the single process-wide subscriber slot
// before set-up asks for it.
class Silent : public Subscriber {
public:
    bool enabled(Level, std::string_view) const override { return false; }
    void on_event(const Event&) override {}
    Level most_verbose() const override { return Level::Off; }
};

TEST(LogInit, FatalErrorsAreReturned) {
    struct Case {
        bool subscriber_first;
        std::optional<std::string> filter;
        std::string_view text;
    };
    // The first row fails on the filter, and its text quotes only the faulty directive, not the
    // whole setting. The second has no filter and fails on the occupied slot.
    const Case cases[] = {
        {false, "info,nimbrel_ostrel=loud",
         "invalid OSTREL_LOG filter: invalid level in log filter directive \"nimbrel_ostrel=loud\""},
        {true, std::nullopt, "a process-wide log subscriber is already installed"},
    };
    for (const auto& c : cases) {
        TempDir scratch;
        auto child = run_child(scratch, [&] {
            if (c.subscriber_first) install_subscriber(std::make_shared<Silent>());
            auto s = settings_for(scratch / "logs");
            s.filter = c.filter;
            auto error = startup_error(std::move(s));
            // Standard error carries the result back to the parent. "no error" makes a wrongly
            // successful set-up fail the comparison with a readable text.
            write_stderr(error ? error->text() : "no error");
        });
        ASSERT_TRUE(child.exited_ok());
        EXPECT_EQ(child.err, c.text);
    }
}

TEST(LogInit, WithALogFileOnlyWarningsAndErrorsReachStandardError) {
    TempDir scratch;
    auto child = run_child(scratch, [&] {
        auto s = settings_for(scratch / "logs");
        s.filter = " ";  // blank: the default filter
        // setup_error is asked second, since it reports on the log file that startup_error has
        // prepared. Either one returning an error ends the child with 3.
        if (startup_error(std::move(s)) || setup_error()) std::_Exit(3);
        LOG_DEBUG("nimbrel_ostrel::sync", "hidden by the default filter");
        // Passes although the DEBUG line before it does not: the default filter is more verbose
        // for this target than for sync.
        LOG_DEBUG("nimbrel_ostrel::proxy::forward", "proxy debug");
        LOG_INFO("nimbrel_ostrel", "\"quoted\"");
        LOG_WARN("nimbrel_ostrel", "warned", {"path", "/x"});
    });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    auto lines = lines_of(daily_log(scratch / "logs"));
    ASSERT_EQ(lines.size(), 3u);
    const std::regex stamp(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z )");
    EXPECT_TRUE(std::regex_search(lines[0], stamp));
    EXPECT_TRUE(lines[0].ends_with(" [quenlo-ostrel] DEBUG proxy debug")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with(" [quenlo-ostrel] INFO quoted")) << lines[1];
    EXPECT_TRUE(lines[2].ends_with(" [quenlo-ostrel] WARN warned path=/x")) << lines[2];
    // Compares all of standard error, so the warning must appear once, exactly as in the file,
    // with nothing else beside it.
    EXPECT_EQ(child.err, lines[2] + "\n");
}

TEST(LogInit, UnusableLogFolderLeavesEverythingOnStandardError) {
    struct Case {
        bool resolvable;
        std::string error_prefix;
    };
    TempDir scratch;
    // A regular file where a parent folder is needed makes creating "file/logs" fail with "Not a
    // directory", whatever rights the test runs with.
    testing::write_file(scratch / "file", "");
    const Case cases[] = {
        {false, "cannot resolve ostrel log directory"},
        {true, "create log directory " + (scratch / "file" / "logs").string() + ": Not a directory"},
    };
    for (const auto& c : cases) {
        auto child = run_child(scratch, [&] {
            auto dir = c.resolvable ? std::optional(scratch / "file" / "logs") : std::nullopt;
            // An unusable folder is not fatal: startup_error has to return nothing, and the reason
            // is kept for setup_error.
            if (startup_error(settings_for(dir))) std::_Exit(3);
            auto error = setup_error();
            // The reason travels as a field of an INFO line, so one check covers both the error
            // text and the fallback of low levels to standard error.
            LOG_INFO("nimbrel_ostrel", "kept", {"error", error ? error->text() : "none"});
        });
        ASSERT_TRUE(child.exited_ok()) << child.err;
        EXPECT_TRUE(child.err.ends_with(" [quenlo-ostrel] INFO kept error=" + c.error_prefix + "\n")) << child.err;
    }
}

// Reads the Linux process status. "Threads:" is 8 characters long, and std::stoi skips the blank
// space after it. If the line is not found, -1 matches neither count the test expects.
int thread_count() {
    std::ifstream status("/proc/self/status");
    for (std::string line; std::getline(status, line);)
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return -1;
}

TEST(LogInit, TheFileAndItsThreadWaitForTheFirstLine) {
    TempDir scratch;
    auto logs = scratch / "logs";
    // A forked child starts with the calling thread alone, so the count begins at 1 however many
    // threads the test runner has.
    auto child = run_child(scratch, [&] {
        if (startup_error(settings_for(logs))) std::_Exit(3);
        // Nothing logged yet: no daily file, no writer thread.
        if (!fs::is_directory(logs) || !files_with_prefix(logs, "ostrel.").empty()) std::_Exit(4);
        if (thread_count() != 1) std::_Exit(5);
        LOG_INFO("nimbrel_ostrel", "first");
        // The main thread and the writer, which the first line has started by the time LOG_INFO
        // returns.
        if (thread_count() != 2) std::_Exit(6);
    });
    // The exit code printed on failure names the step: 3 for set-up, 4 for the folder or an early
    // file, 5 for an early thread, 6 for a missing one.
    ASSERT_TRUE(child.exited_ok()) << WEXITSTATUS(child.status) << child.err;
    EXPECT_TRUE(daily_log(logs).ends_with(" [quenlo-ostrel] INFO first\n"));
}

TEST(LogInit, SetupErrorOpensTheFileAndReportsWhyItCannot) {
    TempDir scratch;
    auto logs = scratch / "logs";
    // Today's daily file name taken by a folder: the folder is usable, the file is not.
    fs::create_directories(logs / daily_file_name(std::chrono::system_clock::now()));
    auto child = run_child(scratch, [&] {
        if (startup_error(settings_for(logs))) std::_Exit(3);
        // startup_error succeeds because the folder itself is fine. Nothing has been logged yet,
        // so this call has to try opening the file to find the error, and its text names the
        // folder, not the file.
        auto error = setup_error();
        LOG_INFO("nimbrel_ostrel", "kept", {"error", error ? error->text() : "none"});
    });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    EXPECT_TRUE(child.err.ends_with(" INFO kept error=open log directory " + logs.string() + ": Is a directory\n"))
        << child.err;
}

TEST(LogInit, CurrentLogFileIsTodaysDailyFile) {
    EXPECT_EQ(current_log_file(std::nullopt), std::nullopt);
    // The test neither creates this folder nor sets logging up: the answer is a path worked out
    // from the folder and today's date.
    auto file = current_log_file(fs::path("/logs"));
    ASSERT_TRUE(file);
    EXPECT_TRUE(std::regex_match(file->string(), std::regex(R"(/logs/ostrel\.\d{4}-\d\d-\d\d\.log)")));
}

// --- crash reports ---

struct CrashFiles {
    fs::path report;
    std::string body;
    std::string log;
};

CrashFiles crash_files(const fs::path& logs) {
    auto reports = files_with_prefix(logs, "ostrel-crash-");
    // Anything but exactly one report gives empty members, which expect_report then rejects by
    // name and header.
    if (reports.size() != 1) return {};
    return {reports[0], read_file(reports[0]), daily_log(logs)};
}

// Runs `action` in a child that installed the panic hook and then set logging up.
Child run_with_crash_reports(const TempDir& scratch, const Settings& settings, const std::function<void()>& action) {
    return run_child(scratch, [&] {
        install_panic_hook();
        if (startup_error(settings)) std::_Exit(3);
        action();
    });
}

// The report names a UTC time stamp; the body's frames follow "backtrace:".
void expect_report(const CrashFiles& files, std::string_view header) {
    EXPECT_TRUE(std::regex_match(files.report.filename().string(),
                                 std::regex(R"(ostrel-crash-\d{8}T\d{6}Z\.log)")))
        << files.report;
    // A failed ASSERT leaves only this helper, so the calling test goes on with its own checks.
    ASSERT_TRUE(files.body.starts_with(header)) << files.body;
    // Demands at least two complete lines after the header, without fixing the frames, which vary
    // by build.
    EXPECT_GT(lines_of(files.body.substr(header.size())).size(), 1u) << "no backtrace frames";
    struct stat st {};
    ASSERT_EQ(::stat(files.report.c_str(), &st), 0);
    // The mask drops the file type bits. Only the owner may read or write a report.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(CrashReport, UncaughtExceptionOnAThread) {
    TempDir scratch;
    auto logs = scratch / "logs";
    auto child = run_with_crash_reports(scratch, settings_for(logs), [] {
        LOG_INFO("nimbrel_ostrel", "last words");
        // An exception that leaves a thread's function calls std::terminate, so the join does not
        // return and the process dies of SIGABRT. The payload is the exception's text, and no
        // source location is known.
        std::thread([] { throw std::runtime_error("boom"); }).join();
    });
    ASSERT_TRUE(child.killed_by(SIGABRT)) << child.status << child.err;
    auto files = crash_files(logs);
    expect_report(files, "panic at <unknown>\npayload: boom\n\nbacktrace:\n");
    auto lines = lines_of(files.log);
    ASSERT_EQ(lines.size(), 2u) << files.log;
    EXPECT_TRUE(lines[0].ends_with("INFO last words"));
    // The panic line comes after the line logged before it and names the report, so a reader of
    // the log can find the backtrace.
    EXPECT_TRUE(lines[1].ends_with(" [quenlo-ostrel] ERROR ostrel panicked crash_log=" + files.report.string() +
                                   " location=<unknown> payload=boom"))
        << lines[1];
    EXPECT_NE(child.err.find(lines[1] + "\n"), std::string::npos);
    // Standard error gets the full report too, in addition to the one-line event.
    EXPECT_NE(child.err.find(files.body + "\n"), std::string::npos);
}

TEST(CrashReport, FatalSignals) {
    struct Case {
        int signal;
        std::optional<std::string> format;
    };
    const Case cases[] = {{SIGABRT, std::nullopt}, {SIGSEGV, std::nullopt}, {SIGFPE, "json"},
                          {SIGBUS, std::nullopt},  {SIGILL, "json"}};
    for (const auto& c : cases) {
        TempDir scratch;
        auto logs = scratch / "logs";
        auto child = run_with_crash_reports(scratch, settings_for(logs, c.format), [&] {
            // A thousand lines just before the signal make it likely that some are still queued
            // when it arrives.
            for (int i = 0; i < 1000; ++i) LOG_INFO("nimbrel_ostrel", "busy", {"i", i});
            if (c.signal == SIGABRT) std::abort();
            // Raised instead of provoked, since a real fault such as a division by zero is
            // undefined behaviour that the compiler may remove.
            std::raise(c.signal);
        });
        // sigabbrev_np gives the name without its prefix, for example "SEGV", so "SIG" is added
        // where the text is built.
        std::string name = sigabbrev_np(c.signal);
        // The child must still die of the signal it received, so that whoever waits for it sees
        // the real cause.
        ASSERT_TRUE(child.killed_by(c.signal)) << name << " " << child.status << child.err;
        auto files = crash_files(logs);
        auto header = "panic at <unknown>\npayload: fatal signal SIG" + name + "\n\nbacktrace:\n";
        expect_report(files, header);
        EXPECT_NE(child.err.find(header), std::string::npos) << child.err;

        // Every line queued before the crash reached the file, then the panic line.
        auto lines = lines_of(files.log);
        ASSERT_EQ(lines.size(), 1001u) << name;
        // "ostrel-crash-" is 13 characters and the stamp 16, as in 20261215T062500Z. The slices
        // 2026, 12 and 15 then give 2026-12-15, the form in which both kinds of log line begin
        // their time.
        auto stamp = files.report.filename().string().substr(13, 16);
        auto date = stamp.substr(0, 4) + "-" + stamp.substr(4, 2) + "-" + stamp.substr(6, 2);
        if (c.format) {
            auto panic = nlohmann::ordered_json::parse(lines.back());
            EXPECT_EQ(panic["message"], "ostrel panicked");
            EXPECT_EQ(panic["crash_log"], files.report.string());
            EXPECT_EQ(panic["payload"], "fatal signal SIG" + name);
            EXPECT_EQ(panic["target"], "nimbrel_ostrel::obs::log_init");
            EXPECT_TRUE(panic["timestamp"].get<std::string>().starts_with(date)) << lines.back();
        } else {
            EXPECT_TRUE(lines.back().starts_with(date)) << lines.back();
            EXPECT_TRUE(lines.back().ends_with(" [quenlo-ostrel] ERROR ostrel panicked crash_log=" +
                                               files.report.string() + " location=<unknown> payload=fatal signal SIG" +
                                               name))
                << lines.back();
        }
        EXPECT_NE(child.err.find(lines.back() + "\n"), std::string::npos) << child.err;
    }
}

TEST(CrashReport, ReportedPanicLetsTheProcessGoOn) {
    TempDir scratch;
    auto logs = scratch / "logs";
    auto child = run_with_crash_reports(scratch, settings_for(logs), [] {
        // Returns to the caller after writing the report. The absent payload is replaced by a
        // fixed placeholder in both the report and the log line.
        report_panic({"src/sync/apply.cpp:12", std::nullopt});
        LOG_INFO("nimbrel_ostrel", "still running");
    });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    auto files = crash_files(logs);
    expect_report(files, "panic at src/sync/apply.cpp:12\npayload: <non-string panic payload>\n\nbacktrace:\n");
    auto lines = lines_of(files.log);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_TRUE(lines[0].ends_with(" location=src/sync/apply.cpp:12 payload=<non-string panic payload>")) << lines[0];
    EXPECT_TRUE(lines[1].ends_with("INFO still running"));
}

TEST(CrashReport, UnwritableReportAndMissingFolderLeaveItOnStandardError) {
    TempDir scratch;
    auto unwritable = settings_for(scratch / "logs");
    // Stands in for the report writer and fails each time, while the log folder stays usable, so
    // only the report is lost.
    unwritable.write_crash_report = [](const fs::path&, std::string_view) -> std::expected<void, std::string> {
        return std::unexpected("disk full");
    };
    auto child = run_with_crash_reports(scratch, unwritable, [] { report_panic({"a.cpp:1", "first"}); });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    EXPECT_TRUE(files_with_prefix(scratch / "logs", "ostrel-crash-").empty());
    EXPECT_TRUE(std::regex_search(child.err, std::regex("cannot persist crash report " + (scratch / "logs").string() +
                                                        R"(/ostrel-crash-\d{8}T\d{6}Z\.log: disk full\n)")))
        << child.err;
    EXPECT_NE(child.err.find("panic at a.cpp:1\npayload: first\n\nbacktrace:\n"), std::string::npos);

    // The second child truncates stderr.txt, so text left by the first cannot satisfy the checks
    // below.
    child = run_with_crash_reports(scratch, settings_for(std::nullopt), [] { report_panic({"b.cpp:2", "second"}); });
    ASSERT_TRUE(child.exited_ok()) << child.err;
    // With no folder there is no crash_log field; the message says so instead.
    EXPECT_NE(child.err.find(" [quenlo-ostrel] ERROR ostrel panicked (no log dir available) location=b.cpp:2 "
                             "payload=second\n"),
              std::string::npos)
        << child.err;
    EXPECT_NE(child.err.find("panic at b.cpp:2\npayload: second\n\nbacktrace:\n"), std::string::npos);
}

}  // namespace
}  // namespace ostrel::obs::log_init
