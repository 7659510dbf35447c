/*
 * Sends HTTP requests through one of two engines and returns a response whose body is read
 * afterwards. send uses the pool when the client has one and libcurl otherwise; both paths follow
 * redirects in a loop under one deadline fixed before the first hop. On the libcurl path each hop
 * is prepared and started, and the coroutine is parked until a head or a redirect arrives. The
 * final transfer moves into a CurlBody, which ResponseBody reads chunk by chunk and abandons when
 * dropped early.
 */
#include "net/client.hpp"

#include <boost/asio/async_result.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/execution/outstanding_work.hpp>
#include <boost/asio/prefer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "net/multi.hpp"
#include "net/pool.hpp"
#include "net/redirect.hpp"

namespace ostrel::net {

namespace asio = boost::asio;
using detail::ChunkResult;
using detail::HeadResult;
using detail::Transfer;
using detail::Waiter;

namespace {

// Parks the awaiting coroutine on the client's strand until `submit`'s work completes it.
// Cancelling the coroutine abandons the transfer.
template <class R, class Submit>
asio::awaitable<R> wait_for(const std::shared_ptr<Transfer>& transfer, Submit submit) {
    co_return co_await asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
        [&](auto handler) {
            // Tracked work keeps the handler's executor from running out of work while the
            // coroutine is parked. It is taken before the handler is moved into the waiter.
            auto work = asio::prefer(asio::get_associated_executor(handler), asio::execution::outstanding_work.tracked);
            Waiter<R> waiter(std::move(handler), std::move(work));
            // The type-erased handler forwards the caller's cancellation to a slot of its own.
            auto slot = asio::get_associated_cancellation_slot(waiter.handler);
            if (slot.is_connected()) {
                // A weak pointer, so the registered cancellation does not keep the transfer alive;
                // once the transfer is gone, cancelling does nothing.
                slot.assign([weak = std::weak_ptr<Transfer>(transfer)](asio::cancellation_type) {
                    if (auto t = weak.lock()) t->multi->abandon(t, HttpError{HttpError::Kind::Cancelled, {}});
                });
            }
            // Comes last because it gives the waiter away, and the cancellation slot had to be
            // taken from the waiter's handler first.
            submit(std::move(waiter));
        },
        asio::use_awaitable);
}

// Sends `request` through the pool, following its redirects as the libcurl path does.
asio::awaitable<std::expected<Response, HttpError>> send_pooled(std::shared_ptr<Pool> pool, Request request,
                                                                std::optional<detail::Clock::time_point> deadline) {
    for (unsigned redirects = 0;; ++redirects) {
        auto response = co_await pool->exchange(request, deadline);
        if (!response) co_return response;
        if (!request.follow_redirects || !is_redirect_status(response->status)) co_return response;
        const auto location = response->headers.get("Location");
        // A redirect status without a Location names no next hop, so the caller gets it as an
        // ordinary response with its body intact.
        if (!location) co_return response;
        // The redirect's own body is not read: dropping it closes its connection.
        response->body = ResponseBody();
        auto target = resolve_location(request.url, *location);
        if (!target) co_return std::unexpected(std::move(target).error());
        // The counter holds the redirects already followed. With a maximum of 10, ten are followed
        // and the eleventh fails here, after its location has been resolved.
        if (redirects == max_redirects)
            co_return std::unexpected(
                HttpError{HttpError::Kind::Redirect, fmt::format("more than {} redirects", max_redirects)});
        auto next = follow_redirect(request, response->status, *target);
        if (!next) co_return std::unexpected(std::move(next).error());
        request = std::move(*next);
    }
}

}  // namespace

namespace {

// A body libcurl receives.
class CurlBody final : public detail::BodySource {
public:
    explicit CurlBody(std::shared_ptr<Transfer> transfer) : transfer_(std::move(transfer)) {}
    ~CurlBody() override { abandon(); }
    CurlBody(const CurlBody&) = delete;
    CurlBody& operator=(const CurlBody&) = delete;

