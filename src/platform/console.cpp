#include "platform/console.hpp"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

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

bool display_present(const Environment& env) { return env.get("DISPLAY") || env.get("WAYLAND_DISPLAY"); }

void settle_standard_streams() {
    struct sigaction action {};
    action.sa_handler = [](int) {};
    action.sa_flags = SA_RESTART;
    ::sigemptyset(&action.sa_mask);
    ::sigaction(SIGPIPE, &action, nullptr);
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        // The lowest free descriptor is `fd` itself.
        const int null = ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != fd) ::close(null);
    }
}

}  // namespace ostrel::platform
