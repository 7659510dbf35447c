#include "single_instance/focus.hpp"

#include <array>

#include <fmt/format.h>

#include "net/blocking_tcp.hpp"

namespace ostrel::single_instance {

std::string focus_request(std::string_view token) {
    return fmt::format(
        "POST /api/focus_window?t={} HTTP/1.1\r\nHost: localhost\r\nContent-Length: 0\r\nConnection: close\r\n\r\n",
        token);
}

bool request_focus(std::uint16_t port, std::string_view token) {
    namespace tcp = net::blocking_tcp;
    const boost::asio::ip::tcp::endpoint target(boost::asio::ip::address_v4::loopback(), port);
    auto fd = tcp::connect(target, kFocusConnectTimeout);
    if (!fd || !tcp::set_write_timeout(fd->get(), kFocusWriteTimeout) ||
        !tcp::set_read_timeout(fd->get(), kFocusReadTimeout) || !tcp::send_all(fd->get(), focus_request(token)))
        return false;

    std::array<char, 16> answer{};
    std::size_t got = 0;
    while (got < answer.size()) {
        const auto n = tcp::receive(fd->get(), std::span(answer).subspan(got));
        if (!n || *n == 0) break;
        got += *n;
    }
    return std::string_view(answer.data(), got).starts_with("HTTP/1.1 204");
}

}  // namespace ostrel::single_instance
