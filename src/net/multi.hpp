// The engine behind HttpClient (client.cpp is its only user): one libcurl multi handle
// driven from a strand of the runtime. libcurl tells us through its socket callback which
// descriptors to watch for what, and through its timer callback when to call it back; we
// wrap each descriptor in a stream_descriptor and async_wait on it, keep one steady_timer,
// and hand every readiness back to curl_multi_socket_action. Callers on other threads reach
// the engine only by posting to the strand.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <unordered_map>
#include <variant>
#include <vector>

#include <curl/curl.h>

#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "net/client.hpp"
#include "net/proxy.hpp"

namespace ostrel::net {

namespace detail {

using Clock = std::chrono::steady_clock;

struct Head {
    std::uint16_t status;
    Headers headers;
    std::string url;
};
// A redirect the client follows: its body has been discarded.
struct Redirected {
    std::uint16_t status;
    std::string target;  // absolute
};
using HeadResult = std::expected<std::variant<Head, Redirected>, HttpError>;
using ChunkResult = std::expected<std::optional<std::string>, HttpError>;

// A completion handler parked on the strand, holding work on its executor so the caller's
// runtime does not run out of work while it waits.
// Move-only: any_completion_handler's converting constructor would otherwise "copy" it by
// wrapping it in itself. Its move assignment in Boost 1.81 recurses the same way, so
// assignment here goes through the move constructor.
template <class R>
struct Waiter {
    Waiter() = default;
    Waiter(boost::asio::any_completion_handler<void(R)> h, boost::asio::any_io_executor w)
        : handler(std::move(h)), work(std::move(w)) {}
    Waiter(Waiter&&) noexcept = default;
    Waiter& operator=(Waiter&& other) noexcept {
        if (this != &other) {
            this->~Waiter();
            new (this) Waiter(std::move(other));
        }
        return *this;
    }
    Waiter(const Waiter&) = delete;
    Waiter& operator=(const Waiter&) = delete;

    boost::asio::any_completion_handler<void(R)> handler;
    boost::asio::any_io_executor work;

    explicit operator bool() const { return static_cast<bool>(handler); }
};

// One hop of a request on its own easy handle. The request part is set up before the
// transfer starts; the response part is touched on the strand only.
struct Transfer : std::enable_shared_from_this<Transfer> {
    explicit Transfer(std::shared_ptr<Multi> multi);
    ~Transfer();
    Transfer(const Transfer&) = delete;
    Transfer& operator=(const Transfer&) = delete;

    std::shared_ptr<Multi> multi;
    CURL* easy = nullptr;
    curl_slist* header_list = nullptr;
    curl_slist* resolve_list = nullptr;
    std::string url;
    std::string pool;  // the connections it may use: the proxy, if any, and the destination origin
    std::shared_ptr<const std::string> request_body;
    curl_mime* form = nullptr;
    std::size_t body_sent = 0;
    bool follow_redirects = true;
    // Requests libcurl began on a connection; a second one is a resend libcurl started itself.
    unsigned sends = 0;
    char error[CURL_ERROR_SIZE] = {};

    std::uint16_t status = 0;
    Headers headers;
    bool head_complete = false;  // the blank line after a final (not 1xx) head was seen
    bool redirect = false;       // that head is a redirect to follow
    bool head_delivered = false;
    bool finished = false;
    std::optional<HttpError> failure;
    std::string buffer;
    bool paused = false;
    // Body bytes handed over with the head (and whether they are all of it): written on the
    // strand before the head's completion, read by the reader only after it.
    std::string received;
    bool received_all = false;
    Waiter<HeadResult> on_head;
    Waiter<ChunkResult> on_chunk;
};

}  // namespace detail

class Multi : public std::enable_shared_from_this<Multi> {
public:
    static std::expected<std::shared_ptr<Multi>, HttpError> create(boost::asio::any_io_executor executor,
                                                                   std::shared_ptr<const ClientOptions> options);
    ~Multi();
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;

