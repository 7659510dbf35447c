/*
 * Runs HTTP transfers on libcurl's multi interface, with Boost.Asio reporting when sockets are
 * ready and when libcurl's deadline passes. prepare builds and configures a transfer and start
 * hands it to libcurl; act then drives libcurl, whose callbacks gather head and body for start's
 * waiter and for read. The work on the multi handle, the active transfers and the sockets belongs
 * to one strand, while the DNS answers have a mutex because prepare does not move to that strand.
 * Answers are posted to the waiting handlers, so no caller's code runs inside a libcurl callback.
 */
#include "net/multi.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <unordered_set>
#include <utility>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <fmt/format.h>

#include "asio_shutdown.hpp"
#include "json/try.hpp"
#include "net/redirect.hpp"
#include "net/url_parts.hpp"

namespace ostrel::net {

namespace asio = boost::asio;
using detail::ChunkResult;
using detail::Clock;
using detail::Head;
using detail::HeadResult;
using detail::Redirected;
using detail::Transfer;
using detail::Waiter;

namespace {

// Buffered body bytes at which a transfer nobody reads is paused.
constexpr std::size_t high_water = 64 * 1024;
// The hosts whose idle connections libcurl's cache makes room for.
constexpr std::size_t pooled_hosts = 32;
// How long a resolver's answer is used, as long as libcurl keeps its own.
constexpr auto dns_lifetime = std::chrono::seconds(60);
// How long a connection must have been idle before it counts against the idle bound.
constexpr auto kIdleGrace = std::chrono::seconds(1);

// A code not listed, such as CURLE_RECV_ERROR, becomes Request; error_of turns that into Body when
// the head was already handed over.
HttpError::Kind kind_of(CURLcode code) {
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
        case CURLE_COULDNT_RESOLVE_PROXY: return HttpError::Kind::Resolve;
        case CURLE_COULDNT_CONNECT: return HttpError::Kind::Connect;
        case CURLE_OPERATION_TIMEDOUT: return HttpError::Kind::Timeout;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CIPHER:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
        case CURLE_SSL_INVALIDCERTSTATUS:
        case CURLE_SSL_PINNEDPUBKEYNOTMATCH:
        case CURLE_SSL_CRL_BADFILE: return HttpError::Kind::Tls;
        case CURLE_TOO_MANY_REDIRECTS: return HttpError::Kind::Redirect;
        default: return HttpError::Kind::Request;
    }
}

// Once the head was handed over, any failure but a time-out is a failure of the body.
HttpError error_of(CURLcode code, const char* message, bool after_head) {
    auto kind = kind_of(code);
    if (after_head && kind != HttpError::Kind::Timeout) kind = HttpError::Kind::Body;
    // An empty message means libcurl left no detail for this transfer, so the general text for the
    // code is used.
    return {kind, message[0] ? std::string(message) : std::string(curl_easy_strerror(code))};
}

// Hands `result` to the waiting handler on its own executor, never inside a libcurl call.
template <class R>
void complete(Waiter<R>& waiter, R result) {
    // An empty waiter is skipped, so callers complete one without first checking whether anybody
    // waits.
    if (!waiter) return;
    // Copied out first: the waiter, its work member included, is moved into the lambda within the
    // same call to post.
    auto work = waiter.work;
    asio::post(work, [w = std::move(waiter), r = std::move(result)]() mutable { std::move(w.handler)(std::move(r)); });
    // A moved-from waiter need not test as empty; the reset makes sure a second complete does
    // nothing.
    waiter = {};
}

// libcurl fails the transfer when the count returned differs from the bytes it passed, so lines
// that header_line ignores are reported as taken too.
std::size_t header_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    transfer->multi->header_line(*transfer, std::string_view(data, size * count));
    return size * count;
}

std::size_t write_callback(char* data, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    return transfer->multi->body_data(*transfer, data, size * count);
}

std::size_t read_callback(char* buffer, std::size_t size, std::size_t count, void* user) {
    auto* transfer = static_cast<Transfer*>(user);
    const auto& body = *transfer->request_body;
    // body_sent never passes the body's size, so the subtraction cannot wrap. A body of 100000
    // bytes read through a 65536 byte buffer gives 65536, then 34464; a further call gives 0,
    // which libcurl takes as the end.
    const auto n = std::min(size * count, body.size() - transfer->body_sent);
    std::memcpy(buffer, body.data() + transfer->body_sent, n);
    transfer->body_sent += n;
    return n;
}

// Called before each request libcurl sends on a connection. libcurl sends again on a fresh
// connection when a reused one dies before the response; that second send is refused here.
int prerequest_callback(void* user, char*, char*, int, int) {
    auto* transfer = static_cast<Transfer*>(user);
    // The first send counts 1 and passes; a second counts 2 and aborts the transfer, which finish
    // then reports as closed before the response. Redirects do not add to the count, since libcurl
    // is told not to follow them.
    return ++transfer->sends > 1 ? CURL_PREREQFUNC_ABORT : CURL_PREREQFUNC_OK;
}

// The explicit length 3 keeps the NUL in the set, where a plain literal would end before it. A NUL
// would cut the header short once it is passed on as a C string, and a line break would start
// another header line.
bool has_line_break(std::string_view text) { return text.find_first_of(std::string_view("\r\n\0", 3)) != text.npos; }

