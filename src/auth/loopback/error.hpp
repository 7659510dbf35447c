// Why a device-link sign-in through the loopback callback listener failed.
#pragma once

#include <cstdint>
#include <string>
#include <variant>

#include "io/error.hpp"

namespace ostrel::auth::loopback {

struct LoopbackError {
    // "io: {source}"
    struct Io {
        io::Error source;
    };
    // "bind 127.0.0.1:{port} failed: {source}"
    struct Bind {
        std::uint16_t port;
        io::Error source;
    };
    // "every loopback callback port is already in use ({ports}); another application is
    // holding them — close it and sign in again"
    struct PortsExhausted {
        std::string ports;  // the ports tried, joined by ", "
    };
    // "timed out after {seconds}s waiting for browser callback"
    struct Timeout {
        std::uint64_t seconds;
    };
    // "unexpected method {method}"
    struct UnexpectedMethod {
        std::string method;
    };
    // "dashboard reported error: {error}"
    struct DashboardError {
        std::string error;
    };
    // "callback missing ?code=... parameter"
    struct MissingCode {};

    std::variant<Io, Bind, PortsExhausted, Timeout, UnexpectedMethod, DashboardError, MissingCode> kind;

    std::string text() const;
    // The socket error of Io and Bind; nothing for the others.
    const io::Error* source() const;
};

}  // namespace ostrel::auth::loopback
