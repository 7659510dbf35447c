/*
 * Waits on a local TCP port for the browser to bring back the code of a device-link sign-in.
 * run_device_link hands the listener to serve, which builds the redirect, opens the browser and
 * takes connections one at a time until a request line names the sign-in's path or the deadline
 * passes. RequestReader cuts the received bytes into lines, answer writes the reply and drains the
 * socket, and before puts a time limit on the accept, reads and writes they make. The listener
 * must be bound beforehand, because the redirect is built from its actual port.
 */
#include "auth/loopback/listener.hpp"

#include <algorithm>
#include <array>
#include <optional>
#include <tuple>
#include <variant>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <fmt/format.h>

#include "auth/loopback/browser.hpp"
#include "auth/loopback/callback.hpp"
#include "auth/providers/session.hpp"
#include "identifiers/uuid.hpp"
#include "stdio.hpp"

namespace ostrel::auth::loopback {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using boost::system::error_code;
// With as_tuple a completion delivers its error_code as a tuple element instead of throwing, so
// the code below handles socket errors as values.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// How long the answered browser is given to close its side, so that what it still sends
// is read away instead of resetting the connection before it has read the page.
constexpr auto kLinger = std::chrono::seconds(1);

// Only errors of the system category carry a number that belongs to the operating system; others,
// such as Asio's end of file, keep just their message.
io::Error socket_error(const error_code& ec) {
    if (ec.category() == boost::system::system_category()) return io::os_error(ec.value());
    return io::other(ec.message());
}

std::unexpected<LoopbackError> io_failure(io::Error error) {
    return std::unexpected(LoopbackError{LoopbackError::Io{std::move(error)}});
}

// `op`'s completion, or none when `until` comes first (`op` is then cancelled).
template <class... T>
asio::awaitable<std::optional<std::tuple<T...>>> before(asio::awaitable<std::tuple<T...>> op, Clock::time_point until) {
    asio::steady_timer timer(co_await asio::this_coro::executor, until);
    using namespace asio::experimental::awaitable_operators;
    // Neither side throws, so whichever completes first decides, a failed operation included. The
    // operator cancels the loser and resumes once both have finished, so the buffers of a
    // cancelled operation are no longer in use when the caller goes on.
    auto first = co_await (std::move(op) || timer.async_wait(kAwait));
    if (first.index() == 1) co_return std::nullopt;
    co_return std::get<0>(std::move(first));
}

// One connection's request, read line by line within the deadline, the step limit and a cap.
class RequestReader {
public:
    // Stalled means that one read used up its step while the deadline was still ahead, TimedOut
    // that the deadline itself has passed.
    enum class Outcome { Line, End, TooLong, Stalled, TimedOut, Failed };
    struct Read {
        Outcome outcome;
        std::string line;  // Line: with its line end; End: what came before the end of the stream
        error_code error;  // Failed
    };

    RequestReader(tcp::socket& socket, Clock::time_point deadline, std::chrono::milliseconds step)
        : socket_(socket), deadline_(deadline), step_(step) {}