std::string_view trim_ascii(std::string_view text) {
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
    // libcurl passes header lines with their line ending, so the blank line that ends a head trims
    // to nothing, which is how header_line recognises it.
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' || text.back() == '\n'))
        text.remove_suffix(1);
    return text;
}

// The outcome is kept beside the flag because the initialisation runs once per process: each later
// create sees the first result, and a failure is not retried.
std::once_flag global_once;
CURLcode global_result = CURLE_OK;

}  // namespace

namespace detail {

// The transfer shares ownership of its Multi, so the multi handle outlives the easy handle.
// curl_easy_init may return null; prepare checks for that before using the handle.
Transfer::Transfer(std::shared_ptr<Multi> owner) : multi(std::move(owner)), easy(curl_easy_init()) {}

Transfer::~Transfer() {
    // The easy handle goes first because it still refers to the form and the lists. The free
    // functions below accept null, so a transfer whose set-up stopped half way needs no further
    // checks.
    if (easy) curl_easy_cleanup(easy);
    curl_mime_free(form);
    curl_slist_free_all(header_list);
    curl_slist_free_all(resolve_list);
}

}  // namespace detail

// The reactor's registration of one socket. It is shared between watches_ and the handlers of
// pending waits, so a handler that runs after the removal still finds valid memory.
struct Multi::Watch {
    Watch(const asio::strand<asio::any_io_executor>& strand, curl_socket_t socket)
        : descriptor(strand, socket), socket(socket) {}

    // Borrows the socket without owning it: it is released before it is destroyed, since closing
    // is up to libcurl or close_socket.
    asio::posix::stream_descriptor descriptor;
    curl_socket_t socket;
    // The CURL_POLL_ flags libcurl last asked for; 0 keeps the registration but watches nothing.
    int what = 0;
    // Whether a wait in this direction is outstanding, so that arm never starts a second one
    // beside it.
    bool reading = false;
    bool writing = false;
    // Set when the watch is dropped; handlers already queued check it and stop.
    bool gone = false;
};

// The proxies and the certificate path are read from options_, since the parameter has been moved
// from by then. Both timers are bound to the strand that guards the rest of the state.
Multi::Multi(asio::any_io_executor executor, std::shared_ptr<const ClientOptions> options)
    : strand_(asio::make_strand(std::move(executor))),
      options_(std::move(options)),
      proxies_(ProxySettings::from_environment(options_->environment)),
      ca_file_(options_->environment.get("SSL_CERT_FILE")),
      timer_(strand_),
      trim_timer_(strand_) {}

std::expected<std::shared_ptr<Multi>, HttpError> Multi::create(asio::any_io_executor executor,
                                                              std::shared_ptr<const ClientOptions> options) {
    std::call_once(global_once, [] { global_result = curl_global_init(CURL_GLOBAL_DEFAULT); });
    if (global_result != CURLE_OK)
        return std::unexpected(HttpError{HttpError::Kind::Build, std::string("libcurl did not start: ") +
                                                                     curl_easy_strerror(global_result)});
    std::shared_ptr<Multi> multi(new Multi(std::move(executor), std::move(options)));
    // Checked up front so that an unreadable file fails the creation with a clear message, not
    // each TLS connection later on.
    if (multi->ca_file_ && ::access(multi->ca_file_->c_str(), R_OK) != 0) {
        return std::unexpected(HttpError{HttpError::Kind::Build, "cannot read the certificates in SSL_CERT_FILE " +
                                                                     *multi->ca_file_ + ": " + std::strerror(errno)});
    }
    multi->handle_ = curl_multi_init();
    if (!multi->handle_) return std::unexpected(HttpError{HttpError::Kind::Build, "libcurl multi handle unavailable"});
    curl_multi_setopt(multi->handle_, CURLMOPT_SOCKETFUNCTION, &Multi::on_socket);
    // libcurl gets a plain pointer, which stays valid because the destructor cleans up the multi
    // handle before the object is gone.
    curl_multi_setopt(multi->handle_, CURLMOPT_SOCKETDATA, multi.get());
    curl_multi_setopt(multi->handle_, CURLMOPT_TIMERFUNCTION, &Multi::on_timer);
    curl_multi_setopt(multi->handle_, CURLMOPT_TIMERDATA, multi.get());
    // libcurl bounds its connection cache only in total: the bound per host is trim_idle's,
    // and the cache is made large enough not to get in its way.
    if (const auto idle = multi->options_->max_idle_connections; idle > 0)
        curl_multi_setopt(multi->handle_, CURLMOPT_MAXCONNECTS, static_cast<long>(idle * pooled_hosts));
    asio_shutdown::on_shutdown(asio::query(multi->strand_.get_inner_executor(), asio::execution::context), multi,
                               [raw = multi.get()] { raw->shut_down(); });
    return multi;
}

