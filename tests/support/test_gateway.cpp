/*
 * Runs an HTTP or HTTPS server on loopback for tests, answering from registered handlers and able
 * to delay, stall, cut or stream its responses. The accept loop starts one coroutine per
 * connection, which reads a request, records it, picks a handler by method and path, writes the
 * response and repeats while the connection is kept alive. Test threads share the routes, recorded
 * requests and connection table with the server threads, each under its own mutex. Address and TLS
 * settings have to be made before the start; stopping closes the connections through their strands
 * and joins the threads.
 */
#include "support/test_gateway.hpp"

#include <algorithm>
#include <exception>
#include <map>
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
#include <boost/asio/strand.hpp>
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

// Takes the body over: a large one is not copied on its way to the handler.
RecordedRequest to_recorded(http::request<http::string_body>& message, std::uint64_t connection, std::uint64_t nth) {
    RecordedRequest r;
    r.method = message.method_string();
    r.target = message.target();
    auto query = r.target.find('?');
    // For "/a?b=1" the path is "/a" and the query "b=1". Without a '?' find returns npos, so the
    // path is the whole target.
    r.path = r.target.substr(0, query);
    if (query != std::string::npos) r.query = r.target.substr(query + 1);
    for (const auto& field : message) r.headers.add(std::string(field.name_string()), std::string(field.value()));
    r.body = std::move(message.body());
    r.connection = connection;
    r.request_on_connection = nth;
    return r;
}

http::response<http::string_body> to_message(const Response& response, const http::request<http::string_body>& request) {
    http::response<http::string_body> message;
    message.version(request.version());
    message.result(response.status);
    // insert, unlike set, keeps earlier fields of the same name, so a handler can send a header
    // such as Set-Cookie more than once.
    for (const auto& [name, value] : response.headers.fields()) message.insert(name, value);
    message.body() = response.body;
    // A handler may close the connection with "Connection: close"; the client may too.
    message.keep_alive(message.keep_alive() && request.keep_alive());
    // Derives Content-Length from the body, so it has to follow the assignment of the body.
    message.prepare_payload();
    return message;
}

}  // namespace

// The listener and the connections. The acceptor lives on a strand of its own, each
// connection on another; stopping reaches them by posting to those strands.
struct TestGateway::Server {
    using Strand = asio::strand<asio::io_context::executor_type>;

    // One accepted connection: its socket, and the timers it may be waiting on (a delay or a
    // stream's gap, and a live stream's next step). Touched only on its strand.
    struct Connection : std::enable_shared_from_this<Connection> {
        explicit Connection(Strand strand) : strand(strand), timer(strand), live_timer(strand) {}
        // Closing the socket makes pending reads and writes fail, and cancelling the timers ends
        // pending waits, so a suspended coroutine wakes up wherever it is and can finish.
        void close() {
            if (tcp) tcp->close();
            timer.cancel();
            live_timer.cancel();
        }
        Strand strand;
        // Points at a stream in the frame of serve, and is null before that stream exists and
        // after it is gone.
        beast::tcp_stream* tcp = nullptr;
        asio::steady_timer timer;
        asio::steady_timer live_timer;
    };

    Server(TestGateway& gateway, unsigned threads)
        : gateway(gateway), io(static_cast<int>(threads)), accept_strand(asio::make_strand(io)), acceptor(accept_strand) {}

    asio::awaitable<void> accept_loop();
    asio::awaitable<void> serve(tcp::socket socket, std::shared_ptr<Connection> connection, std::uint64_t id);
    template <class Stream>
    asio::awaitable<void> exchange(Stream& stream, Connection& connection, std::uint64_t id);
    template <class Stream>
    asio::awaitable<bool> answer(Stream& stream, Connection& connection, const Response& response,
                                 const http::request<http::string_body>& request);
    template <class Stream>
    asio::awaitable<bool> answer_streamed(Stream& stream, Connection& connection, const Response& response,
                                          const http::request<http::string_body>& request);
    template <class Stream>
    asio::awaitable<void> hold(Stream& stream);
    void close_all();

    TestGateway& gateway;
    asio::io_context io;
    Strand accept_strand;
    tcp::acceptor acceptor;
    // Set only when TLS is configured; serve chooses between the encrypted and the plain stream by
    // it.
    std::optional<asio::ssl::context> tls;
    std::atomic<std::uint64_t> accepted{0};
    // Set under connections_mutex, but also read without it after timer waits, hence atomic.
    std::atomic<bool> stopping{false};
    mutable std::mutex connections_mutex;
    // Weak pointers, so the table does not keep a connection alive; the coroutine serving it does.
    std::map<std::uint64_t, std::weak_ptr<Connection>> connections;
};