    asio::awaitable<ChunkResult> next() override {
        // An empty transfer_ means the body has ended, failed or been abandoned. Reading again
        // then gives the end, so a failure is reported once.
        if (!transfer_) co_return std::optional<std::string>{};
        // This copy keeps the transfer alive across the await below, even if the member is cleared
        // meanwhile.
        const auto transfer = transfer_;
        // What came with the head is read without a trip to the client's strand; once it is all,
        // the transfer is over.
        if (!transfer->received.empty() || transfer->received_all) {
            // The exchange empties the buffer so that no bytes are handed out twice. When the last
            // bytes are already here, they are returned now and the cleared transfer_ makes the
            // next call report the end.
            auto received = std::exchange(transfer->received, {});
            if (transfer->received_all) transfer_.reset();
            if (!received.empty()) co_return std::optional<std::string>(std::move(received));
            co_return std::optional<std::string>{};
        }
        auto chunk = co_await wait_for<ChunkResult>(
            transfer, [&](Waiter<ChunkResult> waiter) { transfer->multi->read(transfer, std::move(waiter)); });
        // At the end (or after a failure) the transfer is over: let it go.
        if (!chunk || !*chunk) transfer_.reset();
        co_return chunk;
    }

    void abandon() override {
        if (!transfer_) return;
        // Moving the pointer out first makes a second call harmless, such as the destructor's
        // after an explicit abandon. A body read to its end has no transfer left to abort.
        auto transfer = std::move(transfer_);
        transfer->multi->abandon(transfer, HttpError{HttpError::Kind::Cancelled, {}});
    }

private:
    std::shared_ptr<Transfer> transfer_;
};

}  // namespace

ResponseBody::ResponseBody(std::shared_ptr<detail::BodySource> source) : source_(std::move(source)) {}

ResponseBody& ResponseBody::operator=(ResponseBody&& other) noexcept {
    if (this != &other) {
        // The old body is aborted explicitly before its source is replaced; merely dropping the
        // pointer would leave that to whoever holds the last reference. The self-assignment check
        // keeps a body from aborting itself.
        abandon();
        source_ = std::move(other.source_);
    }
    return *this;
}

ResponseBody::~ResponseBody() { abandon(); }

void ResponseBody::abandon() {
    if (!source_) return;
    auto source = std::move(source_);
    source->abandon();
}

asio::awaitable<std::expected<std::optional<std::string>, HttpError>> ResponseBody::next() {
    if (!source_) co_return std::optional<std::string>{};
    auto chunk = co_await source_->next();
    // At the end (or after a failure) the source is done with.
    if (!chunk || !*chunk) source_.reset();
    co_return chunk;
}

asio::awaitable<std::expected<std::string, HttpError>> ResponseBody::read_all(std::size_t limit) {
    std::string all;
    for (;;) {
        auto chunk = co_await next();
        if (!chunk) co_return std::unexpected(std::move(chunk).error());
        if (!*chunk) co_return all;
        // Compares with the room left, since adding the sizes could overflow. The subtraction
        // cannot wrap because all never grows past limit: with a limit of 10 and 8 bytes held, a
        // chunk of 2 fits and a chunk of 3 fails.
        if ((*chunk)->size() > limit - all.size()) {
            abandon();
            co_return std::unexpected(
                HttpError{HttpError::Kind::Body, fmt::format("response body exceeds {} bytes", limit)});
        }
        all += **chunk;
    }
}

asio::awaitable<std::expected<std::string, HttpError>> ResponseBody::read_prefix(std::size_t limit) {
    std::string prefix;
    while (prefix.size() < limit) {
        auto chunk = co_await next();
        if (!chunk) co_return std::unexpected(std::move(chunk).error());
        if (!*chunk) co_return prefix;
        // Takes only what still fits: with a limit of 10 and 8 bytes held, a chunk of 5 adds 2 and
        // its rest is discarded.
        prefix.append(**chunk, 0, limit - prefix.size());
    }
    // Also reached when the body ends exactly at the limit, because that end has not been read
    // yet. A limit of 0 comes here without reading anything.
    abandon();
    co_return prefix;
}