void Multi::shut_down() {
    // From here on watch and on_timer register nothing new, even when libcurl calls them while the
    // handles are removed below.
    closing_ = true;
    // Swapped out first, so the loop walks a map that nothing else can change while waiters are
    // being destroyed.
    auto active = std::exchange(active_, {});
    for (auto& [easy, transfer] : active) {
        curl_multi_remove_handle(handle_, easy);
        transfer->finished = true;
        // Destroyed here, not completed: nothing runs any more.
        auto head = std::move(transfer->on_head);
        auto chunk = std::move(transfer->on_chunk);
    }
}

// A transfer in active_ shares ownership of this object, so the destructor cannot run while one is
// still listed there.
Multi::~Multi() {
    closing_ = true;
    for (auto& [socket, watch] : watches_) {
        watch->gone = true;
        // Gives the socket back without closing it, as libcurl still has its connection open. The
        // waits this cancels end in handlers that see an error or the gone flag.
        watch->descriptor.release();
    }
    watches_.clear();
    timer_.cancel();
    trim_timer_.cancel();
    // Closing the cached connections can call back into on_socket and close_socket, so this has to
    // happen in the destructor's body, while sockets_ and watches_ still exist.
    if (handle_) curl_multi_cleanup(handle_);
}

// Does everything that can be done before libcurl's multi handle is involved, and returns each
// failure as a value. The transfer does nothing until it is passed to start.
asio::awaitable<std::expected<std::shared_ptr<Transfer>, HttpError>> Multi::prepare(
    const Request& request, std::optional<Clock::time_point> deadline) {
    const auto target = url_parts(request.url);
    if (!target) co_return std::unexpected(target.error());
    if (target->scheme != "http" && target->scheme != "https")
        co_return std::unexpected(HttpError{HttpError::Kind::Request, "unsupported url scheme " + target->scheme});
    const auto proxy = proxies_.for_url(target->scheme, target->host);
    // The host the socket will really go to: the proxy's if there is one, otherwise the target's.
    // Only that name is looked up here.
    auto connect = *target;
    if (proxy) {
        auto parts = proxy_parts(*proxy);
        if (!parts) co_return std::unexpected(parts.error());
        connect = std::move(*parts);
    }

    auto transfer = std::make_shared<Transfer>(shared_from_this());
    // The key under which trim_idle counts idle connections. The proxy is part of it, so the same
    // host reached directly and through a proxy has two separate allowances; without a proxy the
    // part before the bar is empty.
    transfer->pool = fmt::format("{}|{}://{}:{}", proxy.value_or(""), target->scheme, target->host, target->port);
    if (!transfer->easy) co_return std::unexpected(HttpError{HttpError::Kind::Request, "libcurl easy handle unavailable"});
    // An address literal needs no lookup, and without a resolver of our own libcurl resolves the
    // name itself.
    if (options_->resolver && !is_address_literal(connect.host)) {
        auto entry = co_await resolve_entry(connect.host, connect.port);
        if (!entry) co_return std::unexpected(entry.error());
        transfer->resolve_list = curl_slist_append(nullptr, entry->c_str());
    }
    // Runs after the lookup, so the time spent resolving is already taken off what is left until
    // the deadline.
    if (auto configured = configure(*transfer, request, proxy, deadline); !configured)
        co_return std::unexpected(configured.error());
    co_return transfer;
}

// Gives an entry in the form CURLOPT_RESOLVE expects, host:port:addresses. For port 443 with a v4
// address A and a v6 address B the result is host:443:A,[B]. The host is taken by value because
// the coroutine suspends while using it.
asio::awaitable<std::expected<std::string, HttpError>> Multi::resolve_entry(std::string host, std::uint16_t port) {
    const auto key = host + ":" + std::to_string(port);
    {
        // The lock's scope ends before the co_await, since a coroutine may resume on another
        // thread and a mutex must be unlocked by the thread that locked it. Two requests may
        // therefore resolve the same name at once; the later answer replaces the earlier.
        std::lock_guard lock(dns_mutex_);
        if (const auto it = dns_.find(key); it != dns_.end() && it->second.expires > Clock::now())
            co_return key + ":" + it->second.addresses;
    }
    auto addresses = co_await options_->resolver->resolve(std::string(unbracketed(host)));
    if (!addresses) co_return std::unexpected(addresses.error());
    if (addresses->empty())
        co_return std::unexpected(HttpError{HttpError::Kind::Resolve, "no addresses for " + std::string(host)});
    std::string list;
    for (const auto& address : *addresses) {
        if (!list.empty()) list += ',';
        list += address.is_v6() ? "[" + address.to_string() + "]" : address.to_string();
    }
    {
        std::lock_guard lock(dns_mutex_);
        // Only usable answers are kept, so a failed or empty lookup is tried again by the next
        // request. An expired entry stays until a new answer for the same key overwrites it.
        dns_[key] = DnsAnswer{Clock::now() + dns_lifetime, list};
    }
    co_return key + ":" + list;
}

