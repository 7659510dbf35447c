// A loopback HTTP proxy that serves CONNECT only, on threads of its own: every tunnel goes to
// 127.0.0.1 at the port asked for, whatever the host, so a client can be sent through it for
// a name that is not loopback (which clients never proxy). Other methods get a 405.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ostrel::testing {

class ConnectProxy {
public:
    // Throws std::runtime_error when no port can be held.
    ConnectProxy();
    ~ConnectProxy();
    ConnectProxy(const ConnectProxy&) = delete;
    ConnectProxy& operator=(const ConnectProxy&) = delete;

    std::uint16_t port() const;
    // "http://127.0.0.1:{port}".
    std::string url() const;
    // The request heads received so far, in order.
    std::vector<std::string> requests() const;

private:
    struct State;
    std::shared_ptr<State> state_;
};

}  // namespace ostrel::testing
