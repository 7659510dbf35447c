// Name resolution for the shared HTTP client: IPv4 addresses first, so a gateway whose name
// also has IPv6 addresses is reached over IPv4 where both exist.
//   1. An IPv4 or IPv6 address literal is used as it is, without a lookup.
//   2. Otherwise the system resolver (getaddrinfo, port 0) runs on the blocking pool.
//   3. The addresses are sorted stably by family: all IPv4 first, then all IPv6, each in
//      the system's order.
// It keeps no state.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/resolver.hpp"

namespace ostrel::gateway {

// The system lookup: the addresses of `host` in the order the system gives them, or the
// resolver's reason.
std::expected<std::vector<boost::asio::ip::address>, net::HttpError> system_lookup(const std::string& host);

// `addresses` with every IPv4 address before every IPv6 address, each family in its order.
std::vector<boost::asio::ip::address> ipv4_first(std::vector<boost::asio::ip::address> addresses);

class Ipv4FirstResolver final : public net::Resolver {
public:
    using Lookup = std::function<std::expected<std::vector<boost::asio::ip::address>, net::HttpError>(const std::string&)>;

    // `blocking` runs the lookups; `lookup` replaces the system's (for tests).
    explicit Ipv4FirstResolver(boost::asio::any_io_executor blocking, Lookup lookup = system_lookup);

    boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, net::HttpError>> resolve(
        std::string host) const override;

private:
    boost::asio::any_io_executor blocking_;
    Lookup lookup_;
};

}  // namespace ostrel::gateway
