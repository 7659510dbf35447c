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

// Why a request body could not be read; `client_gone` when the client closed or reset the
// connection before the body was complete.
struct BodyError {
    std::string text;
    bool client_gone = false;
};
using BodyChunk = std::expected<std::optional<std::string>, BodyError>;
using BodyStream = std::function<boost::asio::awaitable<BodyChunk>()>;

struct Request {
    http::request_header<> head;
    // The request body, read only by forwarding: a rejected request leaves it unread.
    BodyStream body;
};

struct Response {
    http::response_header<> head;
    std::variant<std::string, ChunkStream> body;
};

}  // namespace ostrel::proxy