namespace {

// The form's parts on the transfer's own MIME handle, freed with the transfer.
std::expected<void, HttpError> set_form(detail::Transfer& transfer, const std::vector<FormPart>& parts) {
    const auto refused = [](CURLcode rc) {
        return std::unexpected(
            HttpError{HttpError::Kind::Request, std::string("libcurl refused a form part: ") + curl_easy_strerror(rc)});
    };
    // Stored on the transfer before anything else can fail, so a half-built form is freed by the
    // transfer's destructor.
    transfer.form = curl_mime_init(transfer.easy);
    if (!transfer.form) return refused(CURLE_OUT_OF_MEMORY);
    for (const auto& part : parts) {
        curl_mimepart* added = curl_mime_addpart(transfer.form);
        if (!added) return refused(CURLE_OUT_OF_MEMORY);
        // Each later step runs only while rc is still CURLE_OK, so the error returned is that of
        // the first step that failed.
        CURLcode rc = curl_mime_name(added, part.name.c_str());
        if (rc == CURLE_OK)
            rc = part.data_file ? curl_mime_filedata(added, part.data_file->c_str())
                                : curl_mime_data(added, part.data.data(), part.data.size());
        // A file's data names the part after the file; the caller's name (or none) replaces it.
        if (rc == CURLE_OK) rc = curl_mime_filename(added, part.file_name ? part.file_name->c_str() : nullptr);
        if (rc == CURLE_OK) rc = curl_mime_type(added, part.content_type.c_str());
        if (rc != CURLE_OK) return refused(rc);
    }
    return {};
}

}  // namespace

// Turns the request into libcurl options. libcurl keeps pointers to the transfer itself, its error
// buffer and its lists, so the transfer must stay at one address and live as long as its easy
// handle.
std::expected<void, HttpError> Multi::configure(Transfer& transfer, const Request& request,
                                               const std::optional<std::string>& proxy,
                                               std::optional<Clock::time_point> deadline) {
    CURL* easy = transfer.easy;
    CURLcode failed = CURLE_OK;
    // Records the first refusal and goes on; the result is checked once, at the end.
    // curl_easy_setopt is variadic and converts nothing, so callers must pass the exact type an
    // option takes, hence the long and curl_off_t casts.
    const auto set = [&](CURLoption option, auto value) {
        if (const auto rc = curl_easy_setopt(easy, option, value); rc != CURLE_OK && failed == CURLE_OK) failed = rc;
    };

    for (const auto& [name, value] : request.headers.fields()) {
        // A colon inside the name would move the point where the name ends and the value begins.
        if (name.empty() || has_line_break(name) || name.find(':') != name.npos || has_line_break(value))
            return std::unexpected(HttpError{HttpError::Kind::Request, "invalid header " + name});
        // "Name;" is how libcurl sends a header with an empty value; "Name:" would remove it.
        transfer.header_list = curl_slist_append(transfer.header_list,
                                                 (value.empty() ? name + ";" : name + ": " + value).c_str());
    }
    // For larger bodies libcurl may add "Expect: 100-continue" and wait for the server's go-ahead;
    // the bare name removes that header unless the caller set one.
    if (!request.headers.get("Expect")) transfer.header_list = curl_slist_append(transfer.header_list, "Expect:");

    transfer.url = request.url;
    transfer.follow_redirects = request.follow_redirects;
    set(CURLOPT_URL, transfer.url.c_str());
    set(CURLOPT_ERRORBUFFER, transfer.error);
    set(CURLOPT_NOSIGNAL, 1L);
    set(CURLOPT_PROTOCOLS_STR, "http,https");
    set(CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    set(CURLOPT_FOLLOWLOCATION, 0L);
    set(CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
    set(CURLOPT_TCP_NODELAY, 1L);
    set(CURLOPT_PROXY, proxy ? proxy->c_str() : "");
    set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    if (ca_file_) set(CURLOPT_CAINFO, ca_file_->c_str());
    if (transfer.resolve_list) set(CURLOPT_RESOLVE, transfer.resolve_list);
    if (options_->connect_timeout.count() > 0)
        set(CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(options_->connect_timeout.count()));
    if (deadline) {
        // Rounded up because 0 means no time limit to libcurl: 0.4 ms left becomes 1, not 0. A
        // deadline already reached fails here and is never passed on.
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*deadline - Clock::now()).count();
        if (left <= 0) return std::unexpected(HttpError{HttpError::Kind::Timeout, "the time for the request ran out"});
        set(CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }
    // A transfer slower than one byte per second for this long fails as a time-out. A limit of 0
    // would switch the check off, so it is raised to 1.
    if (request.stall_limit) {
        set(CURLOPT_LOW_SPEED_LIMIT, 1L);
        set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(request.stall_limit->count(), 1)));
    }
    set(CURLOPT_HEADERFUNCTION, &header_callback);
    set(CURLOPT_HEADERDATA, &transfer);
    set(CURLOPT_WRITEFUNCTION, &write_callback);
    set(CURLOPT_WRITEDATA, &transfer);
    set(CURLOPT_OPENSOCKETFUNCTION, &Multi::open_socket);
    set(CURLOPT_OPENSOCKETDATA, &transfer);
    set(CURLOPT_CLOSESOCKETFUNCTION, &Multi::close_socket);
    set(CURLOPT_CLOSESOCKETDATA, this);
    set(CURLOPT_PREREQFUNCTION, &prerequest_callback);
    set(CURLOPT_PREREQDATA, &transfer);
    if (options_->idle_timeout.count() > 0) set(CURLOPT_MAXAGE_CONN, static_cast<long>(options_->idle_timeout.count()));
    if (request.fresh_connection) set(CURLOPT_FRESH_CONNECT, 1L);

    const auto& method = request.method;
    // HEAD is tested first, so a form or body given with it is not sent.
    if (method == "HEAD") {
        set(CURLOPT_NOBODY, 1L);
    } else if (request.form) {
        TRY(set_form(transfer, *request.form));
        set(CURLOPT_MIMEPOST, transfer.form);
        // A MIME form implies POST; the custom request changes only the word on the request line,
        // not how the body is sent.
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (request.has_body() || method == "POST" || method == "PUT" || method == "PATCH") {
        // POST, PUT and PATCH without a body send an empty one of length 0. A shared body takes
        // precedence over the request's own.
        transfer.request_body = request.shared_body ? request.shared_body
                                                    : std::make_shared<const std::string>(request.body.value_or(""));
        // libcurl would label the body as a form otherwise.
        if (!request.headers.get("Content-Type"))
            transfer.header_list = curl_slist_append(transfer.header_list, "Content-Type:");
        // Read through the callback, not POSTFIELDS: libcurl rewinds POSTFIELDS by itself to
        // resend, and the body stays shared instead of copied.
        set(CURLOPT_POST, 1L);
        set(CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(transfer.request_body->size()));
        set(CURLOPT_READFUNCTION, &read_callback);
        set(CURLOPT_READDATA, &transfer);
        if (method != "POST") set(CURLOPT_CUSTOMREQUEST, method.c_str());
    } else if (method != "GET") {
        set(CURLOPT_CUSTOMREQUEST, method.c_str());
    }
    set(CURLOPT_HTTPHEADER, transfer.header_list);
    if (failed != CURLE_OK)
        return std::unexpected(HttpError{HttpError::Kind::Request, std::string("libcurl refused a setting: ") +
                                                                       curl_easy_strerror(failed)});
    return {};
}

// Posted to the strand because libcurl's multi handle must not be used from two threads at once.
// The waiter is answered once, with a head, a redirect or an error.
void Multi::start(std::shared_ptr<Transfer> transfer, Waiter<HeadResult> waiter) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer), waiter = std::move(waiter)]() mutable {
        // abandon can reach the strand before this does; it has then stored the failure that is
        // passed on here.
        if (transfer->finished) {
            complete(waiter, HeadResult(std::unexpected(*transfer->failure)));
            return;
        }
        transfer->on_head = std::move(waiter);
        // This entry keeps the transfer alive while libcurl holds plain pointers to it.
        self->active_.emplace(transfer->easy, transfer);
        // Adding the handle makes libcurl ask for a timer through on_timer; the first work on the
        // transfer happens when that timer calls act.
        if (const auto rc = curl_multi_add_handle(self->handle_, transfer->easy); rc != CURLM_OK) {
            self->active_.erase(transfer->easy);
            transfer->finished = true;
            transfer->failure = HttpError{HttpError::Kind::Request, curl_multi_strerror(rc)};
            complete(transfer->on_head, HeadResult(std::unexpected(*transfer->failure)));
        }
    });
}

