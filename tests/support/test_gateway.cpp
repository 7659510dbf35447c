#include "support/test_gateway.hpp"

#include <algorithm>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

namespace ostrel::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Large enough for drive uploads and long bearer tokens; a limit only guards against runaway tests.
constexpr std::uint64_t max_request_body = 64u << 20;
constexpr std::uint32_t max_request_header = 64u << 10;

RecordedRequest to_recorded(const http::request<http::string_body>& message, std::uint64_t connection) {
    RecordedRequest r;
    r.method = message.method_string();
    r.target = message.target();
    auto query = r.target.find('?');
    r.path = r.target.substr(0, query);
    if (query != std::string::npos) r.query = r.target.substr(query + 1);
    for (const auto& field : message) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.body = message.body();
    r.connection = connection;
    return r;
}

http::response<http::string_body> to_message(const Response& response, const http::request<http::string_body>& request) {
    http::response<http::string_body> message;
    message.version(request.version());
    message.result(response.status);
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
    message.body() = response.body;
    // A handler may close the connection with "Connection: close"; the client may too.
    message.keep_alive(message.keep_alive() && request.keep_alive());
    message.prepare_payload();
    return message;
}

}  // namespace

// The listener and the connections; touched only on the gateway thread once started.
struct TestGateway::Server {
    // One accepted connection: its socket, and the timer of a delay it may be waiting out.
    struct Connection {
        explicit Connection(asio::io_context& io) : timer(io) {}
        beast::tcp_stream* tcp = nullptr;
        asio::steady_timer timer;
    };

    explicit Server(TestGateway& gateway) : gateway(gateway) {}

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::uint64_t id);
    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, Connection& connection, std::uint64_t id);
    template <class Stream>
    asio::awaitable<bool> answer(Stream& stream, Connection& connection, const Response& response,
                                 const http::request<http::string_body>& request);
    template <class Stream>
    asio::awaitable<void> hold(Stream& stream);
    void close_all();

    TestGateway& gateway;
    asio::io_context io{1};
    tcp::acceptor acceptor{io};
    std::optional<asio::ssl::context> tls;
    std::set<Connection*> connections;
    std::uint64_t accepted = 0;
    bool stopping = false;
};

asio::awaitable<void> TestGateway::Server::accept_loop() {
    for (;;) {
        beast::error_code ec;
        auto socket = co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, ec));
        if (!acceptor.is_open()) co_return;
        if (ec) continue;
        asio::co_spawn(io, serve(std::move(socket), ++accepted), asio::detached);
    }
}

asio::awaitable<void> TestGateway::Server::serve(tcp::socket socket, std::uint64_t id) {
    if (stopping) co_return;
    Connection connection(io);
    connections.insert(&connection);
    struct Forget {
        Server& server;
        Connection* connection;
        ~Forget() { server.connections.erase(connection); }
    } forget{*this, &connection};

    beast::error_code ec;
    if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        connection.tcp = &stream.next_layer();
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await exchange(stream, connection, id);
        stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        beast::tcp_stream stream(std::move(socket));
        connection.tcp = &stream;
        co_await exchange(stream, connection, id);
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
}

template <class Stream>
asio::awaitable<void> TestGateway::Server::exchange(Stream& stream, Connection& connection, std::uint64_t id) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    auto checked = asio::redirect_error(asio::use_awaitable, ec);
    for (;;) {
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_request_header);
        parser.body_limit(max_request_body);
        co_await http::async_read_header(stream, buffer, parser, checked);
        if (ec) break;
        // Clients that wait for the interim answer before sending a body would otherwise stall.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            co_await http::async_write(stream, go_on, checked);
            if (ec) break;
        }
        co_await http::async_read(stream, buffer, parser, checked);
        if (ec) break;

        auto request = parser.release();
        auto recorded = to_recorded(request, id);
        gateway.record(recorded);
        if (!co_await answer(stream, connection, gateway.respond(recorded), request)) break;
    }
}

// Writes the response with its faults; false when the connection is to end.
template <class Stream>
asio::awaitable<bool> TestGateway::Server::answer(Stream& stream, Connection& connection, const Response& response,
                                                  const http::request<http::string_body>& request) {
    beast::error_code ec;
    auto checked = asio::redirect_error(asio::use_awaitable, ec);
    if (response.delay.count() > 0) {
        connection.timer.expires_after(response.delay);
        co_await connection.timer.async_wait(checked);
        if (stopping) co_return false;
    }
    switch (response.fault) {
        case Fault::Drop: co_return false;
        case Fault::Hang: co_await hold(stream); co_return false;
        case Fault::None:
        case Fault::StallBody: break;
    }
    auto message = to_message(response, request);
    const bool stall = response.fault == Fault::StallBody;
    if (response.filler_bytes == 0 && !stall) {
        co_await http::async_write(stream, message, checked);
        co_return !ec && message.keep_alive();
    }
    message.content_length(response.body.size() + response.filler_bytes + (stall ? 1 : 0));
    http::serializer<false, http::string_body> serializer(message);
    co_await http::async_write(stream, serializer, checked);
    const std::string piece(64 * 1024, 'x');
    for (std::uint64_t left = response.filler_bytes; left > 0 && !ec;) {
        const auto size = static_cast<std::size_t>(std::min<std::uint64_t>(left, piece.size()));
        co_await asio::async_write(stream, asio::buffer(piece.data(), size), checked);
        left -= size;
    }
    if (ec) co_return false;
    if (stall) {
        co_await hold(stream);
        co_return false;
    }
    co_return message.keep_alive();
}

