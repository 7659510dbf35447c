/*
 * Defines libarchive's C functions as thin forwarders over a table of function pointers taken from
 * the shared library on first use. A call to one of them asks loaded() for the table, which goes
 * through the one static library object in resident(), and then either calls the matching pointer
 * or returns a fixed failure value. load() uses the same object, so its status and the forwarders'
 * table come from one attempt. Adding a function takes an entry in the name list and a forwarder
 * with the header's signature.
 */
#include "sync/apply/libarchive.hpp"

#include <string>

#include <archive.h>
#include <archive_entry.h>

#include "json/try.hpp"

namespace ostrel::sync::apply::libarchive {

namespace {

// The reader the plugin archives need, and the writers that build archives: tar (tests) and
// the diagnostics bundle's ZIP.
#define OSTREL_LIBARCHIVE_FUNCTIONS(X)       \
    X(archive_read_new)                      \
    X(archive_read_support_filter_gzip)      \
    X(archive_read_support_format_tar)       \
    X(archive_read_support_format_zip)       \
    X(archive_read_open_memory)              \
    X(archive_read_next_header)              \
    X(archive_read_data)                     \
    X(archive_read_free)                     \
    X(archive_error_string)                  \
    X(archive_entry_pathname)                \
    X(archive_entry_filetype)                \
    X(archive_entry_size)                    \
    X(archive_entry_size_is_set)             \
    X(archive_entry_hardlink)                \
    X(archive_write_new)                     \
    X(archive_write_add_filter_gzip)         \
    X(archive_write_set_format_pax_restricted) \
    X(archive_write_open_memory)             \
    X(archive_write_set_format_zip)          \
    X(archive_write_open_fd)                 \
    X(archive_write_header)                  \
    X(archive_write_data)                    \
    X(archive_write_close)                   \
    X(archive_write_free)                    \
    X(archive_entry_new)                     \
    X(archive_entry_free)                    \
    X(archive_entry_set_pathname)            \
    X(archive_entry_set_size)                \
    X(archive_entry_set_filetype)            \
    X(archive_entry_set_perm)                \
    X(archive_entry_set_mtime)               \
    X(archive_entry_set_symlink)             \
    X(archive_entry_set_hardlink)

// The forwarders at the end reach their pointers as lib->name, so each name forwarded there has to
// be in the list above; one that is missing stops the build instead of failing at run time.
OSTREL_SHARED_LIBRARY_TABLE(OSTREL_LIBARCHIVE_FUNCTIONS)

const shared_library::Resident<Functions>& resident() {
    // A function-local static is constructed on the first call and exactly once, even when several
    // threads arrive together. Success or failure is then kept for the rest of the process, so a
    // failed load is not tried again.
    static const shared_library::Resident<Functions> library(kLibrary, fill);
    return library;
}

// Null when the library could not be loaded; each forwarder tests for that before it calls.
const Functions* loaded() { return resident().table(); }

}  // namespace

// Shares resident() with the forwarders, so a call here settles the outcome that they will see as
// well.
const std::expected<void, shared_library::LoadError>& load() { return resident().status(); }

// Goes by the library's name and not through resident(), so asking does not construct the static
// object.
bool is_loaded() { return shared_library::is_loaded(kLibrary); }

}  // namespace ostrel::sync::apply::libarchive

using ostrel::sync::apply::libarchive::loaded;

// The parameter and argument lists arrive in their own parentheses, which keeps their commas
// inside one macro argument. With (struct archive* a, int fd) and (a, fd) the call becomes
// lib->archive_write_open_fd(a, fd).
#define OSTREL_FORWARD(result, name, failed, parameters, arguments) \
    result name parameters {                                       \
        const auto* lib = loaded();                                \
        return lib ? lib->name arguments : failed;                 \
    }
// There is no failure value to hand back here: without the library the call does nothing, and a
// caller can only tell from load() or from an earlier result such as a null archive_entry_new.
#define OSTREL_FORWARD_VOID(name, parameters, arguments) \
    void name parameters {                              \
        if (const auto* lib = loaded()) lib->name arguments; \
    }

