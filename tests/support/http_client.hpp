// A blocking HTTP/1.1 client for tests of the test gateway and other support code. Tests of
// the program's own gateway client go through that client instead.
//
// Every step (connect, write, read) is bounded by the time-out; a failure or a time-out
// throws boost::system::system_error.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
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

    // A streamed answer: sends the request like send() and reads only the head; the body is
    // then read with read_some() before the connection takes the next request.
    Response open(std::string_view method, std::string_view target, const Headers& headers = {},
                  std::string_view body = {});
    // The next body bytes of the opened answer as they arrive; none once the body has ended.
    std::optional<std::string> read_some();
    // The body bytes up to and including the first `text` not yet returned; what came after
    // stays for the next read. Throws std::runtime_error when the body ends first.
    std::string read_until(std::string_view text);

private:
    struct State;
    std::unique_ptr<State> state_;
};

// Sends one request on a connection of its own.
Response http_request(std::uint16_t port, std::string_view method, std::string_view target,
                      const Headers& headers = {}, std::string_view body = {});

}  // namespace ostrel::testing
