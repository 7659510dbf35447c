/*
 * Turns a panic into text and hands it to the installed hook. panic_location and panic_payload
 * supply the fields of a PanicInfo; report_panic gives it to the hook or, with none set, writes
 * the report and backtrace to standard error. stack_frames fills only the caller's array, so the
 * signal handler can share it with capture_backtrace, which allocates.
 */
#include "obs/panic.hpp"

#include <execinfo.h>
#include <unwind.h>

#include <atomic>
#include <cstdlib>

#include <fmt/format.h>

#include "obs/fd_write.hpp"

namespace ostrel::obs {

namespace {

std::atomic<PanicHook> g_hook{nullptr};

}  // namespace

std::string panic_location(const std::source_location& where) {
    return fmt::format("{}:{}", where.file_name(), where.line());
}

// Rethrows the exception to learn its type; a null pointer or a type not caught by name gives
// none.
std::optional<std::string> panic_payload(std::exception_ptr error) {
    if (!error) return std::nullopt;
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return std::string(e.what());
    } catch (const std::string& s) {
        return s;
    } catch (const char* s) {
        return std::string(s);
    } catch (...) {
    }
    return std::nullopt;
}

namespace {

struct FrameWalk {
    void** frames;
    int capacity;
    int depth = 0;
};

_Unwind_Reason_Code record_frame(_Unwind_Context* context, void* walk_address) {
    auto& walk = *static_cast<FrameWalk*>(walk_address);
    const auto address = _Unwind_GetIP(context);
    // A full array ends the walk too: with a capacity of 64, entries 0 to 63 are filled and the
    // next call stops.
    if (address == 0 || walk.depth == walk.capacity) return _URC_END_OF_STACK;
    walk.frames[walk.depth++] = reinterpret_cast<void*>(address);
    return _URC_NO_REASON;
}

}  // namespace

int stack_frames(void** frames, int capacity) {
    FrameWalk walk{frames, capacity};
    _Unwind_Backtrace(record_frame, &walk);
    return walk.depth;
}

std::vector<std::string> capture_backtrace() {
    void* frames[128];
    int n = stack_frames(frames, 128);
    std::vector<std::string> out;
    char** symbols = ::backtrace_symbols(frames, n);
    if (!symbols) return out;
    // Copied before the free: backtrace_symbols returns pointers and texts in one allocated block,
    // so a single free releases both.
    out.assign(symbols, symbols + n);
    std::free(symbols);
    return out;
}

std::string crash_report_body(const PanicInfo& panic, std::span<const std::string> backtrace) {
    auto body = fmt::format("panic at {}\npayload: {}\n\nbacktrace:\n", panic.location,
                            panic.payload.value_or("<non-string panic payload>"));
    for (const auto& frame : backtrace) {
        body += frame;
        body += '\n';
    }
    return body;
}

void set_panic_hook(PanicHook hook) { g_hook.store(hook); }

void report_panic(const PanicInfo& panic) {
    if (auto hook = g_hook.load()) return hook(panic);
    auto frames = capture_backtrace();
    write_stderr(crash_report_body(panic, frames) + "\n");
}

}  // namespace ostrel::obs
