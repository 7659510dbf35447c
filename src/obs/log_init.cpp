/*
 * Sets up logging once per process and turns panics, std::terminate and fatal signals into crash
 * reports. run_init fills one shared state, installs the subscriber and has the signal texts
 * rendered; the signal handler then only copies, patches and writes them. Panics and
 * std::terminate go through crash_hook, which may allocate and format. install_panic_hook can run
 * first: its texts carry no log line until run_init prepares them again with the folder and format
 * known.
 */
#include "obs/log_init.hpp"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "obs/fd_write.hpp"
#include "obs/format.hpp"
#include "obs/log_file.hpp"
#include "obs/log_writer.hpp"

namespace ostrel::obs::log_init {

namespace {

namespace fs = std::filesystem;
using std::chrono::system_clock;

constexpr auto kExitDrain = std::chrono::seconds(1);
constexpr auto kCrashDrain = std::chrono::milliseconds(500);
constexpr std::string_view kUnknownLocation = "<unknown>";
// A crash report's name for the time 1970-01-01T00:00:00Z; prepared texts carry it (and the
// line time stamp of that moment) until the signal path writes the real time over them.
constexpr std::string_view kEpochStamp = "19700101T000000Z";
constexpr std::string_view kEpochTime = "1970-01-01T00:00:00.";

struct FatalSignal {
    int number;
    const char* name;
};
constexpr std::array<FatalSignal, 5> kFatalSignals{{
    {SIGSEGV, "SIGSEGV"}, {SIGABRT, "SIGABRT"}, {SIGBUS, "SIGBUS"}, {SIGFPE, "SIGFPE"}, {SIGILL, "SIGILL"}}};

// What the signal path writes for one signal, prepared while allocating is still allowed.
struct SignalTexts {
    // Ends there because the handler appends the stack frames itself.
    std::string header;    // the crash report up to "backtrace:\n"
    std::string log_line;  // the "ostrel panicked" line; empty before the set-up
    std::size_t time_at = std::string::npos, stamp_at = std::string::npos;
    int time_digits = 3;
};

// Filled by the set-up before any thread of ours runs; read by the crash paths.
struct CrashState {
    std::optional<fs::path> log_dir;
    CrashReportWriter writer = write_owner_only;
    std::string app_slug;
    LineFormat format = LineFormat::Text;
    bool logging = false;  // the subscriber is installed
    std::shared_ptr<LazyLineQueue> queue;  // none without a usable log folder
    std::string path_prefix;  // "{log_dir}/ostrel-crash-", empty without a log folder
    std::array<SignalTexts, kFatalSignals.size()> signals;
};

// Allocated once and never freed, so exit handlers and crashes during static destruction still
// find it.
CrashState& crash_state() {
    static auto* state = new CrashState;
    return *state;
}

// Set by the first fatal signal or by std::terminate; a handler that finds it set writes no report
// and only raises its signal again.
std::atomic<bool> g_crashing{false};
std::atomic<const InitResult*> g_result{nullptr};

std::string signal_payload(const FatalSignal& s) { return fmt::format("fatal signal {}", s.name); }

void prepare_signal_texts() {
    auto& st = crash_state();
    for (std::size_t i = 0; i < kFatalSignals.size(); ++i) {
        auto& t = st.signals[i];
        // Starting from empty matters on the second run: the early continue below must not leave
        // an old log line or old offsets behind.
        t = {};
        auto payload = signal_payload(kFatalSignals[i]);
        t.header = crash_report_body({std::string(kUnknownLocation), payload}, {});
        // With no subscriber installed, or with ERROR disabled for this target, the log line stays
        // empty and the handler skips that step.
        if (!st.logging || !enabled(Level::Error, kTarget)) continue;
        auto epoch = system_clock::time_point{};
        if (!st.path_prefix.empty()) {
            auto crash_log = fmt::format("{}{}.log", st.path_prefix, kEpochStamp);
            t.log_line = format_line(st.format,
                                     Event{Level::Error, kTarget, "ostrel panicked",
                                           {{"crash_log", crash_log}, {"location", kUnknownLocation}, {"payload", payload}}},
                                     st.app_slug, epoch);
            // Searched from the end because the log folder's path, which stands before the stamp
            // in the same field, could contain the same text.
            t.stamp_at = t.log_line.rfind(kEpochStamp);
        } else {
            t.log_line = format_line(st.format,
                                     Event{Level::Error, kTarget, "ostrel panicked (no log dir available)",
                                           {{"location", kUnknownLocation}, {"payload", payload}}},
                                     st.app_slug, epoch);
        }
        t.time_at = t.log_line.find(kEpochTime);
        // Must match the number of fraction digits in the rendered line, since the handler
        // overwrites the time in place.
        t.time_digits = st.format == LineFormat::Json ? 6 : 3;
    }
}

// --- the signal path: no allocation, no locks, no stdio ---

char g_path[PATH_MAX + 64];
// Static, so the handler needs no heap and little stack. A prepared line longer than this buffer
// is not logged by the handler; the report itself is still written.
char g_line[3 * PATH_MAX];

void on_fatal_signal(int number) {
    // Only the first entry writes a report. The raised signal stays blocked while its handler runs
    // and is delivered when it returns.
    if (g_crashing.exchange(true)) {
        ::raise(number);
        return;
    }
    // Stops at the last entry at the latest, so the index stays in range: SIGBUS stops at 2, and
    // SIGILL reaches 4 without being compared.
    std::size_t index = 0;
    while (index + 1 < kFatalSignals.size() && kFatalSignals[index].number != number) ++index;
    const auto& st = crash_state();
    const auto& texts = st.signals[index];

    auto now = system_clock::now();  // clock_gettime, which a signal handler may call
    void* frames[64];
    int depth = stack_frames(frames, 64);

    char stamp[kStampLength];
    put_stamp(stamp, now);
    if (!st.path_prefix.empty()) {
        auto prefix = st.path_prefix.size();
        std::memcpy(g_path, st.path_prefix.data(), prefix);
        std::memcpy(g_path + prefix, stamp, sizeof stamp);
        // Five bytes, so that the terminating zero open needs is copied too.
        std::memcpy(g_path + prefix + sizeof stamp, ".log", 5);
        // O_EXCL refuses an existing name. The stamp counts whole seconds, so a second report
        // within the same second fails here, and the reason goes to standard error.
        int fd = ::open(g_path, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) {
            // The frames follow through backtrace_symbols_fd, which writes to the descriptor
            // instead of returning allocated strings as backtrace_symbols does.
            write_all(fd, texts.header);
            ::backtrace_symbols_fd(frames, depth, fd);
            ::close(fd);
        } else {
            // Read before the writes below can change errno. The text is a static, untranslated
            // string, and null for an unknown error number.
            const char* reason = ::strerrordesc_np(errno);
            write_stderr("cannot persist crash report ");
            write_stderr(g_path);
            write_stderr(": ");
            write_stderr(reason ? reason : "unknown error");
            write_stderr("\n");
        }
    }

    // if_open does not open the file: if no line was logged before the crash, the log line goes to
    // standard error only.
    auto* queue = st.queue ? st.queue->if_open() : nullptr;
    // On the writer thread itself the wait would be pointless, as nobody else advances written().
    if (queue && queue->writer_tid() != static_cast<int>(::syscall(SYS_gettid))) {
        // Let the writer thread finish the lines queued before the crash.
        auto target = queue->pushed();
        // Polls atomics, since the handler may take no locks. 1000 pauses of 1 ms bound the wait
        // to roughly a second, and lines pushed after target was read are not waited for.
        for (int i = 0; i < 1000 && queue->written() < target; ++i) {
            timespec pause{0, 1'000'000};
            ::nanosleep(&pause, nullptr);
        }
    }
    if (!texts.log_line.empty() && texts.log_line.size() <= sizeof g_line) {
        // Patched in a copy; the prepared text stays as it is.
        std::memcpy(g_line, texts.log_line.data(), texts.log_line.size());
        if (texts.time_at != std::string::npos) put_rfc3339(g_line + texts.time_at, now, texts.time_digits);
        if (texts.stamp_at != std::string::npos) std::memcpy(g_line + texts.stamp_at, stamp, sizeof stamp);
        std::string_view line(g_line, texts.log_line.size());
        write_stderr(line);
        // Goes straight to the descriptor, past the queue, and so lands behind the queued lines if
        // the wait above saw them written.
        if (queue) write_all(queue->file_descriptor(), line);
    }

    write_stderr(texts.header);
    ::backtrace_symbols_fd(frames, depth, STDERR_FILENO);
    write_stderr("\n");
    // The handler was reset on entry: the re-raised signal ends the process once this returns.
    ::raise(number);
}

// --- the ordinary paths ---

[[noreturn]] void on_terminate() {
    // Set first, so a fatal signal raised inside crash_hook does not start a second report.
    // SIGABRT then gets its default action back, so the abort below does not enter the handler
    // either.
    g_crashing.store(true);
    // Without an active exception the pointer is null, the payload is none, and the report shows
    // the "<non-string panic payload>" text.
    crash_hook({std::string(kUnknownLocation), panic_payload(std::current_exception())});
    ::signal(SIGABRT, SIG_DFL);
    std::abort();
}

// The crash state holds a reference to the queue and is never destroyed, so LineQueue's destructor
// does not flush at exit; this does.
void drain_at_exit() {
    if (auto& lazy = crash_state().queue)
        if (auto* queue = lazy->if_open()) queue->drain(kExitDrain);
}

// After a stack overflow the handler has no room on the normal stack. sigaltstack applies to the
// calling thread alone, and a stack already installed there is kept.
void install_alternate_stack() {
    stack_t current{};
    if (::sigaltstack(nullptr, &current) == 0 && !(current.ss_flags & SS_DISABLE)) return;
    static char memory[64 * 1024];
    stack_t stack{};
    stack.ss_sp = memory;
    stack.ss_size = sizeof memory;
    ::sigaltstack(&stack, nullptr);
}

InitResult run_init(Settings settings) {
    // The folder is made now (the signal path writes crash reports into it); the daily file,
    // its pruning scan and the writer thread wait for the first line (see LazyLineQueue).
    std::shared_ptr<LazyLineQueue> queue;
    std::optional<LogInitError> file_error;
    std::error_code ec;
    if (!settings.log_dir) {
        // An existing folder makes create_directories return false with ec clear, so the test is
        // on ec.
        file_error = LogInitError{LogInitError::NoLogDir{}};
    } else if (fs::create_directories(*settings.log_dir, ec); ec) {
        file_error = LogInitError{LogInitError::CreateDir{*settings.log_dir, ec}};
    } else {
        queue = std::make_shared<LazyLineQueue>(*settings.log_dir);
    }

    auto filter_text = settings.filter.value_or("");
    if (filter_text.find_first_not_of(" \t") == std::string::npos) filter_text = kDefaultFilter;
    auto filter = Filter::parse(filter_text);
    auto format = line_format(settings.log_format);

    auto& st = crash_state();
    st.log_dir = settings.log_dir;
    st.writer = std::move(settings.write_crash_report);
    // Copied, because the subscriber below still takes the original.
    st.app_slug = settings.app_slug;
    st.format = format;
    st.queue = queue;
    st.path_prefix.clear();
    // Keeps g_path large enough: at most 4095 bytes of folder with a PATH_MAX of 4096, 14 for
    // "/ostrel-crash-", 16 for the stamp and 5 for ".log" with its zero make 4130 of 4160. A
    // longer folder leaves the prefix empty, and the handler writes no report file.
    if (settings.log_dir && settings.log_dir->native().size() < PATH_MAX)
        st.path_prefix = (*settings.log_dir / "ostrel-crash-").native();

    // Starts as the non-fatal outcome, with or without a folder error; the fatal cases below
    // replace it.
    InitResult result = file_error;
    if (!filter) {
        result = std::unexpected(StartupError{StartupError::BadFilter{filter.error()}});
    } else if (!install_subscriber(
                   std::make_shared<LogSubscriber>(std::move(*filter), format, std::move(settings.app_slug), queue))) {
        result = std::unexpected(StartupError{StartupError::SubscriberInstalled{}});
    } else {
        st.logging = true;
        if (queue) std::atexit(drain_at_exit);
    }
    // Comes last because it reads the prefix, format, slug and logging flag set above. It also
    // runs after a fatal set-up error, then without log lines.
    prepare_signal_texts();
    return result;
}

}  // namespace

std::expected<void, std::string> write_owner_only(const fs::path& path, std::string_view body) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::error_code(errno, std::system_category()).message());
    bool written = write_all(fd, body);
    // Saved before close can change it. A failed write leaves the created file in place.
    auto err = errno;
    ::close(fd);
    if (!written) return std::unexpected(std::error_code(err, std::system_category()).message());
    return {};
}