// Buffered bytes come before the end or a failure, so whatever arrived before a connection broke
// is still delivered. The read after that gets the error, or an empty optional at a regular end.
void Multi::read(std::shared_ptr<Transfer> transfer, Waiter<ChunkResult> waiter) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer), waiter = std::move(waiter)]() mutable {
        if (!transfer->buffer.empty()) {
            complete(waiter, ChunkResult(std::exchange(transfer->buffer, {})));
            // The buffer has to be empty before this, because resuming can call body_data at once
            // with the data libcurl held back.
            self->resume(*transfer);
        } else if (transfer->finished) {
            complete(waiter, transfer->failure ? ChunkResult(std::unexpected(*transfer->failure))
                                               : ChunkResult(std::optional<std::string>{}));
        } else {
            // Set before resuming, so data released by the resume goes straight to this waiter.
            transfer->on_chunk = std::move(waiter);
            self->resume(*transfer);
        }
    });
}

// Ends a transfer at any stage. One that has not started is only marked, and start then reports
// the failure; a running one is taken from libcurl. Whichever waiters are present get the reason,
// and a finished transfer is left as it is.
void Multi::abandon(std::shared_ptr<Transfer> transfer, HttpError why) {
    asio::post(strand_, [self = shared_from_this(), transfer = std::move(transfer), why = std::move(why)] {
        if (transfer->finished) return;
        transfer->finished = true;
        transfer->failure = why;
        if (self->active_.erase(transfer->easy) > 0) curl_multi_remove_handle(self->handle_, transfer->easy);
        complete(transfer->on_head, HeadResult(std::unexpected(why)));
        complete(transfer->on_chunk, ChunkResult(std::unexpected(why)));
    });
}

void Multi::resume(Transfer& transfer) {
    if (!transfer.paused || transfer.finished) return;
    // Cleared before the call, since libcurl may deliver data inside curl_easy_pause and body_data
    // may pause the transfer again; clearing it afterwards would lose that.
    transfer.paused = false;
    curl_easy_pause(transfer.easy, CURLPAUSE_CONT);
}

