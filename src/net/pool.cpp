/*
 * Sends HTTP/1.1 requests over plain or TLS connections, directly or through an http proxy, and
 * keeps finished connections for reuse. An exchange moves itself onto the loop, finds the parsed
 * origin, takes an idle connection or opens one, writes head and body, and reads until the final
 * head is complete. The response's body source then owns the connection and pulls the rest through
 * the same read routine; at the end of the answer the connection goes back to the idle lists or is
 * closed. Connections, timers, idle lists, DNS answers and the origin cache have no locks, because
 * the loop's single thread is what touches them.
 */
#include "net/pool.hpp"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <map>
#include <string_view>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sys/socket.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/basic_parser.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url_view.hpp>
#include <fmt/format.h>

#include "identifiers/text.hpp"
#include "net/libssl.hpp"
#include "net/proxy.hpp"
#include "net/url_parts.hpp"

namespace ostrel::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;

namespace {

// With this token an operation returns its error code in a tuple instead of throwing, so the
// callers below must look at the code themselves.
constexpr auto pool_await = asio::as_tuple(asio::use_awaitable);
// Bytes asked of the socket per read; the connection's buffer keeps this capacity.
constexpr std::size_t pool_read_size = 64 * 1024;
// Given to the parser of a proxy's answer as well as to that of a server's. A head that outgrows
// it ends in a parse error and the connection is not used further.
constexpr std::uint64_t pool_header_limit = 256 * 1024;
// How long a connection must have been idle before it counts against the idle bound.
constexpr auto pool_idle_grace = std::chrono::seconds(1);
// libcurl's default when the client sets no idle time-out.
constexpr auto pool_default_idle = std::chrono::seconds(118);
// A fixed lifetime for an answer, from the client's own resolver or the system's; a record's own
// time to live is not consulted.
constexpr auto pool_dns_lifetime = std::chrono::seconds(60);
// Origins whose parse is kept; past that the cache starts again.
constexpr std::size_t pool_origin_cache = 64;
// Where libcurl as built here finds the system's certificates.
constexpr const char* pool_ca_bundle = "/etc/ssl/certs/ca-certificates.crt";
// Added as a second source beside the certificate file, also when SSL_CERT_FILE names that file.
constexpr const char* pool_ca_folder = "/etc/ssl/certs";

// A response read straight into the fields the client hands over: no intermediate message.
class PooledReader final : public http::basic_parser<false> {
public:
    std::uint16_t status = 0;
    Headers headers;
    // With the eager option one parse can complete the head and put the first body bytes here, so
    // this may already be filled when the head is handed over. The body source empties it piece by
    // piece.
    std::string body;  // parsed body bytes not yet handed over

private:
    void on_request_impl(http::verb, beast::string_view, beast::string_view, int, error_code&) override {}
    void on_response_impl(int code, beast::string_view, int, error_code&) override {
        status = static_cast<std::uint16_t>(code);
    }
    void on_field_impl(http::field, beast::string_view name, beast::string_view value, error_code&) override {
        // The views point into the connection's read buffer, which later reads reuse, so name and
        // value are copied.
        headers.add(std::string(name), std::string(value));
    }
    void on_header_impl(error_code&) override {}
    void on_body_init_impl(const boost::optional<std::uint64_t>&, error_code&) override {}
    std::size_t on_body_impl(beast::string_view piece, error_code&) override {
        // Reporting the whole piece as taken lets the parser move on; nothing is pushed back to
        // the connection's buffer.
        body.append(piece.data(), piece.size());
        return piece.size();
    }
    void on_chunk_header_impl(std::uint64_t, beast::string_view, error_code&) override {}
    std::size_t on_chunk_body_impl(std::uint64_t, beast::string_view piece, error_code&) override {
        // Chunk sizes and separators are already stripped here, so a chunked body and one with a
        // length look the same to the reader of the field.
        body.append(piece.data(), piece.size());
        return piece.size();
    }
    void on_finish_impl(error_code&) override {}
};

// One upstream connection. Touched on the loop's thread only.
struct PooledConnection {
    explicit PooledConnection(Pool::Loop loop) : socket(loop), timer(loop) {}

    // Declared before the TLS stream, which holds a reference to it: members are destroyed in
    // reverse order, so the stream goes first.
    tcp::socket socket;
    // Null on a plain connection, and that is how reads and writes choose their path. During a
    // CONNECT it is still null, so the tunnel request travels in clear text to the proxy.
    std::unique_ptr<ssl::stream<tcp::socket&>> tls;
    asio::steady_timer timer;
    std::string key;
    // Bytes read but not yet parsed. They survive from one parser to the next, so a final head
    // that arrived behind an interim one is not lost. A connection with bytes left here is not
    // reused.
    beast::flat_buffer buffer;
    std::string head;  // the request head being written
    std::optional<PooledReader> reader;
    Clock::time_point idle_since;
    Clock::time_point started;  // of the current exchange
    // The deadline that counts. The armed wait may expire earlier than this, and then waits again.
    std::optional<Clock::time_point> deadline;
    // Raised with each wait armed, so that a handler from an earlier wait recognises itself as
    // stale.
    std::uint64_t timer_generation = 0;
    bool timer_armed = false;
    bool busy = false;
    bool connecting = false;
    // Set by the timer just before it closes the socket. The pending operation then fails as
    // aborted, and this flag is what tells a time-out from a cancellation.
    bool timed_out = false;
    bool reused = false;
    std::uint64_t received = 0;  // answer bytes of the current exchange