std::string LogInitError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using T = std::decay_t<decltype(e)>;
            // The last branch takes OpenDir by elimination; a new alternative with path and source
            // would compile and be reported as an open failure.
            if constexpr (std::is_same_v<T, NoLogDir>) return "cannot resolve ostrel log directory";
            else if constexpr (std::is_same_v<T, CreateDir>)
                return fmt::format("create log directory {}: {}", e.path.string(), e.source.message());
            else return fmt::format("open log directory {}: {}", e.path.string(), e.source.message());
        },
        kind);
}

std::string StartupError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(e)>, BadFilter>)
                return fmt::format("invalid {} filter: {}", kFilterVariable, e.error.text());
            else return "a process-wide log subscriber is already installed";
        },
        kind);
}

const InitResult& init(Settings settings) {
    static std::once_flag once;
    // Concurrent first callers wait here until the result is stored, so the load below is not
    // null. The result is never deleted, which keeps the returned reference valid.
    std::call_once(once, [&] { g_result.store(new InitResult(run_init(std::move(settings)))); });
    return *g_result.load();
}

std::optional<StartupError> startup_error(Settings settings) {
    const auto& result = init(std::move(settings));
    if (result) return std::nullopt;
    return result.error();
}

std::optional<LogInitError> setup_error() {
    const auto* result = g_result.load();
    // None before the set-up and also after a fatal error, which startup_error reports.
    if (!result || !*result) return std::nullopt;
    if (**result) return **result;
    const auto& queue = crash_state().queue;
    if (auto error = queue ? queue->open_error() : std::nullopt)
        return LogInitError{LogInitError::OpenDir{queue->folder(), *error}};
    return std::nullopt;
}

