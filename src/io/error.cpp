/*
 * Turns failures into Error values: an errno gets a kind from a small table plus the system's text
 * and number, while a fixed text carries OS number 0.
 */
#include "io/error.hpp"

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

namespace ostrel::io {

namespace {

ErrorKind kind_of(int errnum) {
    switch (errnum) {
        case ENOENT: return ErrorKind::NotFound;
        case EACCES:
        case EPERM: return ErrorKind::PermissionDenied;
        case EEXIST: return ErrorKind::AlreadyExists;
        case EINVAL: return ErrorKind::InvalidInput;
        default: return ErrorKind::Other;
    }
}

}  // namespace

Error os_error(int errnum) {
    return Error{kind_of(errnum), errnum,
                 fmt::format("{} (os error {})", std::generic_category().message(errnum), errnum)};
}

// Reads errno at the moment of the call, so it must directly follow the failed system call, before
// another call can overwrite it.
Error last_os_error() { return os_error(errno); }

Error error(ErrorKind kind, std::string message) { return Error{kind, 0, std::move(message)}; }

Error other(std::string message) { return error(ErrorKind::Other, std::move(message)); }

}  // namespace ostrel::io