std::expected<HttpClient, HttpError> HttpClient::build(asio::any_io_executor executor, ClientOptions options) {
    // The engine and the handle share one immutable options object, so options() shows what the
    // engine was built with.
    auto shared = std::make_shared<const ClientOptions>(std::move(options));
    auto multi = Multi::create(std::move(executor), shared);
    if (!multi) return std::unexpected(std::move(multi).error());
    HttpClient client;
    client.multi_ = std::move(*multi);
    client.options_ = std::move(shared);
    return client;
}

std::expected<HttpClient, HttpError> HttpClient::build_pooled(asio::io_context::executor_type loop,
                                                          ClientOptions options) {
    auto shared = std::make_shared<const ClientOptions>(std::move(options));
    auto pool = Pool::create(loop, shared);
    if (!pool) return std::unexpected(std::move(pool).error());
    HttpClient client;
    client.pool_ = std::move(*pool);
    client.options_ = std::move(shared);
    return client;
}

HttpClient HttpClient::unavailable(HttpError error, ClientOptions options) {
    HttpClient client;
    client.options_ = std::make_shared<const ClientOptions>(std::move(options));
    // Neither engine is set here. send recognises the client by that and then dereferences
    // unavailable_, so a client without an engine must carry this error.
    client.unavailable_ = std::make_shared<const HttpError>(std::move(error));
    return client;
}

const ClientOptions& HttpClient::options() const { return *options_; }

asio::awaitable<std::expected<Response, HttpError>> HttpClient::send(Request request) const {
    // Copies the error because it is shared by all copies of the client and is returned again on
    // each send.
    if (!multi_ && !pool_) co_return std::unexpected(*unavailable_);
    // A request's own timeout replaces the client's even when it is zero, and zero leaves the
    // deadline empty, meaning no overall limit.
    const auto limit = request.timeout.value_or(options_->total_timeout);
    std::optional<detail::Clock::time_point> deadline;
    if (limit.count() > 0) deadline = detail::Clock::now() + limit;
    if (pool_) co_return co_await send_pooled(pool_, std::move(request), deadline);
    // The loop uses this copy instead of the member, so the engine stays alive if the client
    // handle is dropped while the coroutine is suspended.
    const auto multi = multi_;

    for (unsigned redirects = 0;; ++redirects) {
        auto prepared = co_await multi->prepare(request, deadline);
        if (!prepared) co_return std::unexpected(std::move(prepared).error());
        const auto transfer = std::move(*prepared);
        auto head = co_await wait_for<HeadResult>(
            transfer, [&](Waiter<HeadResult> waiter) { multi->start(transfer, std::move(waiter)); });
        if (!head) co_return std::unexpected(std::move(head).error());

        // The redirect target arrives already resolved, so this path, unlike the pooled one, does
        // not look at the Location header itself.
        if (const auto* redirect = std::get_if<detail::Redirected>(&*head)) {
            if (redirects == max_redirects)
                co_return std::unexpected(
                    HttpError{HttpError::Kind::Redirect, fmt::format("more than {} redirects", max_redirects)});
            auto next = follow_redirect(request, redirect->status, redirect->target);
            if (!next) co_return std::unexpected(std::move(next).error());
            request = std::move(*next);
            continue;
        }
        auto& final_head = std::get<detail::Head>(*head);
        // The body takes over the transfer, which therefore outlives this coroutine and ends when
        // the body is read out or dropped.
        co_return Response{final_head.status, std::move(final_head.headers), std::move(final_head.url),
                           ResponseBody(std::make_shared<CurlBody>(transfer))};
    }
}

}  // namespace ostrel::net