asio::awaitable<void> TestGateway::Server::accept_loop() {
    for (;;) {
        beast::error_code ec;
        auto strand = asio::make_strand(io);
        auto socket = co_await acceptor.async_accept(strand, asio::redirect_error(asio::use_awaitable, ec));
        // A closed acceptor means the gateway is stopping. Other errors concern a single accept,
        // and the loop goes on.
        if (!acceptor.is_open()) co_return;
        if (ec) continue;
        // Turns off Nagle's algorithm, so small chunks of a streamed answer go out without waiting
        // for earlier ones to be acknowledged.
        socket.set_option(tcp::no_delay(true), ec);
        auto connection = std::make_shared<Connection>(strand);
        // Ids start at 1, because the counter is raised before its value is passed on.
        asio::co_spawn(strand, serve(std::move(socket), std::move(connection), ++accepted), asio::detached);
    }
}

asio::awaitable<void> TestGateway::Server::serve(tcp::socket socket, std::shared_ptr<Connection> connection,
                                                 std::uint64_t id) {
    {
        // close_all sets `stopping` under this same lock. A connection is therefore either in the
        // table in time to be closed, or sees the flag here and ends; none can slip between the
        // two.
        std::lock_guard lock(connections_mutex);
        if (stopping) co_return;
        connections.emplace(id, connection);
    }
    // Takes the connection out of the table however the coroutine ends. The streams live in inner
    // scopes, so the socket is already gone when the entry disappears.
    struct Forget {
        Server& server;
        std::uint64_t id;
        ~Forget() {
            std::lock_guard lock(server.connections_mutex);
            server.connections.erase(id);
        }
    } forget{*this, id};

    beast::error_code ec;
    if (tls) {
        beast::ssl_stream<beast::tcp_stream> stream(std::move(socket), *tls);
        connection->tcp = &stream.next_layer();
        co_await stream.async_handshake(asio::ssl::stream_base::server, asio::redirect_error(asio::use_awaitable, ec));
        if (!ec) co_await exchange(stream, *connection, id);
        // Ends the sending direction after the bytes already queued, so the client can read them
        // and then sees the end of the connection.
        stream.next_layer().socket().shutdown(tcp::socket::shutdown_send, ec);
    } else {
        beast::tcp_stream stream(std::move(socket));
        connection->tcp = &stream;
        co_await exchange(stream, *connection, id);
        stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    }
    // Nothing suspends between the end of the stream's scope and this line, so close(), which runs
    // on the same strand, cannot meet a dangling pointer.
    connection->tcp = nullptr;
}

