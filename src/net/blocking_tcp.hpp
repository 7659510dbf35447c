// Blocking TCP for the short loopback exchanges of probes and the focus request: a connect
// bounded by a time-out, then a plain blocking socket whose every send and receive is bounded
// by the socket's own time-outs. Failures are the operating system's errors: a refused connect
// is ECONNREFUSED, a connect past its time-out ETIMEDOUT, a receive past its time-out EAGAIN.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <span>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "io/error.hpp"
#include "platform/owner_only.hpp"

namespace ostrel::net::blocking_tcp {

// A blocking socket connected to `target` within `limit`.
std::expected<platform::Fd, io::Error> connect(const boost::asio::ip::tcp::endpoint& target,
                                               std::chrono::milliseconds limit);

// SO_RCVTIMEO / SO_SNDTIMEO.
std::expected<void, io::Error> set_read_timeout(int fd, std::chrono::milliseconds limit);
std::expected<void, io::Error> set_write_timeout(int fd, std::chrono::milliseconds limit);

// All of `bytes`, never raising SIGPIPE.
std::expected<void, io::Error> send_all(int fd, std::string_view bytes);

// One receive into `buffer`: the bytes read, 0 at the end of the stream.
std::expected<std::size_t, io::Error> receive(int fd, std::span<char> buffer);

}  // namespace ostrel::net::blocking_tcp
