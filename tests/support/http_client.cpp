/*
 * Sends HTTP/1.1 requests over one loopback TCP connection and turns each answer into a Response.
 * A public call builds the request and hands a coroutine of State to run(), which drives the
 * private io_context on the calling thread until the coroutine ends and rethrows its failure. The
 * stream and the read buffer are shared by these steps, so they must run one after another. send()
 * reads an answer whole, while open() reads the head and leaves the parser in State for
 * read_some() and read_until(). The opened body has to be read to its end before the next request,
 * or its rest would be parsed as the next answer.
 */
#include "support/http_client.hpp"

#include <exception>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Room for the gateway's oversized-body faults.
constexpr std::uint64_t max_response_body = 256u << 20;

}  // namespace

// The steps run as one coroutine on a private io_context that the calling thread drives,
// so the stream's expiry bounds each of them, which blocking socket calls cannot do.
struct HttpConnection::State {
    asio::awaitable<void> connect(std::uint16_t port) {
        // The expiry is a moment counted from this call, not a limit per operation, so each step
        // sets it again before it waits.
        stream.expires_after(timeout);
        co_await stream.async_connect(tcp::endpoint{asio::ip::address_v4::loopback(), port}, asio::use_awaitable);
    }

    // The request is taken by value so that it lives in the coroutine frame while the write is
    // suspended.
    asio::awaitable<void> exchange(http::request<http::string_body> request, Response& out) {
        stream.expires_after(timeout);
        co_await http::async_write(stream, request, asio::use_awaitable);
        http::response_parser<http::string_body> parser;
        parser.body_limit(max_response_body);
        // An answer to HEAD may announce a Content-Length but carries no body; without this the
        // parser would wait for one until the expiry.
        parser.skip(request.method() == http::verb::head);
        stream.expires_after(timeout);
        co_await http::async_read(stream, buffer, parser, asio::use_awaitable);
        const auto& message = parser.get();
        out.status = message.result_int();
        for (const auto& field : message) out.headers.add(std::string(field.name_string()), std::string(field.value()));
        out.body = message.body();
    }

    asio::awaitable<void> open(http::request<http::string_body> request, Response& out) {
        stream.expires_after(timeout);
        co_await http::async_write(stream, request, asio::use_awaitable);
        // A parser reads a single message, so each opened answer gets a new one. It is a member
        // because the body is read after this coroutine has ended.
        parser.emplace();
        parser->body_limit(max_response_body);
        stream.expires_after(timeout);
        co_await http::async_read_header(stream, buffer, *parser, asio::use_awaitable);
        const auto& message = parser->get();
        out.status = message.result_int();
        for (const auto& field : message) out.headers.add(std::string(field.name_string()), std::string(field.value()));
    }

    // Parses until body bytes arrive or the body ends.
    asio::awaitable<void> read_some(std::optional<std::string>& out) {
        // One read may complete with no body bytes, for instance when only part of a chunk's
        // header has come, hence the loop.
        while (!parser->is_done() && parser->get().body().empty()) {
            stream.expires_after(timeout);
            co_await http::async_read_some(stream, buffer, *parser, asio::use_awaitable);
        }
        // Taking the bytes leaves the parser's body empty, so the next call waits for new ones.
        // `out` stays unset when the body ended without more.
        if (!parser->get().body().empty()) out = std::exchange(parser->get().body(), {});
    }

    void run(asio::awaitable<void> step) {
        std::exception_ptr failure;
        // The handler runs inside io.run() below, so it may refer to the local `failure`.
        asio::co_spawn(io, std::move(step), [&](std::exception_ptr e) { failure = e; });
        // An io_context that ran out of work stays stopped, and run() would return at once on the
        // second step without this.
        io.restart();
        io.run();
        if (failure) std::rethrow_exception(failure);
    }

    // State is an aggregate: make_unique fills these two members by position, so they must stay
    // first and in this order.
    std::chrono::milliseconds timeout;
    std::uint16_t port;
    // Declared before the stream, which is built on it and must be destroyed first.
    asio::io_context io{1};
    beast::tcp_stream stream{io};
    beast::flat_buffer buffer;
    std::optional<http::response_parser<http::string_body>> parser;  // of the opened answer
    std::string unread;  // read from the opened answer but not yet returned
};

HttpConnection::HttpConnection(std::uint16_t port, std::chrono::milliseconds timeout)
    : state_(std::make_unique<State>(timeout, port)) {
    state_->run(state_->connect(port));
}

// Defined here because unique_ptr needs the complete State to delete it.
HttpConnection::~HttpConnection() = default;

namespace {

http::request<http::string_body> make_request(std::uint16_t port, std::string_view method, std::string_view target,
                                              const Headers& headers, std::string_view body) {
    http::request<http::string_body> request;
    request.method_string(method);
    request.target(target);
    request.version(11);
    if (!headers.get("Host")) request.set(http::field::host, "127.0.0.1:" + std::to_string(port));
    // insert() keeps repeated names as separate fields, where set() would leave only the last.
    for (const auto& [name, value] : headers.fields()) request.insert(name, value);
    request.body() = body;
    // Derives Content-Length from the body, so it must follow the assignment of the body.
    request.prepare_payload();
    return request;
}

}  // namespace

Response HttpConnection::send(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body) {
    Response response;
    state_->run(state_->exchange(make_request(state_->port, method, target, headers, body), response));
    return response;
}

Response HttpConnection::open(std::string_view method, std::string_view target, const Headers& headers,
                              std::string_view body) {
    Response response;
    // What read_until() left over from an earlier answer must not appear as the start of this one.
    state_->unread.clear();
    state_->run(state_->open(make_request(state_->port, method, target, headers, body), response));
    return response;
}

std::optional<std::string> HttpConnection::read_some() {
    if (!state_->unread.empty()) return std::exchange(state_->unread, {});
    if (!state_->parser) throw std::logic_error("no answer was opened");
    std::optional<std::string> bytes;
    state_->run(state_->read_some(bytes));
    return bytes;
}

// With "\n\n" as `text` and "a\n\nb" received, returns "a\n\n" and keeps "b" in `unread`. The
// search covers all of `read` each time, so a `text` split between two pieces is found too.
std::string HttpConnection::read_until(std::string_view text) {
    std::string read;
    for (;;) {
        if (const auto at = read.find(text); at != std::string::npos) {
            state_->unread = read.substr(at + text.size());
            read.resize(at + text.size());
            return read;
        }
        auto more = read_some();
        if (!more) throw std::runtime_error("the body ended before \"" + std::string(text) + "\"");
        read += *more;
    }
}

Response http_request(std::uint16_t port, std::string_view method, std::string_view target, const Headers& headers,
                      std::string_view body) {
    return HttpConnection(port).send(method, target, headers, body);
}

}  // namespace ostrel::testing