// Receives the head one line at a time: a status line starts it afresh, fields are added, and a
// blank line ends it.
void Multi::header_line(Transfer& transfer, std::string_view line) {
    if (transfer.head_complete) return;  // trailers
    if (line.starts_with("HTTP/")) {
        // A new head: the status line of an interim (1xx) or the final response.
        transfer.headers = {};
        transfer.status = 0;
        const auto space = line.find(' ');
        // Needs three characters after the space: in "HTTP/1.1 204" the space is at 8 and the size
        // is 12, just enough, and the digits add up as 2, 20, 204. With a shorter line the status
        // stays 0 and deliver_head asks libcurl for it.
        if (space != line.npos && line.size() >= space + 4) {
            for (const char c : line.substr(space + 1, 3))
                transfer.status = static_cast<std::uint16_t>(transfer.status * 10 + (c - '0'));
        }
        return;
    }
    const auto content = trim_ascii(line);
    if (content.empty()) {
        // An interim response ends with a blank line too; the next status line then discards its
        // fields.
        if (transfer.status >= 100 && transfer.status < 200) return;
        transfer.head_complete = true;
        // A redirect's head is held back, and finish answers with the new target instead. Without
        // a Location field the response is delivered like any other.
        transfer.redirect =
            transfer.follow_redirects && is_redirect_status(transfer.status) && transfer.headers.get("Location");
        if (!transfer.redirect) deliver_head(transfer);
        return;
    }
    const auto colon = content.find(':');
    // Lines without a colon and continuation lines, which begin with white space, are skipped.
    if (colon == content.npos || line.front() == ' ' || line.front() == '\t') return;
    transfer.headers.add(std::string(content.substr(0, colon)), std::string(trim_ascii(content.substr(colon + 1))));
}

std::size_t Multi::body_data(Transfer& transfer, const char* data, std::size_t size) {
    // Body data may arrive without a blank line having been seen; the reader still needs a head
    // before it.
    if (!transfer.head_complete) {
        transfer.head_complete = true;
        deliver_head(transfer);
    }
    // A redirect's body is dropped but reported as taken, so the transfer runs to its end and
    // finish can report the target.
    if (transfer.redirect) return size;
    if (transfer.on_chunk) {
        complete(transfer.on_chunk, ChunkResult(std::string(data, size)));
        return size;
    }
    // Tested before appending, so the buffer can pass the mark by one piece: 65535 bytes plus
    // 16384 gives 81919, and the next call pauses. libcurl keeps the refused piece and passes it
    // again after resume, so it must not be stored here.
    if (transfer.buffer.size() >= high_water) {
        transfer.paused = true;
        return CURL_WRITEFUNC_PAUSE;
    }
    transfer.buffer.append(data, size);
    return size;
}

// Only queues the head; hand_over_heads sends it at the end of act. The flag limits this to once
// per transfer and also tells finish that a later failure concerns the body.
void Multi::deliver_head(Transfer& transfer) {
    if (transfer.head_delivered) return;
    transfer.head_delivered = true;
    if (transfer.status == 0) {
        long code = 0;
        curl_easy_getinfo(transfer.easy, CURLINFO_RESPONSE_CODE, &code);
        transfer.status = static_cast<std::uint16_t>(code);
    }
    // A shared pointer, because finish may drop the transfer from active_ before the queue is
    // emptied.
    heads_due_.push_back(transfer.shared_from_this());
}

// A small answer usually arrives whole in the round that completes its head: handing the body
// over with the head spares the reader a round trip to this strand per chunk and at the end.
void Multi::hand_over_heads() {
    for (const auto& transfer : std::exchange(heads_due_, {})) {
        // The waiter is gone if abandon has already answered it.
        if (!transfer->on_head) continue;
        transfer->received = std::exchange(transfer->buffer, {});
        // True only if the transfer ended without an error in time for this hand-over. After a
        // failure the head still goes out with what arrived, and the next read reports the error.
        transfer->received_all = transfer->finished && !transfer->failure;
        complete(transfer->on_head, HeadResult(Head{transfer->status, std::move(transfer->headers), transfer->url}));
    }
}

void Multi::finish(CURL* easy, CURLcode code) {
    const auto it = active_.find(easy);
    // abandon and shut_down take transfers off the map themselves, so there is nothing left to do
    // for those.
    if (it == active_.end()) return;
    // Holds the transfer through the rest of the function, after its map entry is gone.
    const auto transfer = std::move(it->second);
    active_.erase(it);
    curl_multi_remove_handle(handle_, easy);
    transfer->finished = true;
    if (code != CURLE_OK) transfer->failure = error_of(code, transfer->error, transfer->head_delivered);
    // The resend refused above (or one libcurl could not rewind for): the connection the
    // request went out on closed before any response.
    if (code != CURLE_OK && !transfer->head_delivered &&
        (transfer->sends > 1 || code == CURLE_SEND_FAIL_REWIND))
        transfer->failure = HttpError{HttpError::Kind::Request, std::string(kClosedBeforeResponse)};

    if (transfer->head_delivered) {
        // Reaches a reader that is already waiting; otherwise the finished flag and the failure
        // answer the next read.
        complete(transfer->on_chunk, transfer->failure ? ChunkResult(std::unexpected(*transfer->failure))
                                                       : ChunkResult(std::optional<std::string>{}));
    } else if (transfer->failure) {
        complete(transfer->on_head, HeadResult(std::unexpected(*transfer->failure)));
    } else if (transfer->redirect) {
        char* target = nullptr;
        // Still readable after the handle left the multi handle, as the transfer cleans it up only
        // when destroyed. libcurl has resolved a relative Location against the request's URL.
        curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &target);
        if (target) {
            complete(transfer->on_head, HeadResult(Redirected{transfer->status, target}));
        } else {
            complete(transfer->on_head, HeadResult(std::unexpected(HttpError{
                                            HttpError::Kind::Redirect, "the redirect location cannot be followed"})));
        }
    } else {
        // The transfer succeeded without a complete head having been seen, so the status is taken
        // from libcurl.
        deliver_head(*transfer);
    }
}