    // A transfer for `request`, its connection target resolved; on any thread.
    boost::asio::awaitable<std::expected<std::shared_ptr<detail::Transfer>, HttpError>> prepare(
        const Request& request, std::optional<detail::Clock::time_point> deadline);

    // These three may be called on any thread; the work happens on the strand.
    // Starts the transfer; `waiter` gets its head (or the redirect, or the failure).
    void start(std::shared_ptr<detail::Transfer> transfer, detail::Waiter<detail::HeadResult> waiter);
    // `waiter` gets the next chunk of the body.
    void read(std::shared_ptr<detail::Transfer> transfer, detail::Waiter<detail::ChunkResult> waiter);
    // Ends the transfer unless it has ended; waiting handlers get `why`.
    void abandon(std::shared_ptr<detail::Transfer> transfer, HttpError why);

    // The runtime is shutting down: ends every transfer and destroys the handlers waiting
    // on them unrun, since those hold client handles that keep this engine alive in a cycle.
    void shut_down();

    // libcurl's callbacks (strand only).
    void header_line(detail::Transfer& transfer, std::string_view line);
    std::size_t body_data(detail::Transfer& transfer, const char* data, std::size_t size);

private:
    struct Watch;
    // A socket libcurl opened through us, for the bound on idle connections per host.
    struct Socket {
        std::string pool;
        std::vector<CURL*> users;  // the transfers libcurl reported it for
        detail::Clock::time_point last_busy;
        bool shut = false;
    };
    struct DnsAnswer {
        detail::Clock::time_point expires;
        std::string addresses;  // as CURLOPT_RESOLVE takes them
    };

    Multi(boost::asio::any_io_executor executor, std::shared_ptr<const ClientOptions> options);

    boost::asio::awaitable<std::expected<std::string, HttpError>> resolve_entry(std::string host, std::uint16_t port);
    std::expected<void, HttpError> configure(detail::Transfer& transfer, const Request& request,
                                             const std::optional<std::string>& proxy,
                                             std::optional<detail::Clock::time_point> deadline);

    static int on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void* socket_data);
    static int on_timer(CURLM* multi, long timeout_ms, void* self);
    static curl_socket_t open_socket(void* transfer, curlsocktype purpose, curl_sockaddr* address);
    static int close_socket(void* self, curl_socket_t socket);
    void arm_timer();
    void schedule_trim();
    // True when surplus connections were left for not having been idle long enough.
    bool trim_idle();
    void watch(curl_socket_t socket, int what);
    void unwatch(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it);
    void arm(const std::shared_ptr<Watch>& watch);
    void act(curl_socket_t socket, int events);
    void finish(CURL* easy, CURLcode code);
    void deliver_head(detail::Transfer& transfer);
    void hand_over_heads();
    void resume(detail::Transfer& transfer);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<const ClientOptions> options_;
    ProxySettings proxies_;
    std::optional<std::string> ca_file_;
    CURLM* handle_ = nullptr;
    boost::asio::steady_timer timer_;
    std::uint64_t timer_generation_ = 0;
    bool timer_armed_ = false;
    // When libcurl wants its time-out action; none while it wants none.
    std::optional<detail::Clock::time_point> deadline_;
    std::unordered_map<curl_socket_t, std::shared_ptr<Watch>> watches_;
    std::unordered_map<CURL*, std::shared_ptr<detail::Transfer>> active_;
    std::unordered_map<curl_socket_t, Socket> sockets_;
    // Heads complete during one round of libcurl's work, handed over at its end together with
    // the body bytes that came with them.
    std::vector<std::shared_ptr<detail::Transfer>> heads_due_;
    boost::asio::steady_timer trim_timer_;
    bool trim_pending_ = false;
    bool trim_armed_ = false;
    bool closing_ = false;

    std::mutex dns_mutex_;
    std::unordered_map<std::string, DnsAnswer> dns_;
};

}  // namespace ostrel::net