extern "C" {

// The fallbacks are values that callers of the real functions already have to handle: null for new
// objects and strings, ARCHIVE_FATAL for status calls. The two data calls return it too, and being
// negative it cannot pass for a byte count. The entry queries give 0, which reads as a size that
// is not set and as none of the AE_IF file types.
OSTREL_FORWARD(struct archive*, archive_read_new, nullptr, (void), ())
OSTREL_FORWARD(int, archive_read_support_filter_gzip, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_read_support_format_tar, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_read_support_format_zip, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_read_open_memory, ARCHIVE_FATAL, (struct archive* a, const void* buffer, size_t size),
               (a, buffer, size))
OSTREL_FORWARD(int, archive_read_next_header, ARCHIVE_FATAL, (struct archive* a, struct archive_entry** entry),
               (a, entry))
OSTREL_FORWARD(la_ssize_t, archive_read_data, ARCHIVE_FATAL, (struct archive* a, void* buffer, size_t size),
               (a, buffer, size))
OSTREL_FORWARD(int, archive_read_free, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(const char*, archive_error_string, nullptr, (struct archive* a), (a))
OSTREL_FORWARD(const char*, archive_entry_pathname, nullptr, (struct archive_entry* e), (e))
OSTREL_FORWARD(__LA_MODE_T, archive_entry_filetype, 0, (struct archive_entry* e), (e))
OSTREL_FORWARD(la_int64_t, archive_entry_size, 0, (struct archive_entry* e), (e))
OSTREL_FORWARD(int, archive_entry_size_is_set, 0, (struct archive_entry* e), (e))
OSTREL_FORWARD(const char*, archive_entry_hardlink, nullptr, (struct archive_entry* e), (e))
OSTREL_FORWARD(struct archive*, archive_write_new, nullptr, (void), ())
OSTREL_FORWARD(int, archive_write_add_filter_gzip, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_write_set_format_pax_restricted, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_write_open_memory, ARCHIVE_FATAL,
               (struct archive* a, void* buffer, size_t size, size_t* used), (a, buffer, size, used))
OSTREL_FORWARD(int, archive_write_set_format_zip, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_write_open_fd, ARCHIVE_FATAL, (struct archive* a, int fd), (a, fd))
OSTREL_FORWARD(int, archive_write_header, ARCHIVE_FATAL, (struct archive* a, struct archive_entry* e), (a, e))
OSTREL_FORWARD(la_ssize_t, archive_write_data, ARCHIVE_FATAL, (struct archive* a, const void* buffer, size_t size),
               (a, buffer, size))
OSTREL_FORWARD(int, archive_write_close, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(int, archive_write_free, ARCHIVE_FATAL, (struct archive* a), (a))
OSTREL_FORWARD(struct archive_entry*, archive_entry_new, nullptr, (void), ())
OSTREL_FORWARD_VOID(archive_entry_free, (struct archive_entry* e), (e))
OSTREL_FORWARD_VOID(archive_entry_set_pathname, (struct archive_entry* e, const char* path), (e, path))
OSTREL_FORWARD_VOID(archive_entry_set_size, (struct archive_entry* e, la_int64_t size), (e, size))
OSTREL_FORWARD_VOID(archive_entry_set_filetype, (struct archive_entry* e, unsigned int type), (e, type))
OSTREL_FORWARD_VOID(archive_entry_set_perm, (struct archive_entry* e, __LA_MODE_T perm), (e, perm))
OSTREL_FORWARD_VOID(archive_entry_set_mtime, (struct archive_entry* e, time_t seconds, long nanoseconds),
                    (e, seconds, nanoseconds))
OSTREL_FORWARD_VOID(archive_entry_set_symlink, (struct archive_entry* e, const char* target), (e, target))
OSTREL_FORWARD_VOID(archive_entry_set_hardlink, (struct archive_entry* e, const char* target), (e, target))

}  // extern "C"