int Multi::on_socket(CURL* easy, curl_socket_t socket, int what, void* self, void*) {
    auto* multi = static_cast<Multi*>(self);
    // Only sockets made by open_socket are listed; others libcurl reports are watched but never
    // trimmed. The time is also noted on removal, which is when the idle period begins. Several
    // transfers can share one HTTP/2 connection, hence a list of users.
    if (const auto it = multi->sockets_.find(socket); it != multi->sockets_.end()) {
        it->second.last_busy = Clock::now();
        if (what == CURL_POLL_REMOVE) multi->trim_pending_ = true;
        else if (std::ranges::find(it->second.users, easy) == it->second.users.end()) it->second.users.push_back(easy);
    }
    multi->watch(socket, what);
    return 0;
}

curl_socket_t Multi::open_socket(void* data, curlsocktype, curl_sockaddr* address) {
    auto* transfer = static_cast<Transfer*>(data);
    const int fd = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    if (fd < 0) return CURL_SOCKET_BAD;
    // Assigned rather than inserted, because the system reuses descriptor numbers and an older
    // entry must not survive.
    transfer->multi->sockets_[fd] = Socket{transfer->pool, {transfer->easy}, Clock::now(), false};
    return fd;
}

int Multi::close_socket(void* self, curl_socket_t socket) {
    auto* multi = static_cast<Multi*>(self);
    multi->sockets_.erase(socket);
    // The reactor has to let go of the descriptor before it is closed; afterwards the number may
    // already belong to a new socket.
    if (const auto it = multi->watches_.find(socket); it != multi->watches_.end()) multi->unwatch(it);
    return ::close(socket);
}

void Multi::unwatch(std::unordered_map<curl_socket_t, std::shared_ptr<Watch>>::iterator it) {
    it->second->gone = true;
    it->second->descriptor.release();
    watches_.erase(it);
}

// Keeps at most max_idle_connections idle connections per pool. libcurl offers no way to
// drop one cached connection, so the surplus, oldest first, is shut down: libcurl finds it
// dead when it next looks at it and closes it then. A socket counts as busy while libcurl
// watches it, while a transfer it was reported for is running, or while any transfer of its
// pool is paused (a paused transfer's socket is not watched). Only a connection idle for
// kIdleGrace counts as surplus: under steady load every connection goes idle for a moment
// between two requests, and closing it then would open a new one for the next request.
// Trimming runs on its own timer, at most once per kIdleGrace, off the request path.
void Multi::schedule_trim() {
    trim_pending_ = false;
    // A limit of 0 means idle connections are not trimmed.
    if (trim_armed_ || options_->max_idle_connections == 0) return;
    trim_armed_ = true;
    trim_timer_.expires_after(kIdleGrace);
    // Holds only a weak pointer, so a waiting trim does not keep the Multi alive.
    trim_timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this()](boost::system::error_code ec) {
        const auto multi = weak.lock();
        if (ec || !multi) return;
        multi->trim_armed_ = false;
        if (multi->trim_idle()) multi->schedule_trim();
    }));
}

bool Multi::trim_idle() {
    const auto limit = options_->max_idle_connections;
    const auto settled = Clock::now() - kIdleGrace;
    std::unordered_set<std::string> paused;
    for (const auto& [easy, transfer] : active_) {
        if (transfer->paused) paused.insert(transfer->pool);
    }
    std::unordered_map<std::string, std::vector<std::pair<Clock::time_point, curl_socket_t>>> idle;
    for (auto& [fd, socket] : sockets_) {
        const auto watched = watches_.find(fd);
        if (socket.shut || (watched != watches_.end() && watched->second->what != 0) || paused.contains(socket.pool))
            continue;
        // Handles of finished transfers are dropped from the list; they are only compared, never
        // used, as they may already be freed.
        std::erase_if(socket.users, [this](CURL* easy) { return !active_.contains(easy); });
        if (socket.users.empty()) idle[socket.pool].emplace_back(socket.last_busy, fd);
    }
    bool unsettled = false;
    for (auto& [pool, sockets] : idle) {
        if (sockets.size() <= limit) continue;
        std::ranges::sort(sockets);
        // The pairs sort by time, so the oldest come first. With a limit of 2 and 5 idle sockets,
        // indexes 0 to 2 are surplus; if the third went idle less than kIdleGrace ago, two are
        // shut down and the result asks for another round.
        for (std::size_t i = 0; i < sockets.size() - limit; ++i) {
            if (sockets[i].first > settled) {
                unsettled = true;
                continue;
            }
            ::shutdown(sockets[i].second, SHUT_RDWR);
            // Keeps the socket out of later counts until libcurl notices and closes it.
            sockets_[sockets[i].second].shut = true;
        }
    }
    return unsettled;
}