    asio::awaitable<std::tuple<error_code, std::size_t>> read_some(asio::mutable_buffer into) {
        if (tls) co_return co_await tls->async_read_some(into, pool_await);
        co_return co_await socket.async_read_some(into, pool_await);
    }
    // Buffers are taken by value: a coroutine must not hold a reference to a temporary.
    template <class Buffers>
    asio::awaitable<std::tuple<error_code, std::size_t>> write(Buffers buffers) {
        if (tls) co_return co_await asio::async_write(*tls, buffers, pool_await);
        co_return co_await asio::async_write(socket, buffers, pool_await);
    }
    // Closing the socket makes its pending operations complete with an error. The time-out flag is
    // left alone, so callers may close first and ask for the reason afterwards.
    void close() {
        error_code ignored;
        socket.close(ignored);
        timer.cancel();
        timer_armed = false;
    }
};

using Connection = std::shared_ptr<PooledConnection>;

// Where a request goes: its origin, and the proxy it goes through.
struct PooledTarget {
    std::string scheme;
    std::string host;  // IPv6 in brackets
    std::uint16_t port = 0;
    std::optional<UrlParts> proxy;
    std::optional<std::string> proxy_auth;  // "Basic ..." from the proxy URL's user information
    std::string key;
    std::string authority;  // host, and port unless the scheme's own

    bool https() const { return scheme == "https"; }
};

bool pool_has_line_break(std::string_view text) {
    // The explicit length of 3 keeps the NUL in the searched set; built from the bare literal, the
    // view would end before it.
    return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos;
}

std::string ms_since(Clock::time_point since) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - since).count());
}

HttpError timed_out_error(const PooledConnection& conn) {
    // The flag stays set through connect, tunnel and handshake, so a time-out in any of these
    // reads as a connection time-out. Afterwards the text gives the time since the request was
    // sent and the answer bytes so far.
    if (conn.connecting)
        return {HttpError::Kind::Timeout, fmt::format("Connection timed out after {} milliseconds", ms_since(conn.started))};
    return {HttpError::Kind::Timeout, fmt::format("Operation timed out after {} milliseconds with {} bytes received",
                                                  ms_since(conn.started), conn.received)};
}

// The deadline of the connection's exchange; the timer is armed again only when the deadline
// comes earlier than the wait armed, and a wait that wakes before a later deadline waits on.
void arm_deadline(const Connection& conn);

// Moving a deadline back costs no timer operation. With a wait armed for second 10 and a new
// deadline at second 30, the function returns at once; the wait wakes at 10, sees 30 and arms
// itself again. A deadline at second 5 replaces the wait. Without a deadline the old wait is left
// to wake and find nothing to do.
void set_deadline(const Connection& conn, std::optional<Clock::time_point> deadline) {
    conn->deadline = deadline;
    if (!deadline || (conn->timer_armed && conn->timer.expiry() <= *deadline)) return;
    arm_deadline(conn);
}

void arm_deadline(const Connection& conn) {
    // Setting a new expiry cancels a wait still pending, but a handler already queued with success
    // runs all the same. Comparing generations makes it return without effect.
    const auto generation = ++conn->timer_generation;
    conn->timer_armed = true;
    conn->timer.expires_at(*conn->deadline);
    // A weak pointer, so an armed timer does not keep a dropped connection and its socket alive
    // until the deadline.
    conn->timer.async_wait([weak = std::weak_ptr<PooledConnection>(conn), generation](error_code ec) {
        const auto conn = weak.lock();
        if (ec || !conn || generation != conn->timer_generation) return;
        conn->timer_armed = false;
        // A connection resting in the pool keeps the wait of its last exchange. Not being busy, it
        // is not closed by it.
        if (!conn->busy || !conn->deadline) return;
        if (*conn->deadline > Clock::now()) {
            arm_deadline(conn);
            return;
        }
        conn->timed_out = true;
        error_code ignored;
        conn->socket.close(ignored);
    });
}

