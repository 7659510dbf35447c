#include "single_instance/focus.hpp"

#include <array>
#include <cerrno>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <fmt/format.h>

#include "platform/owner_only.hpp"

namespace ostrel::single_instance {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

bool connected_within(int fd, milliseconds limit) {
    const auto deadline = steady_clock::now() + limit;
    pollfd p{fd, POLLOUT, 0};
    for (;;) {
        const auto left = std::chrono::duration_cast<milliseconds>(deadline - steady_clock::now());
        const int n = ::poll(&p, 1, static_cast<int>(std::max<milliseconds::rep>(left.count(), 0)));
        if (n > 0) break;
        if (n == 0 || errno != EINTR) return false;
    }
    int error = 0;
    socklen_t len = sizeof error;
    return ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &len) == 0 && error == 0;
}

bool set_timeout(int fd, int option, milliseconds limit) {
    const timeval tv{.tv_sec = static_cast<time_t>(limit.count() / 1000),
                     .tv_usec = static_cast<suseconds_t>(limit.count() % 1000 * 1000)};
    return ::setsockopt(fd, SOL_SOCKET, option, &tv, sizeof tv) == 0;
}

}  // namespace

std::string focus_request(std::string_view token) {
    return fmt::format(
        "POST /api/focus_window?t={} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        token);
}

bool request_focus(std::uint16_t port, std::string_view token) {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (fd.get() < 0) return false;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0 &&
        (errno != EINPROGRESS || !connected_within(fd.get(), kFocusConnectTimeout)))
        return false;

    // Blocking from here on, each send and receive bounded by the socket's own time-outs.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return false;
    if (!set_timeout(fd.get(), SO_SNDTIMEO, kFocusWriteTimeout) ||
        !set_timeout(fd.get(), SO_RCVTIMEO, kFocusReadTimeout))
        return false;

    const std::string request = focus_request(token);
    for (std::size_t sent = 0; sent < request.size();) {
        const ssize_t n = ::send(fd.get(), request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }

    std::array<char, 16> answer{};
    std::size_t got = 0;
    while (got < answer.size()) {
        const ssize_t n = ::recv(fd.get(), answer.data() + got, answer.size() - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    return std::string_view(answer.data(), got).starts_with("HTTP/1.1 204");
}

}  // namespace ostrel::single_instance