void Multi::watch(curl_socket_t socket, int what) {
    const auto it = watches_.find(socket);
    if (what == CURL_POLL_REMOVE) {
        if (it == watches_.end()) return;
        // A connection of ours that libcurl keeps for reuse stays registered with the reactor,
        // unwatched, so its next request costs no registration; close_socket releases it.
        // Any other descriptor libcurl closes itself: only stop watching it.
        if (sockets_.contains(socket)) it->second->what = 0;
        else unwatch(it);
        return;
    }
    if (closing_) return;
    // Reuses the registration of a kept connection if there is one, otherwise makes it.
    const auto& entry = it != watches_.end() ? it->second : watches_[socket] = std::make_shared<Watch>(strand_, socket);
    entry->what = what;
    arm(entry);
}

// Starts a wait for each wanted direction that has none yet. A wait fires once, so its handler
// arms again. The reference to the pending flag stays valid because the handler also holds the
// watch.
void Multi::arm(const std::shared_ptr<Watch>& watch) {
    const auto wait = [&](asio::posix::descriptor_base::wait_type type, bool& pending, int flag, int event) {
        if (!(watch->what & flag) || pending) return;
        pending = true;
        watch->descriptor.async_wait(
            type, asio::bind_executor(strand_, [self = weak_from_this(), watch, &pending, flag, event](
                                                   boost::system::error_code ec) {
                pending = false;
                if (ec || watch->gone) return;
                const auto multi = self.lock();
                if (!multi) return;
                // libcurl may have changed its interest since the wait began, so an event it no
                // longer wants is not passed on.
                if (watch->what & flag) multi->act(watch->socket, event);
                // act may have closed this socket, so the flag is read again before the descriptor
                // is used.
                if (!watch->gone) multi->arm(watch);
            }));
    };
    // CURL_POLL_IN is 1, CURL_POLL_OUT is 2 and CURL_POLL_INOUT is 3, so testing the bits starts
    // both waits for the last.
    wait(asio::posix::descriptor_base::wait_read, watch->reading, CURL_POLL_IN, CURL_CSELECT_IN);
    wait(asio::posix::descriptor_base::wait_write, watch->writing, CURL_POLL_OUT, CURL_CSELECT_OUT);
}

// libcurl moves its deadline on nearly every call; the timer is re-armed only when the
// deadline comes earlier than the wait already armed. A wait that wakes before a later
// deadline arms again for it.
int Multi::on_timer(CURLM*, long timeout_ms, void* self) {
    auto* multi = static_cast<Multi*>(self);
    if (multi->closing_) return 0;
    // A negative value means libcurl needs no timer. The armed wait is left alone and finds no
    // deadline when it wakes.
    if (timeout_ms < 0) {
        multi->deadline_.reset();
        return 0;
    }
    multi->deadline_ = Clock::now() + std::chrono::milliseconds(timeout_ms);
    // With a wait armed for 100 ms from now, a deadline in 50 ms arms anew, while one in 200 ms
    // leaves it; the wait wakes at 100 and arms again for the rest.
    if (!multi->timer_armed_ || *multi->deadline_ < multi->timer_.expiry()) multi->arm_timer();
    return 0;
}

void Multi::arm_timer() {
    // Setting a new expiry cancels the old wait, but a handler already queued still runs without
    // an error; its outdated number makes it return.
    const auto generation = ++timer_generation_;
    timer_armed_ = true;
    timer_.expires_at(*deadline_);
    timer_.async_wait(asio::bind_executor(strand_, [weak = weak_from_this(), generation](boost::system::error_code ec) {
        const auto multi = weak.lock();
        if (ec || !multi || generation != multi->timer_generation_) return;
        multi->timer_armed_ = false;
        if (!multi->deadline_) return;
        if (*multi->deadline_ > Clock::now()) {
            multi->arm_timer();
            return;
        }
        // Cleared before act, since libcurl may set the next deadline during that call.
        multi->deadline_.reset();
        multi->act(CURL_SOCKET_TIMEOUT, 0);
    }));
}

// Lets libcurl work on one socket or its time-out, then deals with the results. Must run on the
// strand and never from inside a libcurl callback.
void Multi::act(curl_socket_t socket, int events) {
    int running = 0;
    curl_multi_socket_action(handle_, socket, events, &running);
    int queued = 0;
    while (CURLMsg* message = curl_multi_info_read(handle_, &queued)) {
        if (message->msg == CURLMSG_DONE) {
            // Both values are read before finish removes the handle, after which the message is no
            // longer valid.
            finish(message->easy_handle, message->data.result);
            trim_pending_ = true;
        }
    }
    if (trim_pending_) schedule_trim();
    // Comes after the finished transfers were handled, so a small answer that ended in this round
    // goes out whole with its head.
    hand_over_heads();
}

}  // namespace ostrel::net
