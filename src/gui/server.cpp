/*
 * Runs a tiny loopback HTTP responder on its own thread, whose one job is to turn a request
 * carrying the right token into a FocusWindow event. start binds the socket, mints the token,
 * publishes both port and token in the running-instance record, and only then hands the listener,
 * token and sink to the thread. From there focus_loop accepts a connection, read_focus_head
 * collects the request head under a deadline, focus_requested judges it, and
 * serve_focus_connection posts the event and answers. The stop flag is looked at only after an
 * accept returns, so stopping takes both the flag and a connection to wake the thread.
 */
#include "gui/server.hpp"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <sodium/core.h>
#include <sodium/randombytes.h>

#include "digest.hpp"
#include "fsutil/files.hpp"
#include "net/blocking_tcp.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "proxy/secret.hpp"
#include "single_instance/sidecar.hpp"
#include "stdio.hpp"

namespace ostrel::gui::server {

namespace {

namespace tcp = net::blocking_tcp;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

constexpr std::string_view kServerTarget = "nimbrel_ostrel::gui::server";
constexpr std::size_t kFocusReadChunk = 512;
// A failing accept (out of descriptors, say) is retried after this pause rather than at once,
// so that it cannot spin the thread and flood the log.
constexpr milliseconds kAcceptRetryPause{100};

// Draws 32 random bytes and writes them as 64 hex digits, which can stand in a URL query without
// any escaping. The function-local static runs sodium_init once, before the first draw, even if
// several threads come here at the same time.
std::string mint_focus_token() {
    [[maybe_unused]] static const int sodium = sodium_init();
    std::array<std::uint8_t, 32> bytes{};
    randombytes_buf(bytes.data(), bytes.size());
    return hex_lower(bytes);
}

// Port 0 leaves the choice of a free port to the system, so bound_port has to ask for it
// afterwards. The error is read from errno while building the return value, before the Fd's
// destructor closes the socket and could overwrite it.
std::expected<platform::Fd, io::Error> bind_loopback() {
    platform::Fd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = 0;
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(fd.get(), SOMAXCONN) != 0)
        return std::unexpected(io::last_os_error());
    return fd;
}

std::expected<std::uint16_t, io::Error> bound_port(int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size) != 0) return std::unexpected(io::last_os_error());
    return ntohs(address.sin_port);
}

// How reading a head ended: with the head, dropped without an answer, or failed.
struct HeadRead {
    // Dropped is the default, so the early returns in read_focus_head for a late, oversized or
    // cut-off head set nothing. `error` has meaning only with Failed.
    enum class Outcome : std::uint8_t { Head, Dropped, Failed } outcome = Outcome::Dropped;
    std::string bytes;
    io::Error error;
};

// The deadline is a fixed point in time, not a limit per read: a client that sends one byte at a
// time gains no extra time, because each receive may wait only for what is left.
HeadRead read_focus_head(int fd, steady_clock::time_point deadline) {
    HeadRead read;
    read.bytes.reserve(kFocusReadChunk);
    std::array<char, kFocusReadChunk> chunk{};
    // The whole buffer is searched after each read, since the empty line may be split over two
    // chunks, such as "\r\n" at the end of one and "\r\n" at the start of the next.
    while (read.bytes.find("\r\n\r\n") == std::string::npos) {
        const auto now = steady_clock::now();
        // The size is checked between reads, and a read adds at most 512 bytes, so the buffer
        // never holds more than 8191 + 512 = 8703 bytes.
        if (now >= deadline || read.bytes.size() > kFocusHeadLimit) return read;
        // A zero socket time-out would mean none at all.
        const auto left = std::max(std::chrono::ceil<milliseconds>(deadline - now), milliseconds(1));
        if (auto set = tcp::set_read_timeout(fd, left); !set) {
            read.error = set.error();
            read.outcome = HeadRead::Outcome::Failed;
            return read;
        }
        const auto got = tcp::receive(fd, chunk);
        if (!got) {
            // An expired socket time-out is reported as one of these codes. It means a slow
            // client, which is dropped quietly, while other errors count as Failed and reach the
            // log.
            if (got.error().os_code == EAGAIN || got.error().os_code == EWOULDBLOCK) return read;
            read.error = got.error();
            read.outcome = HeadRead::Outcome::Failed;
            return read;
        }
        // Zero bytes mean the client closed its sending side before the head was complete.
        if (*got == 0) return read;
        read.bytes.append(chunk.data(), *got);
    }
    read.outcome = HeadRead::Outcome::Head;
    return read;
}

