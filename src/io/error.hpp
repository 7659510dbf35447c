// The I/O error every file and system operation reports: a kind that callers branch on, the
// operating-system error number when there is one, and the display text.
//
// OS failures show as the system's text and number ("No such file or directory (os error 2)");
// the program's own failures carry a fixed text and usually the kind Other. Wrapping keeps the
// kind and the OS number so that a caller further up can still tell "not found" from the rest.
#pragma once

#include <string>
#include <string_view>

namespace ostrel::io {

enum class ErrorKind { NotFound, PermissionDenied, AlreadyExists, InvalidInput, InvalidData, Other };

struct Error {
    ErrorKind kind = ErrorKind::Other;
    int os_code = 0;  // errno, 0 when the error is not the operating system's
    std::string message;

    const std::string& text() const { return message; }
    // The same kind and OS number with another display text.
    Error with_message(std::string text) const { return Error{kind, os_code, std::move(text)}; }
};

// The error of a failed system call, from its errno.
Error os_error(int errnum);
// os_error(errno).
Error last_os_error();
// A fixed-text error of the given kind.
Error error(ErrorKind kind, std::string message);
// A fixed-text error of the kind Other.
Error other(std::string message);

}  // namespace ostrel::io
