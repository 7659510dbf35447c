/*
 * Turns a host name into the list of addresses to connect to. The coroutine answers address
 * literals itself and sends other names to the blocking executor, because the lookup holds its
 * thread until the system replies. The outcome then returns to the awaiting coroutine, which
 * reorders the addresses. A lookup error is passed on unchanged, and an empty list counts as
 * success.
 */
#include "gateway/resolver.hpp"

#include <algorithm>
#include <memory>

#include <netdb.h>
#include <sys/socket.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace ostrel::gateway {

namespace asio = boost::asio;
namespace ip = asio::ip;

std::expected<std::vector<ip::address>, net::HttpError> system_lookup(const std::string& host) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Without a socket type, getaddrinfo may list the same address once per type, and the result
    // would hold duplicates.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found); rc != 0) {
        return std::unexpected(net::HttpError{net::HttpError::Kind::Resolve,
                                              "failed to look up " + host + ": " + ::gai_strerror(rc)});
    }
    // Frees the whole list on every way out, including a throwing emplace_back; it is set up only
    // after the lookup succeeded.
    const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owner(found, &::freeaddrinfo);
    std::vector<ip::address> addresses;
    for (const auto* entry = found; entry; entry = entry->ai_next) {
        if (entry->ai_family == AF_INET) {
            const auto* v4 = reinterpret_cast<const sockaddr_in*>(entry->ai_addr);
            addresses.emplace_back(ip::address_v4(ntohl(v4->sin_addr.s_addr)));
        } else if (entry->ai_family == AF_INET6) {
            const auto* v6 = reinterpret_cast<const sockaddr_in6*>(entry->ai_addr);
            ip::address_v6::bytes_type bytes;
            std::copy_n(v6->sin6_addr.s6_addr, bytes.size(), bytes.begin());
            // The scope id selects the interface; a link-local address such as fe80::1 is
            // ambiguous without it.
            addresses.emplace_back(ip::address_v6(bytes, v6->sin6_scope_id));
        }
    }
    return addresses;
}

std::vector<ip::address> ipv4_first(std::vector<ip::address> addresses) {
    std::ranges::stable_partition(addresses, [](const ip::address& a) { return a.is_v4(); });
    return addresses;
}

namespace {

// A plain function rather than a capturing lambda: g++ 12 copies a lambda's captured strings
// into a coroutine frame bytewise.
asio::awaitable<std::expected<std::vector<ip::address>, net::HttpError>> look_up(Ipv4FirstResolver::Lookup lookup,
                                                                                  std::string host) {
    co_return lookup(host);
}

}  // namespace

Ipv4FirstResolver::Ipv4FirstResolver(asio::any_io_executor blocking, Lookup lookup)
    : blocking_(std::move(blocking)), lookup_(std::move(lookup)) {}

asio::awaitable<std::expected<std::vector<ip::address>, net::HttpError>> Ipv4FirstResolver::resolve(
    std::string host) const {
    boost::system::error_code ec;
    const auto literal = ip::make_address(host, ec);
    // An error only means that the text is no literal, so ec is dropped and the lookup follows.
    if (!ec) co_return std::vector<ip::address>{literal};
    // Not cancelled across to the pool: the signal could be used there after the lookup freed it.
    auto found = co_await asio::co_spawn(blocking_, look_up(lookup_, std::move(host)),
                                         asio::bind_cancellation_slot(asio::cancellation_slot(), asio::use_awaitable));
    if (!found) co_return std::unexpected(std::move(found).error());
    co_return ipv4_first(std::move(*found));
}

}  // namespace ostrel::gateway