// Whether the head asks for the focus with `token`. Only ASCII text can match, so the bytes are
// compared as they came: a byte sequence that is not UTF-8 matches nothing either way.
bool focus_requested(std::string_view head, std::string_view token) {
    // Takes the second word of the first line as the target: for "POST /api/focus_window?t=ab
    // HTTP/1.1" that is "/api/focus_window?t=ab". The std::min calls turn a failed search (npos)
    // into the end of the text, because substr throws for a start past the end. A bare "POST "
    // thus gives an empty target, which matches no path.
    auto line = head.substr(0, head.find('\n'));
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (!line.starts_with("POST ")) return false;
    constexpr std::string_view kSpace = " \t\v\f";
    auto rest = line.substr(std::min(line.find_first_not_of(kSpace), line.size()));
    rest = rest.substr(std::min(rest.find_first_of(kSpace), rest.size()));
    rest = rest.substr(std::min(rest.find_first_not_of(kSpace), rest.size()));
    const auto target = rest.substr(0, rest.find_first_of(kSpace));

    const auto mark = target.find('?');
    const auto path = target.substr(0, mark);
    std::string_view query = mark == std::string_view::npos ? std::string_view() : target.substr(mark + 1);
    std::string_view given;
    // Walks the items between "&" signs and stops at the first that begins with "t=". With
    // "a=1&t=ab" the first round removes "a=1&" and the second finds "ab"; with "t=x&t=ab" the
    // answer is "x", and the second item is not looked at.
    for (;;) {
        const auto end = query.find('&');
        const auto item = query.substr(0, end);
        if (item.starts_with("t=")) {
            given = item.substr(2);
            break;
        }
        if (end == std::string_view::npos) break;
        query.remove_prefix(end + 1);
    }
    // The path is no secret and is compared plainly; the token is compared only when the path
    // matches.
    return path == kFocusPath && proxy::secret::constant_time_eq(given, token);
}

// One connection, to its close; the error that makes it worth a log line, if any.
std::optional<io::Error> serve_focus_connection(int fd, steady_clock::time_point accepted, std::string_view token,
                                                const emit::UiSink& sink) {
    if (auto set = tcp::set_write_timeout(fd, kFocusClientLimit); !set) return set.error();
    auto head = read_focus_head(fd, accepted + kFocusClientLimit);
    if (head.outcome == HeadRead::Outcome::Failed) return head.error;
    if (head.outcome == HeadRead::Outcome::Dropped) return std::nullopt;
    const bool accepted_request = focus_requested(head.bytes, token);
    // The event is posted before the answer is sent, so the window is still asked to the front
    // when the client has gone and the send fails.
    if (accepted_request) emit::emit(sink, UiEvent{ui_event::FocusWindow{}});
    if (auto sent = tcp::send_all(fd, accepted_request ? kAccepted : kRefused); !sent) return sent.error();
    return std::nullopt;
}