    // The next line of at most `cap` bytes, line end included.
    asio::awaitable<Read> line(std::size_t cap) {
        for (;;) {
            // Bytes after the line end stay in pending_, so a chunk holding several lines is
            // handed out over several calls without touching the socket.
            if (const auto end = pending_.find('\n'); end != std::string::npos) {
                // One read can carry pending_ past the cap, so a line end that was found is still
                // measured: at index 10 it makes a line of 11 bytes, too long for a cap of 10.
                if (end + 1 > cap) co_return Read{Outcome::TooLong, {}, {}};
                Read read{Outcome::Line, pending_.substr(0, end + 1), {}};
                pending_.erase(0, end + 1);
                co_return read;
            }
            // With cap bytes pending and no line end among them, the finished line would have at
            // least cap + 1 bytes. A cap of zero is refused here before anything is read.
            if (pending_.size() >= cap) co_return Read{Outcome::TooLong, {}, {}};
            std::array<char, 4096> chunk{};
            // Each read gets a fresh step, but none runs beyond the deadline, which therefore
            // bounds a browser that sends its request in small pieces.
            const auto limit = std::min(deadline_, Clock::now() + step_);
            const auto got = co_await before(socket_.async_read_some(asio::buffer(chunk), kAwait), limit);
            // Both limits end the read in the same way, so the clock has to tell which of them it
            // was.
            if (!got) co_return Read{Clock::now() >= deadline_ ? Outcome::TimedOut : Outcome::Stalled, {}, {}};
            const auto [ec, n] = *got;
            if (ec == asio::error::eof) co_return Read{Outcome::End, std::exchange(pending_, {}), {}};
            if (ec) co_return Read{Outcome::Failed, {}, ec};
            pending_.append(chunk.data(), n);
        }
    }

private:
    // Held by reference: the socket must outlive the reader.
    tcp::socket& socket_;
    Clock::time_point deadline_;
    std::chrono::milliseconds step_;
    // Received but not yet handed out; kept between calls, so one reader must serve the whole
    // connection.
    std::string pending_;
};

// Why reading ended short of a request to answer: answered with 400 unless `silent`.
struct ReadFailure {
    LoopbackError error;
    bool silent;
};

// A timeout or a socket error is silent, as there is no time or no working connection left for an
// answer; a line too long or a stalled read still gets its 400. Callers must deal with Line and
// End themselves, because the default branch reads `error`, which only Failed sets.
ReadFailure read_failure(const RequestReader::Read& read, std::string_view too_long, const LoopbackError& timeout) {
    using O = RequestReader::Outcome;
    switch (read.outcome) {
        case O::TooLong:
            return ReadFailure{LoopbackError{LoopbackError::Io{io::error(io::ErrorKind::InvalidData, std::string(too_long))}}, false};
        case O::Stalled: return ReadFailure{LoopbackError{LoopbackError::Io{io::other("callback request stalled")}}, false};
        case O::TimedOut: return ReadFailure{timeout, true};
        default: return ReadFailure{LoopbackError{LoopbackError::Io{socket_error(read.error)}}, true};
    }
}

// The request line, with its line end unless the stream ended first.
asio::awaitable<std::expected<std::string, ReadFailure>> read_request_line(RequestReader& reader,
                                                                          const LoopbackError& timeout) {
    auto first = co_await reader.line(kMaxRequestLine);
    if (first.outcome == RequestReader::Outcome::End || first.outcome == RequestReader::Outcome::Line)
        co_return std::move(first.line);
    co_return std::unexpected(
        read_failure(first, fmt::format("callback request line exceeds {} bytes", kMaxRequestLine), timeout));
}

// Reads the header lines away up to the empty line (or the end of the stream).
asio::awaitable<std::expected<void, ReadFailure>> skip_headers(RequestReader& reader, const LoopbackError& timeout) {
    // Shared by all header lines, so the cap limits their sum: after a line of 1000 bytes the next
    // may have at most 64536.
    std::size_t budget = kMaxHeaderBytes;
    for (;;) {
        const auto header = co_await reader.line(budget);
        if (header.outcome == RequestReader::Outcome::End) break;
        if (header.outcome != RequestReader::Outcome::Line)
            co_return std::unexpected(read_failure(
                header, fmt::format("callback request headers exceed {} bytes", kMaxHeaderBytes), timeout));
        // A bare line feed ends the headers just as a carriage return and line feed do.
        if (header.line == "\n" || header.line == "\r\n") break;
        // Cannot wrap around, because line() returns no more than `budget` bytes.
        budget -= header.line.size();
    }
    co_return std::expected<void, ReadFailure>{};
}

// Writes the whole answer, shuts the sending side and reads away what the browser still sends
// until it closes (at most kLinger).
asio::awaitable<std::expected<void, LoopbackError>> answer(tcp::socket& socket, std::string response,
                                                          Clock::time_point deadline,
                                                          const DeviceLinkOptions& options, LoopbackError timeout) {
    // `response` lives in this coroutine's frame, which keeps the buffer valid during the write. A
    // single step covers the whole answer, however many partial writes it takes.
    const auto written = co_await before(asio::async_write(socket, asio::buffer(response), kAwait),
                                         std::min(deadline, Clock::now() + options.step));
    if (!written) {
        if (Clock::now() >= deadline) co_return std::unexpected(std::move(timeout));
        co_return io_failure(io::other("callback request stalled"));
    }
    if (const auto ec = std::get<0>(*written)) co_return io_failure(socket_error(ec));
    error_code ignored;
    // Closing only the sending side marks the end of the page for the browser while this side can
    // still read. An error here changes nothing, as the answer has already been handed over.
    socket.shutdown(tcp::socket::shutdown_send, ignored);
    const auto linger_until = std::min(deadline, Clock::now() + kLinger);
    for (;;) {
        std::array<char, 4096> chunk{};
        const auto got = co_await before(socket.async_read_some(asio::buffer(chunk), kAwait), linger_until);
        // The time limit, the browser's close and a read error all end the draining, and none of
        // them turns the written answer into a failure.
        if (!got || std::get<0>(*got)) break;
    }
    co_return std::expected<void, LoopbackError>{};
}

// Listener, gateway and options are taken by value, so they live in the coroutine frame across
// suspensions and the references passed on to the helpers stay valid.
asio::awaitable<std::expected<std::string, LoopbackError>> serve(CallbackListener listener, std::string gateway,
                                                                 DeviceLinkOptions options) {
    const std::string nonce = options.callback_nonce.empty() ? identifiers::new_uuid_string() : options.callback_nonce;
    const auto redirect = redirect_uri(listener, nonce);
    if (!redirect) co_return std::unexpected(redirect.error());
    // Must agree with the path built in redirect_uri, since the request's path is compared with it
    // exactly.
    const std::string path = "/callback/" + nonce;
    const std::string url = providers::session::device_link_url(gateway, *redirect);
    stdio::warn_to_log(fmt::format("opening browser to {}", url));
    if (const auto opened = co_await open_browser(url, options.env); !opened) {
        stdio::warn_to_log(fmt::format("could not launch browser automatically: {}", opened.error().text()));
        stdio::warn_to_log(fmt::format("open manually: {}", url));
    }

    // Set after the opener has returned, so the time spent launching the browser is not taken from
    // the wait.
    const auto deadline = Clock::now() + options.wait;
    // Rounded up: a wait of 1500 ms is reported as 2 seconds. Built once, because the accept, the
    // reads and the answer can each run into the deadline.
    const LoopbackError timeout{LoopbackError::Timeout{static_cast<std::uint64_t>(
        std::chrono::ceil<std::chrono::seconds>(options.wait).count())}};
    for (;;) {
        // A new socket for each round: on `continue` the old one goes out of scope, which closes
        // its connection.
        tcp::socket socket(co_await asio::this_coro::executor);
        const auto accepted = co_await before(listener.async_accept(socket, kAwait), deadline);
        if (!accepted) co_return std::unexpected(timeout);
        // A failing accept ends the sign-in, whereas a failure on a single stray connection only
        // ends that connection.
        if (const auto ec = std::get<0>(*accepted)) co_return io_failure(socket_error(ec));

        RequestReader reader(socket, deadline, options.step);
        auto request_line = co_await read_request_line(reader, timeout);
        if (!request_line || request_path(*request_line) != path) {
            // Not the browser this sign-in sent back: answered where possible, then the wait
            // goes on. Best effort: whatever becomes of the answer.
            if (!request_line && std::holds_alternative<LoopbackError::Timeout>(request_line.error().error.kind))
                co_return std::unexpected(timeout);
            // With the timeout handled above, silent here means a socket error, so the connection
            // is dropped without an answer.
            if (!request_line && request_line.error().silent) continue;
            // Named, not a temporary of the co_await expression: g++ 12 destroys those twice.
            std::string refusal = request_line ? not_found_response() : callback_response(false);
            // Ignoring the result does not lose a timeout, since the next round runs against the
            // same deadline.
            const auto answered = co_await answer(socket, std::move(refusal), deadline, options, timeout);
            (void)answered;
            continue;
        }
        // The sign-in's own request: later connections are refused from here on.
        error_code ignored;
        listener.close(ignored);

        // A request line the end of the stream cut short has no header lines after it.
        std::expected<void, ReadFailure> headers;
        // Header bytes that arrived together with the request line are waiting in this reader, so
        // a new one would miss them. If the call is skipped, the default-constructed `headers`
        // already counts as success.
        if (request_line->ends_with('\n')) headers = co_await skip_headers(reader, timeout);
        if (!headers) {
            if (!headers.error().silent) {
                const auto answered = co_await answer(socket, callback_response(false), deadline, options, timeout);
                (void)answered;
            }
            co_return std::unexpected(std::move(headers.error().error));
        }
        // Parsed before the answer, because the result picks the status and the page.
        auto code = parse_callback_request(*request_line);
        auto answered = co_await answer(socket, callback_response(code.has_value()), deadline, options, timeout);
        // An answer that could not be written fails the sign-in even if a code was parsed.
        // Otherwise the parse result is returned as it is, be it code or error.
        if (!answered) co_return std::unexpected(std::move(answered.error()));
        co_return code;
    }
}

}  // namespace

