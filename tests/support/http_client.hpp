// A blocking HTTP/1.1 client for tests of the test gateway and other support code. Tests of
// the program's own gateway client go through that client instead.
//
// Every step (connect, write, read) is bounded by the time-out; a failure or a time-out
// throws boost::system::system_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "support/http_message.hpp"

namespace ostrel::testing {

// One connection to 127.0.0.1:port, opened by the constructor, reused by every send.
class HttpConnection {
public:
    explicit HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    ~HttpConnection();
    HttpConnection(const HttpConnection&) = delete;
    HttpConnection& operator=(const HttpConnection&) = delete;

    // Sends one request and reads its response. Host defaults to "127.0.0.1:{port}";
    // Content-Length follows the body (none for a bodiless GET).
    Response send(std::string_view method, std::string_view target, const Headers& headers = {},
                  std::string_view body = {});

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Sends one request on a connection of its own.
Response http_request(std::uint16_t port, std::string_view method, std::string_view target,
                      const Headers& headers = {}, std::string_view body = {});

}  // namespace ostrel::testing