template <class Stream>
asio::awaitable<void> TestGateway::Server::exchange(Stream& stream, Connection& connection, std::uint64_t id) {
    // Lives across requests: bytes of a following request that arrived with the current one stay
    // here for the next round.
    beast::flat_buffer buffer;
    beast::error_code ec;
    auto checked = asio::redirect_error(asio::use_awaitable, ec);
    for (std::uint64_t nth = 1;; ++nth) {
        // A parser handles a single message, so each request gets a new one.
        http::request_parser<http::string_body> parser;
        parser.header_limit(max_request_header);
        parser.body_limit(max_request_body);
        // Read anew for each request, so a changed timeout takes effect from the next wait for a
        // header. The limit covers only that wait; it is lifted below so that reading the body, a
        // slow handler or a long stream is not cut off.
        const auto idle = gateway.idle_timeout_ms_.load();
        if (idle > 0) beast::get_lowest_layer(stream).expires_after(std::chrono::milliseconds(idle));
        co_await http::async_read_header(stream, buffer, parser, checked);
        if (ec) break;
        if (idle > 0) beast::get_lowest_layer(stream).expires_never();
        // Clients that wait for the interim answer before sending a body would otherwise stall.
        if (beast::iequals(parser.get()[http::field::expect], "100-continue")) {
            http::response<http::empty_body> go_on{http::status::continue_, parser.get().version()};
            co_await http::async_write(stream, go_on, checked);
            if (ec) break;
        }
        co_await http::async_read(stream, buffer, parser, checked);
        if (ec) break;

        auto request = parser.release();
        auto recorded = to_recorded(request, id, nth);
        // Recording precedes the handler, so a test waiting for the request is woken even while
        // the handler is still running or the answer is held back.
        if (gateway.recording_) gateway.record(recorded);
        // The handler runs directly on a server thread and occupies it until it returns. Handlers
        // that wait for one another need enough threads, and those of different connections may
        // run at the same time.
        const auto response = gateway.respond(recorded);
        if (!co_await answer(stream, connection, response, request)) break;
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
        // A stop cancels the timer, so the wait may have ended early; the flag tells that apart
        // from a delay that ran out.
        if (stopping) co_return false;
    }
    switch (response.fault) {
        case Fault::Drop: co_return false;
        case Fault::Hang: co_await hold(stream); co_return false;
        case Fault::CutHead: {
            // Only the status line is sent. The blank line that ends a head is missing, so the
            // client sees the connection close in the middle of the head.
            const std::string_view line = "HTTP/1.1 200 OK\r\n";
            co_await asio::async_write(stream, asio::buffer(line.data(), line.size()), checked);
            co_return false;
        }
        case Fault::None:
        case Fault::StallBody: break;
    }
    if (response.streamed) co_return co_await answer_streamed(stream, connection, response, request);
    auto message = to_message(response, request);
    const bool stall = response.fault == Fault::StallBody;
    if (response.filler_bytes == 0 && !stall) {
        co_await http::async_write(stream, message, checked);
        co_return !ec && message.keep_alive();
    }
    // Replaces the length that to_message derived from the body alone. With a 10-byte body, 100
    // filler bytes and a stall the head promises 111 bytes while 110 are sent, so the client keeps
    // waiting for the last one.
    message.content_length(response.body.size() + response.filler_bytes + (stall ? 1 : 0));
    http::serializer<false, http::string_body> serializer(message);
    co_await http::async_write(stream, serializer, checked);
    // The filler is written from one reused block, so a huge answer needs little memory: 150000
    // bytes go out as 65536, 65536 and 18928.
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

// The head, then each piece as one chunk as soon as it is due, then the last chunk.
template <class Stream>
asio::awaitable<bool> TestGateway::Server::answer_streamed(Stream& stream, Connection& connection,
                                                           const Response& response,
                                                           const http::request<http::string_body>& request) {
    beast::error_code ec;
    auto checked = asio::redirect_error(asio::use_awaitable, ec);
    // The message has an empty body type because only its head is serialized; the chunks after it
    // are framed and written by hand.
    http::response<http::empty_body> head{static_cast<http::status>(response.status), request.version()};
    for (const auto& [name, value] : response.headers.fields()) head.insert(name, value);
    head.keep_alive(head.keep_alive() && request.keep_alive());
    head.chunked(true);
    http::response_serializer<http::empty_body> serializer(head);
    co_await http::async_write_header(stream, serializer, checked);
    if (ec) co_return false;
    // Comes after the head is written, so a test that waits for the stream to open knows the head
    // was sent without error.
    if (response.live) response.live->mark_open();

    // Chunks are named before they are awaited: g++ 12 destroys a temporary inside a co_await
    // expression twice.
    const auto write_chunk = [&](const std::string& bytes) -> asio::awaitable<bool> {
        // A chunk of size zero would mark the end of the body, so empty pieces are skipped.
        if (bytes.empty()) co_return true;
        const auto chunk = http::make_chunk(asio::buffer(bytes));
        co_await asio::async_write(stream, chunk, checked);
        co_return !ec;
    };
    if (!co_await write_chunk(response.body)) co_return false;
    for (const auto& piece : response.pieces) {
        if (piece.gap.count() > 0) {
            connection.timer.expires_after(piece.gap);
            co_await connection.timer.async_wait(checked);
            if (stopping) co_return false;
        }
        // `make`, when present, is called only once the gap has passed, so its bytes can reflect
        // the state at that moment.
        const auto bytes = piece.make ? piece.make() : piece.bytes;
        if (!co_await write_chunk(bytes)) co_return false;
    }
    while (response.live) {
        const std::weak_ptr<Connection> weak = connection.weak_from_this();
        // The callback runs on whichever thread adds the next step, so it does not touch the timer
        // itself but posts the cancel to the connection's strand. It holds only weak pointers, so
        // a stream that outlives its connection wakes nothing.
        auto step = response.live->next([weak] {
            if (const auto c = weak.lock()) asio::post(c->strand, [weak] {
                    if (const auto c = weak.lock()) c->live_timer.cancel();
                });
        });
        if (!step) {
            // Stopped while the last chunk was being written: a wait armed now would never end.
            if (stopping) co_return false;
            // The timer serves as a signal: it does not expire by itself and is ended by a cancel.
            // A step added just before the wait is not missed, because this coroutine occupies the
            // strand until it suspends, and the posted cancel can run only after that.
            connection.live_timer.expires_at(asio::steady_timer::time_point::max());
            co_await connection.live_timer.async_wait(checked);
            if (stopping) co_return false;
            continue;
        }
        // Returning without the last chunk leaves the body visibly incomplete for the client,
        // whereas End leaves the loop and finishes it properly.
        if (step->kind == LiveStream::Step::Kind::Cut) co_return false;
        if (step->kind == LiveStream::Step::Kind::End) break;
        if (!co_await write_chunk(step->bytes)) co_return false;
    }
    const auto last = http::make_chunk_last();
    co_await asio::async_write(stream, last, checked);
    co_return !ec && head.keep_alive();
}

// Waits until the client closes the connection or the gateway stops.
template <class Stream>
asio::awaitable<void> TestGateway::Server::hold(Stream& stream) {
    // Bytes the client still sends are read and dropped; only an error, such as the end of the
    // connection or its closing by close(), ends the loop.
    beast::error_code ec;
    char byte = 0;
    while (!ec) co_await stream.async_read_some(asio::buffer(&byte, 1), asio::redirect_error(asio::use_awaitable, ec));
}

void TestGateway::Server::close_all() {
    std::lock_guard lock(connections_mutex);
    stopping = true;
    // The acceptor belongs to its strand, so it is closed there. The pending accept then fails and
    // accept_loop finds the acceptor closed.
    asio::post(accept_strand, [this] {
        beast::error_code ignored;
        acceptor.close(ignored);
    });
    for (const auto& [id, weak] : connections) {
        if (const auto connection = weak.lock())
            asio::post(connection->strand, [weak = weak] {
                if (const auto c = weak.lock()) c->close();
            });
    }
}

TestGateway::TestGateway() {
    // A default route that a test can replace by registering GET "/health" itself.
    route("GET", "/health", [](const RecordedRequest&) { return Response::json(200, {{"status", "ok"}}); });
}

TestGateway::~TestGateway() { stop(); }

void TestGateway::use_tls(std::string certificate_pem, std::string private_key_pem) {
    // Read by start() when it sets up the server, so a later call does not change a running one.
    tls_.emplace(std::move(certificate_pem), std::move(private_key_pem));
}

void TestGateway::listen_on(std::string_view address) {
    // Compared as exact text, so "localhost" is refused as well.
    if (address != "127.0.0.1" && address != "::1") throw std::invalid_argument("not a loopback address");
    address_ = address;
}

// Zero becomes one, since without a thread nothing would run the io_context.
void TestGateway::set_threads(unsigned threads) { thread_count_ = std::max(threads, 1u); }

// Zero or less turns the timeout off.
void TestGateway::set_idle_timeout(std::chrono::milliseconds idle) { idle_timeout_ms_ = idle.count(); }

void TestGateway::set_recording(bool on) { recording_ = on; }

void TestGateway::start(std::uint16_t port) {
    // server_ is kept after stop(), so a gateway can be started only once. It is assigned only
    // after bind and listen have succeeded, so a start that failed there, for example on a taken
    // port, may be tried again.
    if (server_) throw std::logic_error("the test gateway was started before");
    auto server = std::make_unique<Server>(*this, thread_count_);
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
    // With port 0 the system chooses one, and this is where the real number becomes known.
    port_ = server->acceptor.local_endpoint().port();
    // Spawned before the threads start, so that io.run() finds work; with none it would return at
    // once.
    asio::co_spawn(server->accept_strand, server->accept_loop(), asio::detached);
    server_ = std::move(server);
    for (unsigned i = 0; i < thread_count_; ++i) threads_.emplace_back([server = server_.get()] { server->io.run(); });
}

void TestGateway::stop() {
    // Makes a second call, or one without a start, do nothing. It must not be called from a
    // handler, because a server thread cannot join itself.
    if (threads_.empty()) return;
    server_->close_all();
    for (auto& thread : threads_) thread.join();
    threads_.clear();
}

std::uint64_t TestGateway::connections_accepted() const { return server_ ? server_->accepted.load() : 0; }

std::size_t TestGateway::open_connections() const {
    if (!server_) return 0;
    std::lock_guard lock(server_->connections_mutex);
    // Counts connections still being served; it reaches zero after stop() has joined the threads.
    return server_->connections.size();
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
    // Registering the same method, path and kind again replaces the earlier route. An exact and a
    // prefix route with the same path can exist side by side.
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
        // An exact route beats a prefix, and among prefixes the longer wins. For "/a/b/c" the
        // prefix "/a/b" ranks {false, 4} and is chosen over "/a" with {false, 2}.
        auto rank = [](const Route& r) { return std::pair{!r.prefix, r.path.size()}; };
        for (const auto& r : routes_) {
            if (!(r.prefix ? request.path.starts_with(r.path) : request.path == r.path)) continue;
            if (r.method != request.method) {
                // Methods that would have matched this path are collected, to tell a 405 from a
                // 404 below.
                allowed.insert(r.method);
            } else if (!best || rank(r) > rank(*best)) {
                best = &r;
            }
        }
        // Takes a share of the handler and leaves the lock before calling it. The handler may thus
        // register routes itself, and stays alive if its route is replaced meanwhile.
        if (best) handler = best->handler;
    }
    if (handler) {
        try {
            return (*handler)(request);
        } catch (const std::exception& e) {
            // An exception becomes a 500 answer carrying its message, so it does not escape into
            // the connection's coroutine.
            return Response::json(500, {{"error", "handler_failed"}, {"message", e.what()}});
        }
    }
    if (allowed.empty()) return Response::json(404, {{"error", "not_found"}});
    std::string allow;
    // The set is sorted and free of duplicates, so GET and POST give "GET, POST".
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
    // Notified after the lock is released, so a woken waiter does not block on it straight away.
    requests_changed_.notify_all();
}

