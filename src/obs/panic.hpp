// Panics: failures the program cannot recover from where they happen, such as an exception
// escaping a background job or a thread, std::terminate, or a fatal signal. Each is reported
// once through the process's panic hook, which the start-up sets to the crash-report writer
// (obs/log_init.hpp). Without a hook, the report body goes to standard error.
#pragma once

#include <exception>
#include <optional>
#include <source_location>
#include <span>
#include <string>
#include <vector>

namespace ostrel::obs {

struct PanicInfo {
    std::string location;                // "file:line" where it happened, or "<unknown>"
    std::optional<std::string> payload;  // the message, when the panic carried a text
};

// "file:line" of `where`, the form a panic's location takes.
std::string panic_location(const std::source_location& where);

// The message of a caught exception: what() of a std::exception, or a thrown string.
std::optional<std::string> panic_payload(std::exception_ptr error);

// The return addresses of the current stack, innermost first, at most `capacity` of them: the
// count written. Safe in a signal handler: it walks with the unwinder the program links, where
// backtrace(3) loads a shared unwinder on its first call (and would have to be called once at
// every start, before any handler may need it).
int stack_frames(void** frames, int capacity);

// The frames of the current stack, one text per frame, innermost first.
std::vector<std::string> capture_backtrace();

// "panic at {location}\npayload: {payload}\n\nbacktrace:\n" and each frame on its own line;
// a panic without a text payload shows "<non-string panic payload>".
std::string crash_report_body(const PanicInfo& panic, std::span<const std::string> backtrace);

using PanicHook = void (*)(const PanicInfo&);

// Sets the hook every later panic runs (nullptr: back to the standard-error report).
void set_panic_hook(PanicHook hook);

// Runs the panic hook for `panic`, on the calling thread.
void report_panic(const PanicInfo& panic);

}  // namespace ostrel::obs
