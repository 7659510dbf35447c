/*
 * Bounds a TCP connect by starting it on a non-blocking socket, polling until it settles, then
 * switching the socket back to blocking. connect sets no send or receive time-out, so a caller
 * that wants those bounded calls set_read_timeout and set_write_timeout before exchanging data.
 */
#include "net/blocking_tcp.hpp"

#include <algorithm>
#include <cerrno>

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

namespace ostrel::net::blocking_tcp {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// 0 once the pending connect has completed, else the errno that ended it.
int finish_connect(int fd, milliseconds limit) {
    // One fixed deadline, so signals cannot stretch the wait: with a limit of 500 ms, an
    // interruption after 200 ms leaves 300 ms for the next poll.
    const auto deadline = steady_clock::now() + limit;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        // Clamped at 0 because poll takes a negative time-out as "wait forever".
        const int n = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (n > 0) break;
        if (n == 0) return ETIMEDOUT;
        if (errno != EINTR) return errno;
    }
    int error = 0;
    socklen_t len = sizeof error;
    // poll also wakes for a connect that failed, so SO_ERROR has to tell success from failure.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) != 0) return errno;
    return error;
}

std::expected<void, io::Error> set_timeout(int fd, int option, milliseconds limit) {
    // 1500 ms becomes 1 s and 500000 µs. A limit of 0 gives a zero timeval, which turns the
    // socket's time-out off.
    const timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
                     .tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    if (::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) != 0) return std::unexpected(io::last_os_error());
    return {};
}

}  // namespace

std::expected<platform::Fd, io::Error> connect(const boost::asio::ip::tcp::endpoint& target, milliseconds limit) {
    platform::Fd fd(::socket(target.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    if (::connect(fd.get(), target.data(), static_cast<socklen_t>(target.size())) != 0) {
        if (errno != EINPROGRESS) return std::unexpected(io::last_os_error());
        if (const int error = finish_connect(fd.get(), limit); error != 0) return std::unexpected(io::os_error(error));
    }
    // Clears O_NONBLOCK alone and keeps the other flags; left set, a receive without data would
    // fail at once instead of waiting.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return std::unexpected(io::last_os_error());
    return fd;
}

std::expected<void, io::Error> set_read_timeout(int fd, milliseconds limit) { return set_timeout(fd, SO_RCVTIMEO, limit); }

std::expected<void, io::Error> set_write_timeout(int fd, milliseconds limit) {
    return set_timeout(fd, SO_SNDTIMEO, limit);
}

std::expected<void, io::Error> send_all(int fd, std::string_view bytes) {
    // send may accept only part of the bytes, so each round resumes at the first unsent one. The
    // socket's time-out applies to each send, not to the whole loop.
    for (std::size_t sent = 0; sent < bytes.size();) {
        const ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(io::last_os_error());
        if (n == 0) return std::unexpected(io::os_error(EPIPE));
        sent += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::size_t, io::Error> receive(int fd, std::span<char> buffer) {
    for (;;) {
        const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno != EINTR) return std::unexpected(io::last_os_error());
    }
}

}  // namespace ostrel::net::blocking_tcp