std::vector<RecordedRequest> TestGateway::requests() const {
    std::lock_guard lock(requests_mutex_);
    return requests_;
}

std::vector<RecordedRequest> TestGateway::requests_to(std::string_view path) const {
    std::lock_guard lock(requests_mutex_);
    std::vector<RecordedRequest> found;
    // Compares the path without its query, so "/a" also finds requests for "/a?b=1".
    std::ranges::copy_if(requests_, std::back_inserter(found), [&](const RecordedRequest& r) { return r.path == path; });
    return found;
}

void TestGateway::clear() {
    std::lock_guard lock(requests_mutex_);
    // wait_for_requests counts what is stored, so after this it starts from zero again.
    requests_.clear();
}

void LiveStream::push(std::string piece) {
    if (!piece.empty()) add({Step::Kind::Piece, std::move(piece)});
}

void LiveStream::end() { add({Step::Kind::End, {}}); }

void LiveStream::cut() { add({Step::Kind::Cut, {}}); }

void LiveStream::add(Step step) {
    std::function<void()> wake;
    {
        std::lock_guard lock(mutex_);
        steps_.push_back(std::move(step));
        // Taking the callback out of wake_ makes it fire at most once per wait. It is called after
        // the lock is released, so it is free to use this stream again.
        wake = std::exchange(wake_, nullptr);
    }
    if (wake) wake();
}