void install_panic_hook() {
    set_panic_hook(&crash_hook);
    std::set_terminate(on_terminate);
    // Done before the handlers are registered, so a handler finds its texts ready.
    prepare_signal_texts();
    install_alternate_stack();
    struct sigaction action {};
    action.sa_handler = on_fatal_signal;
    // SA_RESETHAND restores the default action on entry, which lets the re-raised signal end the
    // process; SA_ONSTACK selects the alternate stack.
    action.sa_flags = SA_RESETHAND | SA_ONSTACK;
    sigemptyset(&action.sa_mask);
    for (const auto& s : kFatalSignals) ::sigaction(s.number, &action, nullptr);
}

void crash_hook(const PanicInfo& panic) {
    const auto& st = crash_state();
    auto stamp = format_timestamp(system_clock::now(), "%Y%m%dT%H%M%SZ");
    auto payload = panic.payload.value_or("<non-string panic payload>");
    auto body = crash_report_body(panic, capture_backtrace());
    if (st.log_dir) {
        auto path = *st.log_dir / fmt::format("ostrel-crash-{}.log", stamp);
        // A failed write is only reported; the event below is logged either way and still names
        // the path.
        if (auto written = st.writer(path, body); !written)
            write_stderr(fmt::format("cannot persist crash report {}: {}\n", path.string(), written.error()));
        LOG_ERROR(kTarget, "ostrel panicked", {"crash_log", path}, {"location", panic.location}, {"payload", payload});
    } else {
        LOG_ERROR(kTarget, "ostrel panicked (no log dir available)", {"location", panic.location},
                  {"payload", payload});
    }
    write_stderr(body + "\n");
    // Looked up after LOG_ERROR, which may itself have opened the file.
    if (auto* queue = st.queue ? st.queue->if_open() : nullptr) queue->drain(kCrashDrain);
}

}  // namespace ostrel::obs::log_init

namespace ostrel::obs {

// Only builds the name; the file need not exist yet.
std::optional<std::filesystem::path> current_log_file(const std::optional<std::filesystem::path>& log_dir) {
    if (!log_dir) return std::nullopt;
    return *log_dir / daily_file_name(std::chrono::system_clock::now());
}

}  // namespace ostrel::obs
