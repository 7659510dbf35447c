// Name resolution for every connection the HTTP client opens, when the client is given a
// resolver; without one libcurl resolves by itself.
#pragma once

#include <expected>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "net/error.hpp"

namespace ostrel::net {

class Resolver {
public:
    virtual ~Resolver() = default;
    // The addresses of `host` (a name or an address literal, IPv6 without brackets) in the
    // order they are to be tried; a failure is a Resolve error. Called once per connection
    // target at most every minute (the client keeps answers for a minute, as libcurl would).
    virtual boost::asio::awaitable<std::expected<std::vector<boost::asio::ip::address>, HttpError>> resolve(
        std::string host) const = 0;
};

}  // namespace ostrel::net
