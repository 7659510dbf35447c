// The HTTP messages of the local proxy: a request head with its body still unread, and a
// response whose body is either a fixed text or a stream of chunks (an upstream body passed on
// as it arrives).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/fields.hpp>
#include <boost/beast/http/message.hpp>

namespace ostrel::proxy {

namespace http = boost::beast::http;

// One pull of a streamed body: the next chunk, none once the body has ended, or why it broke.
using Chunk = std::expected<std::optional<std::string>, std::string>;
// Pulled until it yields none or an error; never pulled again afterwards.
using ChunkStream = std::function<boost::asio::awaitable<Chunk>()>;

struct Request {
    http::request_header<> head;
    // The request body, read only by forwarding: a rejected request leaves it unread.
    ChunkStream body;
};

struct Response {
    http::response_header<> head;
    std::variant<std::string, ChunkStream> body;
};

}  // namespace ostrel::proxy