std::optional<LiveStream::Step> LiveStream::next(std::function<void()> wake) {
    std::lock_guard lock(mutex_);
    // Each step is handed out once and moved from; taken_ marks the next one.
    if (taken_ < steps_.size()) return std::move(steps_[taken_++]);
    // Looking for a step and storing the callback happen under one lock, so a step added in
    // between cannot be missed. Only one callback is kept: a later call replaces the earlier one.
    wake_ = std::move(wake);
    return std::nullopt;
}

void LiveStream::mark_open() {
    {
        std::lock_guard lock(mutex_);
        open_ = true;
    }
    opened_.notify_all();
}

bool LiveStream::is_open() const {
    std::lock_guard lock(mutex_);
    return open_;
}

bool LiveStream::wait_open(std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    // Returns at once when the stream was opened before, since open_ stays true; false means the
    // time ran out first.
    return opened_.wait_for(lock, timeout, [&] { return open_; });
}

bool TestGateway::wait_for_requests(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(requests_mutex_);
    // True as soon as at least `count` requests are stored, including those that came before the
    // call. With recording switched off, new requests do not count.
    return requests_changed_.wait_for(lock, timeout, [&] { return requests_.size() >= count; });
}

Handler echo_authorization(unsigned status) {
    return [status](const RecordedRequest& request) {
        // A request with "Bearer abc" gets the message "refused Bearer abc"; without the header
        // the text after "refused " is empty.
        return Response::json(status, {{"message", "refused " + request.headers.get("Authorization").value_or("")}});
    };
}

}  // namespace ostrel::testing
