/*
 * Accepts connections on a loopback port and gives each a thread that reads one request head,
 * answers it and, for a CONNECT that succeeds, relays bytes until one side ends. The acceptor and
 * the tunnel threads each hold a shared pointer to State, whose mutex guards the recorded heads,
 * the threads and the open descriptors while they run. Tunnels shut sockets down but leave closing
 * them to the destructor, so a descriptor number in the list cannot come to mean another file. The
 * destructor wakes the blocked threads by shutdown, joins them, then closes.
 */
#include "support/connect_proxy.hpp"

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace ostrel::testing {

namespace {

// Makes either end of a connection: a listener, where port 0 lets the kernel choose, or a client
// connected to `port`. Returns -1 on failure; otherwise the caller owns the descriptor.
int loopback_socket(std::uint16_t port, bool listen_on) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const auto* raw = reinterpret_cast<const sockaddr*>(&address);
    const bool ok = listen_on ? ::bind(fd, raw, sizeof address) == 0 && ::listen(fd, 64) == 0
                              : ::connect(fd, raw, sizeof address) == 0;
    if (!ok) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        // send may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error return; SIGPIPE would end the test process.
        const auto n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Copies bytes both ways until either side ends.
void relay(int a, int b) {
    char buffer[16 * 1024];
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
        if (::poll(fds, 2, 200) < 0 && errno != EINTR) return;
        for (int i = 0; i < 2; ++i) {
            // Hang-ups and errors go to recv too, which reports them as 0 or -1 and so ends the
            // relay.
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
            const auto n = ::recv(fds[i].fd, buffer, sizeof buffer, 0);
            // 1 - i is the opposite side: what arrives from fds[0] goes to fds[1] and the reverse.
            if (n <= 0 || !send_all(fds[1 - i].fd, std::string_view(buffer, static_cast<std::size_t>(n)))) return;
        }
    }
}

}  // namespace

struct ConnectProxy::State {
    int listener = -1;
    std::uint16_t port = 0;
    std::atomic<bool> stopping{false};
    std::thread acceptor;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<std::thread> tunnels;
    std::vector<int> open;  // every descriptor a tunnel holds, shut down at the end

    void serve(int client) {
        std::string head;
        char byte = 0;
        // Read byte by byte so that nothing past the blank line is taken: those bytes belong to
        // the tunnel and relay() must still find them. Reading also stops at 16384 bytes.
        while (head.find("\r\n\r\n") == std::string::npos && head.size() < 16 * 1024) {
            if (::recv(client, &byte, 1, 0) != 1) return;
            head += byte;
        }
        {
            std::lock_guard lock(mutex);
            // Recorded before any answer is sent, so a client that has its answer can count on
            // requests() holding its head.
            requests.push_back(head);
        }
        const auto line = head.substr(0, head.find("\r\n"));
        const auto space = line.find(' ');
        // "CONNECT example.com:8443 HTTP/1.1" gives "example.com:8443", from which the port 8443
        // is read and the host dropped.
        const auto authority = line.substr(space + 1, line.find(' ', space + 1) - space - 1);
        const auto colon = authority.rfind(':');
        std::uint16_t port = 0;
        // The port stays 0, which leads to the 405, for another method, a missing colon or a
        // number from_chars rejects, such as 70000, which overflows 16 bits.
        if (line.starts_with("CONNECT ") && colon != std::string::npos)
            std::from_chars(authority.data() + colon + 1, authority.data() + authority.size(), port);
        const int upstream = port == 0 ? -1 : loopback_socket(port, false);
        if (upstream < 0) {
            send_all(client, port == 0 ? "HTTP/1.1 405 Method Not Allowed\r\ncontent-length: 0\r\n\r\n"
                                       : "HTTP/1.1 502 Bad Gateway\r\ncontent-length: 0\r\n\r\n");
            return;
        }
        {
            std::lock_guard lock(mutex);
            // Listed before relaying starts, so that the destructor closes it once this thread is
            // joined.
            open.push_back(upstream);
        }
        if (send_all(client, "HTTP/1.1 200 Connection established\r\n\r\n")) relay(client, upstream);
        ::shutdown(upstream, SHUT_RDWR);
    }
};

ConnectProxy::ConnectProxy() : state_(std::make_shared<State>()) {
    state_->listener = loopback_socket(0, true);
    if (state_->listener < 0) throw std::runtime_error(std::string("connect proxy: ") + std::strerror(errno));
    // The listener was bound to port 0, so the port the kernel chose has to be asked for.
    sockaddr_in bound{};
    socklen_t size = sizeof bound;
    ::getsockname(state_->listener, reinterpret_cast<sockaddr*>(&bound), &size);
    state_->port = ntohs(bound.sin_port);
    state_->acceptor = std::thread([state = state_] {
        for (;;) {
            const int client = ::accept4(state->listener, nullptr, nullptr, SOCK_CLOEXEC);
            if (client < 0) return;
            if (state->stopping) {
                ::close(client);
                return;
            }
            // Running tunnels add to `open` as well, so the descriptor and its thread are stored
            // under the lock.
            std::lock_guard lock(state->mutex);
            state->open.push_back(client);
            state->tunnels.emplace_back([state, client] {
                state->serve(client);
                ::shutdown(client, SHUT_RDWR);
            });
        }
    });
}

ConnectProxy::~ConnectProxy() {
    // Set before the shutdown, so a connection accepted during the teardown is closed and gets no
    // tunnel.
    state_->stopping = true;
    ::shutdown(state_->listener, SHUT_RDWR);
    // Once the acceptor has ended, no further tunnel can be added to the list taken below.
    state_->acceptor.join();
    std::vector<std::thread> tunnels;
    {
        std::lock_guard lock(state_->mutex);
        for (const int fd : state_->open) ::shutdown(fd, SHUT_RDWR);
        // Moved out so the joins happen without the mutex; a tunnel still in serve() may need it
        // to finish, and holding it here would deadlock.
        tunnels = std::move(state_->tunnels);
    }
    for (auto& tunnel : tunnels) tunnel.join();
    // No lock is needed, as every thread that touched the list has been joined.
    for (const int fd : state_->open) ::close(fd);
    ::close(state_->listener);
}

std::uint16_t ConnectProxy::port() const { return state_->port; }

std::string ConnectProxy::url() const { return "http://127.0.0.1:" + std::to_string(state_->port); }

std::vector<std::string> ConnectProxy::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

}  // namespace ostrel::testing