// Waits until the client closes the connection or the gateway stops.
template <class Stream>
asio::awaitable<void> TestGateway::Server::hold(Stream& stream) {
    beast::error_code ec;
    char byte = 0;
    while (!ec) co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
}

void TestGateway::Server::close_all() {
    stopping = true;
    beast::error_code ignored;
    acceptor.close(ignored);
    for (auto* connection : connections) {
        if (connection->tcp) connection->tcp->close();
        connection->timer.cancel();
    }
}

TestGateway::TestGateway() {
    route("GET", "/health", [](const RecordedRequest&) { return Response::json(200, {{"status", "ok"}}); });
}

TestGateway::~TestGateway() { stop(); }

void TestGateway::use_tls(std::string certificate_pem, std::string private_key_pem) {
    tls_.emplace(std::move(certificate_pem), std::move(private_key_pem));
}

void TestGateway::listen_on(std::string_view address) {
    if (address != "127.0.0.1" && address != "::1") throw std::invalid_argument("not a loopback address");
    address_ = address;
}

void TestGateway::start(std::uint16_t port) {
    if (server_) throw std::logic_error("the test gateway was started before");
    auto server = std::make_unique<Server>(*this);
    if (tls_) {
        server->tls.emplace(asio::ssl::context::tls_server);
        server->tls->use_certificate_chain(asio::buffer(tls_->first));
        server->tls->use_private_key(asio::buffer(tls_->second), asio::ssl::context::pem);
    }
    const tcp::endpoint endpoint{asio::ip::make_address(address_), port};
    server->acceptor.open(endpoint.protocol());
    server->acceptor.set_option(tcp::acceptor::reuse_address(true));
    // ::1 alone, so that 127.0.0.1 and ::1 can be served by two gateways on one port.
    if (endpoint.address().is_v6()) server->acceptor.set_option(asio::ip::v6_only(true));
    server->acceptor.bind(endpoint);
    server->acceptor.listen();
    port_ = server->acceptor.local_endpoint().port();
    asio::co_spawn(server->io, server->accept_loop(), asio::detached);
    server_ = std::move(server);
    thread_ = std::thread([server = server_.get()] { server->io.run(); });
}

void TestGateway::stop() {
    if (!thread_.joinable()) return;
    asio::post(server_->io, [server = server_.get()] { server->close_all(); });
    thread_.join();
}

std::string TestGateway::base_url() const {
    const auto host = address_ == "::1" ? "[::1]" : address_;
    return (tls_ ? "https://" : "http://") + host + ":" + std::to_string(port_);
}

void TestGateway::route(std::string method, std::string path, Handler handler) {
    add_route({std::move(method), std::move(path), false, std::make_shared<const Handler>(std::move(handler))});
}

void TestGateway::route_prefix(std::string method, std::string prefix, Handler handler) {
    add_route({std::move(method), std::move(prefix), true, std::make_shared<const Handler>(std::move(handler))});
}

void TestGateway::add_route(Route route) {
    std::lock_guard lock(routes_mutex_);
    std::erase_if(routes_, [&](const Route& r) {
        return r.method == route.method && r.path == route.path && r.prefix == route.prefix;
    });
    routes_.push_back(std::move(route));
}

Response TestGateway::respond(const RecordedRequest& request) const {
    std::shared_ptr<const Handler> handler;
    std::set<std::string> allowed;
    {
        std::lock_guard lock(routes_mutex_);
        const Route* best = nullptr;
        auto rank = [](const Route& r) { return std::pair{!r.prefix, r.path.size()}; };
        for (const auto& r : routes_) {
            if (!(r.prefix ? request.path.starts_with(r.path) : request.path == r.path)) continue;
            if (r.method != request.method) {
                allowed.insert(r.method);
            } else if (!best || rank(r) > rank(*best)) {
                best = &r;
            }
        }
        if (best) handler = best->handler;
    }
    if (handler) {
        try {
            return (*handler)(request);
        } catch (const std::exception& e) {
            return Response::json(500, {{"error", "handler_failed"}, {"message", e.what()}});
        }
    }
    if (allowed.empty()) return Response::json(404, {{"error", "not_found"}});
    std::string allow;
    for (const auto& method : allowed) allow += (allow.empty() ? "" : ", ") + method;
    auto response = Response::json(405, {{"error", "method_not_allowed"}});
    response.headers.add("Allow", allow);
    return response;
}

void TestGateway::record(const RecordedRequest& request) {
    {
        std::lock_guard lock(requests_mutex_);
        requests_.push_back(request);
    }
    requests_changed_.notify_all();
}

std::vector<RecordedRequest> TestGateway::requests() const {
    std::lock_guard lock(requests_mutex_);
    return requests_;
}

std::vector<RecordedRequest> TestGateway::requests_to(std::string_view path) const {
    std::lock_guard lock(requests_mutex_);
    std::vector<RecordedRequest> found;
    std::ranges::copy_if(requests_, std::back_inserter(found), [&](const RecordedRequest& r) { return r.path == path; });
    return found;
}

void TestGateway::clear() {
    std::lock_guard lock(requests_mutex_);
    requests_.clear();
}

bool TestGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(requests_mutex_);
    return requests_changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

}  // namespace ostrel::testing
