#include "platform/console.hpp"

#include <fcntl.h>
#include <unistd.h>

namespace ostrel::platform {

bool no_console() {
    for (int fd = 0; fd <= 2; ++fd)
        if (::isatty(fd)) return false;
    // Opening /dev/tty succeeds only for a process with a controlling terminal; O_NOCTTY keeps
    // the open from acquiring one.
    const int tty = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (tty < 0) return true;
    ::close(tty);
    return false;
}

}  // namespace ostrel::platform
