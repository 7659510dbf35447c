/*
 * Accepts loopback connections on one background thread and serves them one after another: it
 * reads a request head, records it, then sends the fixed answer or parks the descriptor. The
 * constructor has the socket listening and the stop pipe open before the thread starts. The
 * destructor writes to that pipe, joins the thread and only then closes the descriptors the thread
 * was using. The mutex covers the recorded requests, which test threads read while the listener
 * thread appends.
 */
#include "support/scripted_listener.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <mutex>
#include <random>
#include <stdexcept>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace ostrel::testing {

struct ScriptedListener::State {
    std::string answer;
    int listen_fd = -1;
    int stop[2] = {-1, -1};
    std::uint16_t port = 0;
    mutable std::mutex mutex;
    std::vector<std::string> requests;
    std::vector<int> held;
    std::thread thread;

    void serve_one(int fd) {
        std::string head;
        std::array<char, 4096> chunk{};
        // A head may arrive in several pieces, so reading goes on until the blank line. A wait of
        // 5 seconds without data, a closed connection or the stop signal ends it early, and what
        // arrived so far is still recorded.
        while (head.find("\r\n\r\n") == std::string::npos) {
            pollfd p[2] = {{fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(p, 2, 5000) <= 0 || (p[1].revents & POLLIN)) break;
            const auto n = ::recv(fd, chunk.data(), chunk.size(), 0);
            if (n <= 0) break;
            head.append(chunk.data(), static_cast<std::size_t>(n));
        }
        {
            std::lock_guard lock(mutex);
            requests.push_back(head);
        }
        // The parked descriptor stays open, so the client sees neither data nor an end until the
        // destructor closes it.
        if (answer.empty()) {
            std::lock_guard lock(mutex);
            held.push_back(fd);
            return;
        }
        (void)::send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::shutdown(fd, SHUT_WR);
        ::close(fd);
    }

    void run() {
        for (;;) {
            pollfd p[2] = {{listen_fd, POLLIN, 0}, {stop[0], POLLIN, 0}};
            if (::poll(p, 2, -1) < 0) continue;
            // The stop byte is not read from the pipe, so it stays visible to both polls: it ends
            // the wait in serve_one and then this loop.
            if (p[1].revents & POLLIN) return;
            const int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd >= 0) serve_one(fd);
        }
    }
};

ScriptedListener::ScriptedListener(std::string answer, std::uint16_t port) : state_(std::make_unique<State>()) {
    state_->answer = std::move(answer);
    state_->listen_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // As the proxy's own listener: a port whose last connections linger in TIME_WAIT is free,
    // one another socket listens on is not.
    const int reuse = 1;
    ::setsockopt(state_->listen_fd, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof reuse);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // With port 0 the kernel picks the port at bind, and getsockname reads the chosen number back
    // into `addr`.
    if (::bind(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::listen(state_->listen_fd, 64) != 0 ||
        ::getsockname(state_->listen_fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(state_->listen_fd);
        throw std::runtime_error(fmt::format("cannot hold 127.0.0.1:{}", port));
    }
    state_->port = ntohs(addr.sin_port);
    if (::pipe2(state_->stop, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
    // The thread borrows the raw State pointer; this holds because the destructor joins the thread
    // before state_ is released.
    state_->thread = std::thread([s = state_.get()] { s->run(); });
}

ScriptedListener::~ScriptedListener() {
    (void)::write(state_->stop[1], "x", 1);
    state_->thread.join();
    // No lock is needed here, as the thread that filled the list has ended.
    for (const int fd : state_->held) ::close(fd);
    ::close(state_->listen_fd);
    ::close(state_->stop[0]);
    ::close(state_->stop[1]);
}

std::uint16_t ScriptedListener::port() const { return state_->port; }

std::vector<std::string> ScriptedListener::requests() const {
    std::lock_guard lock(state_->mutex);
    return state_->requests;
}

std::string json_answer(std::string_view body) {
    // The length counts the body's bytes: a body of "{}" gives content-length 2.
    return fmt::format(
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\ncontent-length: {}\r\nconnection: close\r\n\r\n{}",
        body.size(), body);
}

std::string whoami_answer(const proxy::identity::WhoAmI& whoami) {
    return json_answer(nlohmann::ordered_json(whoami).dump());
}

std::uint16_t closed_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The port field of the zeroed address is 0, so bind picks a free port; listen is not called
    // on it.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("no free port");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::uint16_t free_port_run(std::size_t count) {
    std::random_device random;
    for (;;) {
        // The first port lies between 20000 and 49999. All `count` ports are held at the same
        // time; if one is taken, the exception releases those already held and another start is
        // drawn.
        const auto first = static_cast<std::uint16_t>(20000 + random() % 30000);
        std::vector<std::unique_ptr<ScriptedListener>> held;
        try {
            for (std::size_t i = 0; i < count; ++i)
                held.push_back(std::make_unique<ScriptedListener>("x", static_cast<std::uint16_t>(first + i)));
        } catch (const std::runtime_error&) {
            continue;
        }
        return first;
    }
}

}  // namespace ostrel::testing