void focus_loop(int listener, const std::string& token, const std::atomic<bool>& stop, const emit::UiSink& sink) {
    for (;;) {
        platform::Fd connection(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
        // Saved at once, because the calls that follow may change errno before it is examined.
        const int accept_errno = errno;
        const auto accepted = steady_clock::now();
        // Tested before the result of accept is, so the waking connection is closed unread and an
        // accept that fails during a stop ends the thread without a warning. A real client that
        // arrives after the flag was raised gets no answer either.
        if (stop.load()) return;
        if (connection.get() < 0) {
            if (accept_errno == EINTR) continue;
            stdio::warn_to_log("focus-server: accept failed: " + io::os_error(accept_errno).text());
            std::this_thread::sleep_for(kAcceptRetryPause);
            continue;
        }
        if (auto failed = serve_focus_connection(connection.get(), accepted, token, sink))
            LOG_ERROR(kServerTarget, "focus request failed", {"error", failed->text()});
    }
}

// Wakes the thread blocked in accept: it sees the stop flag on the connection's arrival.
std::expected<void, std::string> wake_focus_loop(std::uint16_t port) {
    // The system completes the connection from the listen queue, so this can succeed while the
    // thread is still busy with a client. The thread then sees the flag at its next accept, after
    // that client is done.
    const boost::asio::ip::tcp::endpoint self(boost::asio::ip::address_v4::loopback(), port);
    auto woken = tcp::connect(self, kFocusStopConnectLimit);
    if (!woken) return std::unexpected(woken.error().text());
    return {};
}

}  // namespace

std::string local_url(std::uint16_t port) { return fmt::format("http://127.0.0.1:{}/", port); }

std::string StartError::text() const {
    return std::visit(
        [](const auto& e) -> std::string {
            using E = std::decay_t<decltype(e)>;
            // The branches must be `if constexpr`: the alternatives have different members, and
            // each branch has to compile only for its own type. The last one takes whatever is
            // left, now Thread, so a new alternative needs its own branch above it.
            if constexpr (std::is_same_v<E, Bind>) return "bind 127.0.0.1: " + e.source.text();
            else if constexpr (std::is_same_v<E, RecordPath>) return e.source.text();
            else if constexpr (std::is_same_v<E, RecordWrite>) return fmt::format("write {}: {}", e.path.string(), e.source.text());
            else return fmt::format("start thread {}: {}", kFocusThreadName, e.cause);
        },
        kind);
}

std::expected<void, std::string> RunningServer::stop() {
    auto stopped = thread_.stop();
    if (!stopped) return std::unexpected(stopped.error().text());
    return {};
}

std::expected<std::unique_ptr<RunningServer>, StartError> start(emit::UiSink sink, const platform::Environment& env) {
    auto bound = bind_loopback();
    if (!bound) return std::unexpected(StartError{StartError::Bind{bound.error()}});
    const auto port = bound_port(bound->get());
    if (!port) return std::unexpected(StartError{StartError::Bind{port.error()}});
    auto token = mint_focus_token();
    LOG_INFO(kServerTarget, "single-instance focus server listening", {"port", *port});

    const auto path = single_instance::sidecar_path(env);
    if (!path) return std::unexpected(StartError{StartError::RecordPath{path.error()}});
    nlohmann::ordered_json record = single_instance::RunningSidecar{static_cast<std::uint32_t>(::getpid()), *port, token};
    // The socket is already listening when the record appears, so a second start that reads it
    // early can connect and waits in the queue until the thread accepts.
    if (auto written = fsutil::write_private_file(*path, record.dump()); !written)
        return std::unexpected(StartError{StartError::RecordWrite{*path, written.error()}});

    // The thread's closure holds a share of the listener, which keeps the socket open after this
    // function returns. If the thread cannot be made, the last share goes with the closure and the
    // socket is closed.
    auto listener = std::make_shared<platform::Fd>(std::move(*bound));
    try {
        tasks::owned_thread::OwnedThread thread(
            std::string(kFocusThreadName),
            [listener, token = std::move(token), sink = std::move(sink)](const std::atomic<bool>& stop) {
                focus_loop(listener->get(), token, stop, sink);
            },
            [port = *port] { return wake_focus_loop(port); });
        return std::make_unique<RunningServer>(*port, std::move(thread));
    } catch (const std::exception& failed) {
        return std::unexpected(StartError{StartError::Thread{failed.what()}});
    }
}

}  // namespace ostrel::gui::server