std::expected<CallbackListener, LoopbackError> bind_callback_listener(asio::any_io_executor executor) {
    std::vector<std::string> tried;
    for (const auto port : kCallbackPorts) {
        // A new acceptor for each port; one that failed is closed when it leaves the scope.
        CallbackListener listener(executor);
        error_code ec;
        const tcp::endpoint endpoint(asio::ip::address_v4::loopback(), port);
        listener.open(endpoint.protocol(), ec);
        // On POSIX systems this lets a port be bound while connections from an earlier run are
        // still in TIME_WAIT. Each step runs only if `ec` is still clear, so the first failure is
        // the one examined below.
        if (!ec) listener.set_option(tcp::acceptor::reuse_address(true), ec);
        if (!ec) listener.bind(endpoint, ec);
        if (!ec) listener.listen(asio::socket_base::max_listen_connections, ec);
        if (!ec) return listener;
        tried.push_back(std::to_string(port));
        if (ec != asio::error::address_in_use)
            return std::unexpected(LoopbackError{LoopbackError::Bind{port, socket_error(ec)}});
    }
    // Reached only when every port was in use, so the text reads "8767, 8768, 8769, 8770".
    return std::unexpected(LoopbackError{LoopbackError::PortsExhausted{fmt::format("{}", fmt::join(tried, ", "))}});
}

std::expected<identifiers::ValidatedUrl, LoopbackError> redirect_uri(const CallbackListener& listener,
                                                                      std::string_view nonce) {
    error_code ec;
    const auto endpoint = listener.local_endpoint(ec);
    if (ec) return io_failure(socket_error(ec));
    // The nonce can come from the caller's options, so the assembled URL is parsed, and one that
    // does not pass is reported as InvalidInput.
    auto url = identifiers::ValidatedUrl::parse(fmt::format("http://127.0.0.1:{}/callback/{}", endpoint.port(), nonce));
    if (!url) return io_failure(io::error(io::ErrorKind::InvalidInput, "invalid callback path segment"));
    return std::move(*url);
}

asio::awaitable<std::expected<std::string, providers::ProviderFailure>> run_device_link(CallbackListener listener,
                                                                                      std::string gateway,
                                                                                      DeviceLinkOptions options) {
    // serve knows only LoopbackError; its failures are converted to the provider's type here, in
    // one place.
    auto code = co_await serve(std::move(listener), std::move(gateway), std::move(options));
    if (!code) co_return std::unexpected(providers::session::loopback_failure(std::move(code.error())));
    co_return std::move(*code);
}

}  // namespace ostrel::auth::loopback