// Whether an idle connection is still open: nothing to read and no end of stream. An HTTP/1.1
// server sends nothing unasked, so anything readable means it is closing.
bool still_open(PooledConnection& conn) {
    char byte = 0;
    // MSG_PEEK leaves a waiting byte in place and MSG_DONTWAIT keeps the loop from blocking. A
    // result of 0 is the end of the stream and 1 is unasked data; both count as not open, as does
    // any error other than "nothing to read yet".
    const auto n = ::recv(conn.socket.native_handle(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    return n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
}

// The origin of `url` as libcurl reads it (so "127.1" is 127.0.0.1), and its proxy.
std::expected<PooledTarget, HttpError> origin_of(std::string_view url, const ProxySettings& proxies) {
    auto parts = url_parts(url);
    if (!parts) return std::unexpected(parts.error());
    if (parts->scheme != "http" && parts->scheme != "https")
        return std::unexpected(HttpError{HttpError::Kind::Request, "unsupported url scheme " + parts->scheme});
    PooledTarget target{std::move(parts->scheme), std::move(parts->host), parts->port, {}, {}, {}, {}};
    const bool usual_port = target.port == (target.https() ? 443 : 80);
    // Leaving out the scheme's own port gives the Host field its usual form: "host" for https on
    // 443, "host:8443" for https on 8443.
    target.authority = usual_port ? target.host : target.host + ":" + std::to_string(target.port);
    const auto proxy = proxies.for_url(target.scheme, target.host);
    if (proxy) {
        auto proxy_at = proxy_parts(*proxy);
        if (!proxy_at) return std::unexpected(proxy_at.error());
        if (proxy_at->scheme != "http")
            return std::unexpected(HttpError{HttpError::Kind::Request, "unsupported proxy scheme " + proxy_at->scheme});
        target.proxy = std::move(*proxy_at);
        // A proxy may be given without a scheme, as "host:3128". The URL parser needs one, so http
        // is put in front; it is used here for the credentials alone.
        const auto proxy_url = boost::urls::parse_uri(proxy->find("://") == std::string::npos ? "http://" + *proxy : *proxy);
        if (proxy_url && proxy_url->has_userinfo()) {
            const auto credentials = std::string(proxy_url->user()) + ":" + std::string(proxy_url->password());
            // The string is first sized for the padded encoding and then cut to what was written:
            // "user:pass" has 9 bytes and becomes 12 characters.
            std::string encoded(beast::detail::base64::encoded_size(credentials.size()), '\0');
            encoded.resize(beast::detail::base64::encode(encoded.data(), credentials.data(), credentials.size()));
            target.proxy_auth = "Basic " + encoded;
        }
    }
    target.key = fmt::format("{}|{}://{}:{}", proxy.value_or(""), target.scheme, target.host, target.port);
    return target;
}

// Where the origin part of `url` ends ("scheme://authority"); npos when it has none.
std::size_t origin_end(std::string_view url) {
    const auto scheme_end = url.find("://");
    if (scheme_end == std::string_view::npos) return std::string_view::npos;
    const auto end = url.find_first_of("/?#", scheme_end + 3);
    return end == std::string_view::npos ? url.size() : end;
}

// The path and query after the origin, without a fragment; a space or control character is
// refused.
std::expected<std::string_view, HttpError> request_target(std::string_view rest) {
    rest = rest.substr(0, rest.find('#'));
    // The cast matters where char is signed: a byte such as 0xC3 would be negative there and be
    // refused as a control character. A space or line break must not pass, since it would end the
    // target or the request line early.
    if (std::ranges::any_of(rest, [](char c) { return static_cast<unsigned char>(c) <= 0x20 || c == 0x7f; }))
        return std::unexpected(HttpError{HttpError::Kind::Request, "invalid url: bad character in the path"});
    return rest;
}

std::expected<void, HttpError> check_headers(const Request& request) {
    for (const auto& [name, value] : request.headers.fields()) {
        // Fields are written out as they stand, so a line break in one would begin a new field and
        // a colon in a name would move the border between name and value. An empty value is
        // allowed.
        if (name.empty() || pool_has_line_break(name) || name.find(':') != name.npos || pool_has_line_break(value))
            return std::unexpected(HttpError{HttpError::Kind::Request, "invalid header " + name});
    }
    return {};
}

// The request head in `out` (the connection's, reused): the request line (absolute form to a
// proxy for an http URL; "/" before a path that is empty or only a query), Host unless the
// request names one, the request's checked fields, "accept: */*" unless it names one, the
// body's length; never a user-agent or "expect".
void write_head(const Request& request, const PooledTarget& target, std::string_view path, std::string& out) {
    out.clear();
    out += request.method;
    out += ' ';
    // An https request through a proxy travels inside the tunnel, where the origin itself reads
    // it, and so gets the plain path.
    if (target.proxy && !target.https()) {
        out += target.scheme;
        out += "://";
        out += target.authority;
    }
    if (path.empty() || path.front() == '?') out += '/';
    out += path;
    out += " HTTP/1.1\r\n";
    bool host = false;
    bool accept = false;
    for (const auto& [name, value] : request.headers.fields()) {
        // The framing fields are dropped because the length is written below from the body
        // actually sent. A second, different length would leave the server unsure where the
        // request ends.
        if (identifiers::ascii_iequals(name, "Content-Length") || identifiers::ascii_iequals(name, "Transfer-Encoding")) continue;
        host = host || identifiers::ascii_iequals(name, "Host");
        accept = accept || identifiers::ascii_iequals(name, "Accept");
        out += name;
        out += ": ";
        out += value;
        out += "\r\n";
    }
    if (!host) {
        out += "Host: ";
        out += target.authority;
        out += "\r\n";
    }
    if (!accept) out += "Accept: */*\r\n";
    // For https the credentials go into the CONNECT request instead, so the origin behind the
    // tunnel does not see them.
    if (target.proxy && !target.https() && target.proxy_auth) {
        out += "Proxy-Authorization: ";
        out += *target.proxy_auth;
        out += "\r\n";
    }
    const auto& method = request.method;
    // POST, PUT and PATCH state a length even without a body, as "Content-Length: 0". A GET
    // without a body has no such field.
    if (method != "HEAD" && (request.has_body() || method == "POST" || method == "PUT" || method == "PATCH")) {
        const auto size = request.shared_body ? request.shared_body->size() : request.body ? request.body->size() : 0;
        out += "Content-Length: ";
        out += std::to_string(size);
        out += "\r\n";
    }
    out += "\r\n";
}

}  // namespace

// What the pool owns, apart from the Pool object so that its destructor can send it to the loop's
// thread to be destroyed there. Proxies and certificate file are initialised from the options
// member, which therefore has to stay declared before them.
struct Pool::State {
    State(Loop l, std::shared_ptr<const ClientOptions> o)
        : loop(l),
          options(std::move(o)),
          proxies(ProxySettings::from_environment(options->environment)),
          ca_file(options->environment.get("SSL_CERT_FILE")),
          sweep(l) {}

    Loop loop;
    std::shared_ptr<const ClientOptions> options;
    ProxySettings proxies;
    std::optional<std::string> ca_file;
    // Made at the first https connection.
    std::unique_ptr<ssl::context> tls;
    // Idle connections per key, the most recently used last.
    std::unordered_map<std::string, std::vector<Connection>> idle;
    asio::steady_timer sweep;
    // True while a sweep is waiting, so that any number of releases share one timer wait.
    bool sweep_armed = false;
    struct DnsAnswer {
        Clock::time_point expires;
        std::vector<asio::ip::address> addresses;
    };
    std::unordered_map<std::string, DnsAnswer> dns;
    // Origins by the "scheme://authority" text their URLs begin with: parsed, proxy chosen and
    // pool key made once.
    std::map<std::string, std::shared_ptr<const PooledTarget>, std::less<>> origins;

    Clock::duration idle_limit() const {
        return options->idle_timeout.count() > 0 ? Clock::duration(options->idle_timeout)
                                                 : Clock::duration(pool_default_idle);
    }
};

namespace {

using State = Pool::State;

// Closes idle connections past the idle time-out and, per key, those beyond the idle bound
// that have been idle a second; runs every second while any connection is idle.
void sweep_idle(const std::shared_ptr<Pool>& pool, State& state);

// Arms one sweep a grace period ahead unless one is waiting. The handler may use the state by
// reference because it first gets hold of the pool that owns it; once the pool is gone it returns
// before touching the state.
void schedule_sweep(const std::shared_ptr<Pool>& pool, State& state) {
    if (state.sweep_armed) return;
    state.sweep_armed = true;
    state.sweep.expires_after(pool_idle_grace);
    state.sweep.async_wait([weak = std::weak_ptr<Pool>(pool), &state](error_code ec) {
        const auto pool = weak.lock();
        if (ec || !pool) return;
        // Cleared before the sweep runs, since the sweep arms the next one itself if connections
        // remain.
        state.sweep_armed = false;
        sweep_idle(pool, state);
    });
}

void sweep_idle(const std::shared_ptr<Pool>& pool, State& state) {
    const auto now = Clock::now();
    const auto bound = state.options->max_idle_connections;
    bool any = false;
    for (auto it = state.idle.begin(); it != state.idle.end();) {
        auto& connections = it->second;
        std::erase_if(connections, [&](const Connection& conn) {
            if (now - conn->idle_since < state.idle_limit()) return false;
            conn->close();
            return true;
        });
        // A bound of 0 means no bound. With a bound of 2 and connections idle for 9, 4, 2, 0.5 and
        // 0.1 seconds the surplus is 3 and the first three are closed. With a bound of 1 the
        // surplus is 4, but the fourth has not been idle for a second and stays for a later sweep.
        if (bound > 0 && connections.size() > bound) {
            // Oldest first; only those idle past the grace count as surplus.
            std::size_t surplus = connections.size() - bound;
            std::erase_if(connections, [&](const Connection& conn) {
                if (surplus == 0 || now - conn->idle_since < pool_idle_grace) return false;
                --surplus;
                conn->close();
                return true;
            });
        }
        if (connections.empty()) {
            // Erasing hands back the next entry, so the loop goes on without an increment. Keys
            // with no connections do not pile up.
            it = state.idle.erase(it);
        } else {
            any = true;
            ++it;
        }
    }
    if (any) schedule_sweep(pool, state);
}

// The connection back to the pool when its exchange ended cleanly, else closed.
void release(const std::shared_ptr<Pool>& pool, State& state, const Connection& conn) {
    // From here the armed deadline wait no longer closes the connection. It is not cancelled, and
    // the next exchange may build on it.
    conn->busy = false;
    // Each condition guards the next exchange: the answer must have been read to its end, both
    // sides must want to keep the connection, and no bytes may be left over, since they would be
    // taken for the start of the next answer. The parser is asked before it is destroyed below.
    const bool reusable = conn->socket.is_open() && !conn->timed_out && conn->reader && conn->reader->is_done() &&
                          conn->reader->keep_alive() && conn->buffer.size() == 0;
    conn->reader.reset();
    if (!reusable) {
        conn->close();
        return;
    }
    conn->idle_since = Clock::now();
    state.idle[conn->key].push_back(conn);
    schedule_sweep(pool, state);
}

// The most recently used idle connection of `key` that is still open; none when there is none.
Connection take_idle(State& state, const std::string& key) {
    const auto it = state.idle.find(key);
    if (it == state.idle.end()) return nullptr;
    auto& connections = it->second;
    const auto now = Clock::now();
    Connection found;
    while (!found && !connections.empty()) {
        // The connection leaves the list before it is tested, so one handed out has a single user.
        // The newest is tried first, which lets the others age towards the idle time-out.
        auto conn = std::move(connections.back());
        connections.pop_back();
        if (now - conn->idle_since >= state.idle_limit() || !still_open(*conn)) {
            conn->close();
            continue;
        }
        found = std::move(conn);
    }
    if (connections.empty()) state.idle.erase(it);
    return found;
}

asio::awaitable<std::expected<std::vector<asio::ip::address>, HttpError>> addresses_of(State& state,
                                                                                      std::string host,
                                                                                      std::uint16_t port) {
    const auto bare = std::string(unbracketed(host));
    error_code ec;
    // An address needs no lookup, and is not put in the cache.
    const auto literal = asio::ip::make_address(bare, ec);
    if (!ec) co_return std::vector<asio::ip::address>{literal};
    // Answers are kept by host alone, so two ports of one host share a lookup.
    if (const auto it = state.dns.find(bare); it != state.dns.end() && it->second.expires > Clock::now())
        co_return it->second.addresses;
    std::vector<asio::ip::address> addresses;
    if (state.options->resolver) {
        auto answer = co_await state.options->resolver->resolve(bare);
        if (!answer) co_return std::unexpected(answer.error());
        addresses = std::move(*answer);
    } else {
        tcp::resolver resolver(state.loop);
        auto [failed, results] = co_await resolver.async_resolve(bare, std::to_string(port), pool_await);
        // A failed lookup leaves the list empty and falls through to the error below, as does a
        // resolver that answers with no addresses. Failures are not cached, so the next request
        // asks again.
        if (!failed)
            for (const auto& entry : results) addresses.push_back(entry.endpoint().address());
    }
    if (addresses.empty()) co_return std::unexpected(HttpError{HttpError::Kind::Resolve, "Could not resolve host: " + bare});
    state.dns[bare] = State::DnsAnswer{Clock::now() + pool_dns_lifetime, addresses};
    co_return addresses;
}

// The tunnel to the origin through the proxy the connection reaches.
asio::awaitable<std::expected<void, HttpError>> open_tunnel(const Connection& conn, const PooledTarget& target) {
    auto& head = conn->head;
    head = fmt::format("CONNECT {0}:{1} HTTP/1.1\r\nHost: {0}:{1}\r\n", target.host, target.port);
    if (target.proxy_auth) head += "Proxy-Authorization: " + *target.proxy_auth + "\r\n";
    head += "\r\n";
    if (auto [ec, n] = co_await conn->write(asio::buffer(head)); ec)
        co_return std::unexpected(HttpError{HttpError::Kind::Connect, "Send failure: " + ec.message()});
    PooledReader reader;
    // An answer to CONNECT has no body even if its head announces a length; the parser is told to
    // be done after the head.
    reader.skip(true);
    reader.header_limit(pool_header_limit);
    for (;;) {
        error_code ec;
        const auto used = reader.put(conn->buffer.data(), ec);
        conn->buffer.consume(used);
        if (reader.is_header_done() && !ec) break;
        // "Need more" says that the head is incomplete and leads to another read; other errors end
        // the attempt.
        if (ec && ec != http::error::need_more)
            co_return std::unexpected(HttpError{HttpError::Kind::Connect, "Proxy CONNECT aborted: " + ec.message()});
        auto [read_error, n] = co_await conn->read_some(conn->buffer.prepare(pool_read_size));
        if (read_error) {
            co_return std::unexpected(conn->timed_out ? timed_out_error(*conn)
                                                      : HttpError{HttpError::Kind::Connect,
                                                                  "Proxy CONNECT aborted: " + read_error.message()});
        }
        conn->buffer.commit(n);
    }
    // Integer division keeps the first digit: 200 gives 2 and opens the tunnel, 407 gives 4 and is
    // reported with its status.
    if (reader.status / 100 != 2)
        co_return std::unexpected(
            HttpError{HttpError::Kind::Request, fmt::format("CONNECT tunnel failed, response {}", reader.status)});
    co_return std::expected<void, HttpError>{};
}

std::string common_name(X509* certificate) {
    char name[256] = {};
    const int n = X509_NAME_get_text_by_NID(X509_get_subject_name(certificate), NID_commonName, name, sizeof name);
    return n > 0 ? std::string(name, static_cast<std::size_t>(n)) : std::string();
}

// The server's certificate names the host, as libcurl checks it and with its texts.
std::expected<void, HttpError> check_host_name(SSL* session, const std::string& host) {
    // This call raises the certificate's reference count, so the X509_free at the end has to be
    // reached on a match as well as on a mismatch.
    X509* certificate = SSL_get1_peer_certificate(session);
    if (!certificate) return std::unexpected(HttpError{HttpError::Kind::Tls, "SSL: couldn't get peer certificate"});
    const auto bare = std::string(unbracketed(host));
    const bool literal = is_address_literal(bare);
    // Addresses and names are matched by different rules: an address is compared with the
    // certificate's address entries, a name with its DNS names, wildcards included.
    const int matched = literal ? X509_check_ip_asc(certificate, bare.c_str(), 0)
                                : X509_check_host(certificate, bare.data(), bare.size(), 0, nullptr);
    std::expected<void, HttpError> result;
    // The OpenSSL checks return 1 for a match, 0 for none and a negative number for an internal
    // error. Comparing with 1 refuses the last two alike; the code below just picks the text.
    if (matched != 1) {
        auto* names = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
        const bool has_names = names && sk_GENERAL_NAME_num(names) > 0;
        if (names) GENERAL_NAMES_free(names);
        const auto cn = common_name(certificate);
        std::string text;
        if (has_names) text = fmt::format("SSL: no alternative certificate subject name matches target host name '{}'", bare);
        else if (cn.empty()) text = "SSL: unable to obtain common name from peer certificate";
        else text = fmt::format("SSL: certificate subject name '{}' does not match target host name '{}'", cn, bare);
        result = std::unexpected(HttpError{HttpError::Kind::Tls, std::move(text)});
    }
    X509_free(certificate);
    return result;
}

// Makes the context once and shares it between connections. It is stored after the certificate
// file has loaded, so a failure leaves nothing behind and the next https connection tries again.
// The pointer returned stays owned by the state.
std::expected<ssl::context*, HttpError> tls_context(State& state) {
    if (state.tls) return state.tls.get();
    if (const auto& library = libssl::load(); !library)
        return std::unexpected(HttpError{HttpError::Kind::Tls, library.error().text()});
    auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
    error_code ec;
    const auto* file = state.ca_file ? state.ca_file->c_str() : pool_ca_bundle;
    context->load_verify_file(file, ec);
    if (ec)
        return std::unexpected(HttpError{HttpError::Kind::Tls, fmt::format("error setting certificate file: {}", file)});
    context->add_verify_path(pool_ca_folder, ec);
    // Lets the handshake fail on a certificate chain that does not verify. It does not compare the
    // host name, which is why a name check follows the handshake.
    context->set_verify_mode(ssl::verify_peer);
    state.tls = std::move(context);
    return state.tls.get();
}

asio::awaitable<std::expected<void, HttpError>> start_tls(State& state, const Connection& conn,
                                                          const PooledTarget& target) {
    auto context = tls_context(state);
    if (!context) co_return std::unexpected(context.error());
    conn->tls = std::make_unique<ssl::stream<tcp::socket&>>(conn->socket, **context);
    SSL* session = conn->tls->native_handle();
    const auto bare = std::string(unbracketed(target.host));
    // Server name indication carries DNS names and not addresses, so a literal is left out.
    if (!is_address_literal(bare)) SSL_set_tlsext_host_name(session, bare.c_str());
    auto [ec] = co_await conn->tls->async_handshake(ssl::stream_base::client, pool_await);
    if (ec) {
        // Asked first, because a time-out closes the socket under the handshake and would
        // otherwise be reported as an OpenSSL failure.
        if (conn->timed_out) co_return std::unexpected(timed_out_error(*conn));
        // A rejected certificate gets its own text, such as an expired or self-signed one; other
        // handshake failures fall to the general message.
        if (const auto verified = SSL_get_verify_result(session); verified != X509_V_OK)
            co_return std::unexpected(HttpError{
                HttpError::Kind::Tls, std::string("SSL certificate problem: ") + X509_verify_cert_error_string(verified)});
        co_return std::unexpected(HttpError{HttpError::Kind::Tls,
                                            fmt::format("OpenSSL SSL_connect: {} in connection to {}:{}", ec.message(),
                                                        target.host, target.port)});
    }
    co_return check_host_name(session, target.host);
}

// A new connection for `target`, through its proxy, with TLS for https.
asio::awaitable<std::expected<Connection, HttpError>> open_connection(State& state, const PooledTarget& target,
                                                                      std::optional<Clock::time_point> deadline) {
    auto conn = std::make_shared<PooledConnection>(state.loop);
    conn->key = target.key;
    // Has to be set before the deadline is armed, since the timer ignores a connection that is not
    // busy.
    conn->busy = true;
    conn->connecting = true;
    conn->started = Clock::now();
    const auto& host = target.proxy ? target.proxy->host : target.host;
    const auto port = target.proxy ? target.proxy->port : target.port;
    // The earlier of the two limits applies. With 30 seconds left for the request and a connect
    // time-out of 10, the limit is 10 seconds from the start; with 5 seconds left it is 5. A
    // connect time-out of 0 leaves the request's deadline alone, if there is one.
    auto connect_by = deadline;
    if (state.options->connect_timeout.count() > 0) {
        const auto limit = conn->started + state.options->connect_timeout;
        if (!connect_by || limit < *connect_by) connect_by = limit;
    }
    set_deadline(conn, connect_by);

    auto addresses = co_await addresses_of(state, host, port);
    // This coroutine is the sole owner until it hands the connection over, so an early return such
    // as this one destroys it and closes the socket.
    if (!addresses) co_return std::unexpected(addresses.error());
    std::vector<tcp::endpoint> endpoints;
    for (const auto& address : *addresses) endpoints.emplace_back(address, port);
    auto [ec, chosen] = co_await asio::async_connect(conn->socket, endpoints, pool_await);
    if (ec) {
        if (conn->timed_out) co_return std::unexpected(timed_out_error(*conn));
        co_return std::unexpected(HttpError{HttpError::Kind::Connect,
                                            fmt::format("Failed to connect to {} port {} after {} ms: Couldn't connect to server",
                                                        unbracketed(host), port, ms_since(conn->started))});
    }
    // Sends small requests at once instead of holding them back for an acknowledgement. A failure
    // to set it is ignored.
    conn->socket.set_option(tcp::no_delay(true), ec);
    if (target.proxy && target.https()) {
        // The tunnel has to stand before TLS starts, because the handshake is meant for the origin
        // and not for the proxy.
        if (auto tunnel = co_await open_tunnel(conn, target); !tunnel) co_return std::unexpected(tunnel.error());
    }
    if (target.https()) {
        if (auto secured = co_await start_tls(state, conn, target); !secured) co_return std::unexpected(secured.error());
    }
    conn->connecting = false;
    co_return conn;
}

// Reads and parses until the head is complete (1xx heads skipped) or the body holds bytes or
// the answer is done. `in_body`: the head was handed over before.
asio::awaitable<std::expected<void, HttpError>> read_more(const Connection& conn, bool in_body) {
    auto& reader = *conn->reader;
    for (;;) {
        if (conn->buffer.size() > 0) {
            error_code ec;
            const auto used = reader.put(conn->buffer.data(), ec);
            conn->buffer.consume(used);
            if (ec && ec != http::error::need_more) {
                conn->close();
                co_return std::unexpected(HttpError{HttpError::Kind::Body, "malformed response: " + ec.message()});
            }
            // Returns on the head alone. Body bytes parsed in the same step stay in the parser for
            // the body source.
            if (!in_body && reader.is_header_done()) {
                if (reader.status >= 100 && reader.status < 200 && reader.status != 101) {
                    // An interim answer: the final one follows.
                    conn->reader.emplace();
                    conn->reader->eager(true);
                    conn->reader->header_limit(pool_header_limit);
                    conn->reader->body_limit(boost::none);
                    co_return co_await read_more(conn, false);
                }
                co_return std::expected<void, HttpError>{};
            }
            // An answer that is done with no bytes also returns; the caller reads that as the end
            // of the body.
            if (in_body && (!reader.body.empty() || reader.is_done())) co_return std::expected<void, HttpError>{};
            // Something was parsed and the parser did not ask for more input, so the buffer is
            // tried again before the socket is.
            if (ec != http::error::need_more && used > 0) continue;
        }
        auto [ec, n] = co_await conn->read_some(conn->buffer.prepare(pool_read_size));
        conn->buffer.commit(n);
        conn->received += n;
        if (!ec) continue;
        const bool at_end = ec == asio::error::eof || ec == ssl::error::stream_truncated;
        // An answer with neither a length nor chunks ends where the connection does, so here the
        // close is the regular end. In the other cases the parser still expects bytes and the
        // close is an error.
        if (at_end && in_body && reader.need_eof()) {
            error_code finished;
            reader.put_eof(finished);
            if (!finished) co_return std::expected<void, HttpError>{};
        }
        conn->close();
        // Comes before the test for an aborted operation, because the timer's own close shows up
        // as exactly that.
        if (conn->timed_out) co_return std::unexpected(timed_out_error(*conn));
        if (ec == asio::error::operation_aborted) co_return std::unexpected(HttpError{HttpError::Kind::Cancelled, {}});
        if (conn->received == 0) {
            // Nothing of the answer came: the request may be sent again, but only by the caller.
            if (conn->reused) co_return std::unexpected(HttpError{HttpError::Kind::Request, std::string(kClosedBeforeResponse)});
            co_return std::unexpected(HttpError{HttpError::Kind::Request,
                                                at_end ? std::string("Empty reply from server")
                                                       : "Recv failure: " + ec.message()});
        }
        // Some bytes had arrived, perhaps just part of a head, so the text that permits sending
        // again is not used.
        co_return std::unexpected(HttpError{HttpError::Kind::Body,
                                            at_end ? std::string("transfer closed with outstanding read data remaining")
                                                   : "Recv failure: " + ec.message()});
    }
}

// The body of a pooled exchange, read on the loop.
class PooledBody final : public detail::BodySource {
public:
    PooledBody(std::shared_ptr<Pool> pool, State& state, Connection conn)
        : pool_(std::move(pool)), state_(state), conn_(std::move(conn)) {}
    ~PooledBody() override { abandon(); }
    PooledBody(const PooledBody&) = delete;
    PooledBody& operator=(const PooledBody&) = delete;

    asio::awaitable<std::expected<std::optional<std::string>, HttpError>> next() override {
        // Away from the loop's thread the call runs itself once more on the loop and waits for the
        // result, so what follows may touch the connection freely.
        if (!state_.loop.running_in_this_thread())
            co_return co_await asio::co_spawn(state_.loop, next(), asio::use_awaitable);
        // No connection means that the body has ended, failed or been abandoned. Further calls
        // keep reporting the end.
        if (!conn_) co_return std::optional<std::string>{};
        auto& reader = *conn_->reader;
        // Bytes that came along with the head are handed out first, without a read.
        if (reader.body.empty() && !reader.is_done()) {
            auto more = co_await read_more(conn_, true);
            if (!more) {
                conn_->busy = false;
                conn_.reset();
                co_return std::unexpected(std::move(more).error());
            }
        }
        // Taken before the release below, which destroys the parser and its body with it.
        auto piece = std::exchange(conn_->reader->body, {});
        // The connection goes back together with the last piece, so another request can use it
        // before this caller asks again and learns of the end.
        if (conn_->reader->is_done()) release(pool_, state_, std::exchange(conn_, nullptr));
        if (piece.empty()) co_return std::optional<std::string>{};
        co_return std::optional<std::string>(std::move(piece));
    }

    // An answer that arrived whole goes back to the pool unread; any other is cut. On the
    // loop's thread, which owns the socket.
    void abandon() override {
        if (!conn_) return;
        // Moving the connection out makes a second call do nothing, as when the destructor follows
        // an explicit abandon.
        auto conn = std::move(conn_);
        const auto drop = [](const std::shared_ptr<Pool>& pool, State& state, const Connection& conn) {
            // An answer without a body, such as one to HEAD, is done once its head is read, so its
            // connection returns to the pool even if the body was never asked for.
            if (conn->reader && conn->reader->is_done() && conn->reader->body.empty()) {
                release(pool, state, conn);
                return;
            }
            conn->busy = false;
            conn->close();
        };
        // The posted handler holds the pool, and thereby the state it refers to, until it has run,
        // even if this object was the pool's last user.
        if (state_.loop.running_in_this_thread()) drop(pool_, state_, conn);
        else asio::post(state_.loop, [conn, pool = pool_, &state = state_, drop] { drop(pool, state, conn); });
    }

private:
    std::shared_ptr<Pool> pool_;
    State& state_;
    Connection conn_;
};

}  // namespace

Pool::Pool(Loop loop, std::shared_ptr<const ClientOptions> options)
    : state_(std::make_unique<State>(loop, std::move(options))) {}

// The state goes on the loop's thread, which owns its sockets and timers; on a stopped loop it
// goes when the loop's io_context does.
Pool::~Pool() {
    const auto close_all = [](State& state) {
        // Connections in use are not listed here; their body sources hold the pool, so they are
        // gone before this destructor runs.
        for (auto& [key, connections] : state.idle)
            for (auto& conn : connections) conn->close();
    };
    if (state_->loop.running_in_this_thread()) {
        close_all(*state_);
        return;
    }
    // Copied first, because the state it is read from is moved away in the next statement.
    auto loop = state_->loop;
    asio::post(loop, [state = std::shared_ptr<State>(std::move(state_)), close_all] { close_all(*state); });
}

std::expected<std::shared_ptr<Pool>, HttpError> Pool::create(Loop loop, std::shared_ptr<const ClientOptions> options) {
    std::shared_ptr<Pool> pool(new Pool(loop, std::move(options)));
    // Asked at creation, so that an unreadable file shows up when the client is built rather than
    // at the first https request.
    if (const auto& file = pool->state_->ca_file; file && ::access(file->c_str(), R_OK) != 0)
        return std::unexpected(HttpError{HttpError::Kind::Build, "cannot read the certificates in SSL_CERT_FILE " +
                                                                     *file + ": " + std::strerror(errno)});
    return pool;
}

asio::awaitable<std::expected<Response, HttpError>> Pool::exchange(Request request,
                                                                  std::optional<Clock::time_point> deadline) {
    auto& state = *state_;
    if (!state.loop.running_in_this_thread())
        co_return co_await asio::co_spawn(state.loop, exchange(std::move(request), deadline), asio::use_awaitable);
    if (request.form)
        co_return std::unexpected(HttpError{HttpError::Kind::Request, "multipart forms are not sent by this client"});
    if (deadline && *deadline <= Clock::now())
        co_return std::unexpected(HttpError{HttpError::Kind::Timeout, "the time for the request ran out"});
    const auto end = origin_end(request.url);
    if (end == std::string::npos) {
        // The parser is run for its more exact error. Should it accept the text after all, the
        // request is still refused.
        auto refused = url_parts(request.url);
        co_return std::unexpected(refused ? HttpError{HttpError::Kind::Request, "invalid url"} : refused.error());
    }
    // A view into the request's URL, like the path below. The URL must stay in place until the
    // head is written, and is moved into the response at the very end.
    const std::string_view origin_text = std::string_view(request.url).substr(0, end);
    auto known = state.origins.find(origin_text);
    if (known == state.origins.end()) {
        auto origin = origin_of(request.url, state.proxies);
        if (!origin) co_return std::unexpected(std::move(origin).error());
        // The whole cache is dropped when it is full, and the entry just parsed becomes the first
        // of the new one.
        if (state.origins.size() >= pool_origin_cache) state.origins.clear();
        known = state.origins.emplace(std::string(origin_text), std::make_shared<const PooledTarget>(std::move(*origin))).first;
    }
    // A shared pointer of its own: while this exchange waits, another may clear the cache, and the
    // target has to outlive that.
    const auto target = known->second;
    const auto path = request_target(std::string_view(request.url).substr(end));
    if (!path) co_return std::unexpected(path.error());
    // The last of the refusals, which all come before a connection is taken or opened, so a bad
    // request costs none.
    if (auto checked = check_headers(request); !checked) co_return std::unexpected(checked.error());

    const auto self = shared_from_this();
    // Asking for a fresh connection skips the idle ones, but the new connection can still join the
    // pool when its answer ends cleanly.
    Connection conn = request.fresh_connection ? nullptr : take_idle(state, target->key);
    const bool reused = static_cast<bool>(conn);
    if (!conn) {
        auto opened = co_await open_connection(state, *target, deadline);
        if (!opened) co_return std::unexpected(std::move(opened).error());
        conn = std::move(*opened);
    }
    conn->busy = true;
    conn->reused = reused;
    // A reused connection carries the marks of its last exchange. Flag, byte count and start time
    // begin anew, so that errors and time-outs describe this request, without the time spent
    // connecting.
    conn->timed_out = false;
    conn->received = 0;
    conn->started = Clock::now();
    // Replaces the limit used while connecting. It stays in force after this function returns, so
    // it also covers reading the body.
    set_deadline(conn, deadline);
    write_head(request, *target, *path, conn->head);
    conn->reader.emplace();
    conn->reader->eager(true);
    conn->reader->header_limit(pool_header_limit);
    // Beast refuses bodies above a default size unless told otherwise; here pieces are handed on
    // as they come, so no total is set.
    conn->reader->body_limit(boost::none);
    // An answer to HEAD may state a length but carries no body. Without this the parser would wait
    // for bytes that never come.
    if (request.method == "HEAD") conn->reader->skip(true);

    // The shared body wins over the request's own, in the same order as where the length was
    // computed; the two must agree or the stated length would be wrong.
    const std::string_view body = request.shared_body ? std::string_view(*request.shared_body)
                                  : request.body      ? std::string_view(*request.body)
                                                      : std::string_view();
    // Head and body go out in one gathered write without being copied together. Both stay alive in
    // the connection and in this coroutine until the write ends.
    const std::array<asio::const_buffer, 2> out{asio::buffer(conn->head), asio::buffer(body.data(), body.size())};
    if (auto [ec, n] = co_await conn->write(out); ec) {
        conn->busy = false;
        conn->close();
        if (conn->timed_out) co_return std::unexpected(timed_out_error(*conn));
        if (ec == asio::error::operation_aborted) co_return std::unexpected(HttpError{HttpError::Kind::Cancelled, {}});
        // The same text as for a reused connection that closes without an answer.
        if (reused) co_return std::unexpected(HttpError{HttpError::Kind::Request, std::string(kClosedBeforeResponse)});
        co_return std::unexpected(HttpError{HttpError::Kind::Request, "Send failure: " + ec.message()});
    }
    if (auto head_read = co_await read_more(conn, false); !head_read) {
        conn->busy = false;
        co_return std::unexpected(std::move(head_read).error());
    }
    // Takes status and headers out of the parser but leaves the parser in place, since it may hold
    // the first body bytes and knows how the rest is framed.
    Response response{conn->reader->status, std::exchange(conn->reader->headers, {}), std::move(request.url), {}};
    // From here the body source owns the connection and keeps the pool alive. The connection stays
    // busy until the body ends or is abandoned.
    response.body = ResponseBody(std::make_shared<PooledBody>(self, state, std::move(conn)));
    co_return response;
}

}  // namespace ostrel::net
