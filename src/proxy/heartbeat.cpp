/*
 * Reports to the gateway once a period and acts on its answer. run owns the timer, the paused flag
 * and the staging set, and passes the last two to each tick. A tick does the outbox work first,
 * then stops if the sign-in latch is set, and otherwise renews the token and posts the payload.
 * Its failures come back as text that run logs before waiting again. An answer that calls this
 * version incompatible starts a staging task that nobody awaits; its exceptions reach a later tick
 * through the shared StagingSet.
 */
#include "proxy/heartbeat.hpp"

#include <exception>
#include <limits>
#include <mutex>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "brand.hpp"
#include "cli/login/device_name.hpp"
#include "gateway/errors.hpp"
#include "identifiers/text.hpp"
#include "json/strict.hpp"
#include "obs/event.hpp"
#include "obs/panic.hpp"
#include "rfc3339.hpp"
#include "tasks/blocking.hpp"
#include "web_url.hpp"

namespace ostrel::proxy::heartbeat {

namespace asio = boost::asio;

namespace {

constexpr std::string_view kTarget = "nimbrel_ostrel::proxy::heartbeat";
// Bounds the answer read into memory, for accepted and rejected heartbeats alike.
constexpr std::size_t kBodyLimit = 1024 * 1024;

struct HeartbeatResponse {
    std::string min_ostrel_version;
    bool compatible = false;
};

// A missing or mistyped field fails the whole read, which tick treats like a compatible answer: no
// warning and no staging.
std::expected<HeartbeatResponse, json::Error> json_read(const json::Value& v, json::Tag<HeartbeatResponse>) {
    const auto fields = TRY(json::Fields::open(v, "HeartbeatResponse"));
    auto min_version = TRY(fields.required<std::string>("min_ostrel_version"));
    const auto compatible = TRY(fields.required<bool>("compatible"));
    return HeartbeatResponse{std::move(min_version), compatible};
}

// Compared while still unsigned, since a cast first would turn large totals negative: 2^63 becomes
// 2^63 - 1, and 5 stays 5.
std::int64_t clamp(std::uint64_t total) {
    constexpr auto max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    return static_cast<std::int64_t>(total > max ? max : total);
}

// Staging tasks outlive the tick that started them; the ones that ended by an exception are
// reported at the next tick.
struct StagingSet {
    std::mutex mutex;
    std::vector<std::string> broken;

    // Empties the list under the lock, so each failure is reported once.
    std::vector<std::string> take() {
        std::lock_guard lock(mutex);
        return std::exchange(broken, {});
    }
};

void start_staging(const Deps& deps, const std::shared_ptr<StagingSet>& set, std::string gateway, std::string token,
                   const asio::any_io_executor& executor) {
    if (!deps.neighbours.stage_required_release) return;
    auto job = deps.neighbours.stage_required_release(
        background::RequiredRelease{std::move(gateway), std::move(token), deps.upstream});
    // The handler shares ownership of the set, so the set lives until staging ends, even if run is
    // gone by then. The lock is needed because the handler may run while a tick takes the list.
    asio::co_spawn(executor, std::move(job), [set](std::exception_ptr error) {
        if (!error) return;
        std::lock_guard lock(set->mutex);
        set->broken.push_back(obs::panic_payload(error).value_or("unknown exception"));
    });
}

// The unenrolled device's refusal of an outbox step is expected.
void report_outbox_step(const std::expected<void, std::string>& result, std::string_view warning) {
    if (!result && result.error() != background::kEnrollmentRequired) {
        LOG_WARN(kTarget, warning, {"error", result.error()});
    }
}

asio::awaitable<std::expected<void, std::string>> tick(const Deps& deps, bool& paused,
                                                       const std::shared_ptr<StagingSet>& set) {
    for (const auto& broken : set->take())
        LOG_ERROR(kTarget, "required-release staging task did not complete", {"error", broken});

    // Read once per tick, so outbox work, heartbeat and staging all use the same gateway even if
    // the cell changes meanwhile.
    const auto config = deps.runtime->load();
    const std::string gateway = config->gateway ? *config->gateway : std::string();

    // Both outbox steps precede the latch check, so they also run while the user is signed out.
    // Their failures are logged and do not end the tick.
    if (const auto& flush = deps.neighbours.flush_sessions) {
        auto work = [flush, state = deps.state, gateway] { return flush(state->pending_sessions, gateway); };
        report_outbox_step(co_await tasks::run_blocking(deps.blocking, std::move(work)),
                           "Native session bindings remain unqueued");
    }
    if (const auto& retry = deps.neighbours.retry_feedback) {
        auto delivery = retry(gateway);
        report_outbox_step(co_await std::move(delivery), "Installation feedback retry remains pending");
    }

    // `paused` lives in run, so the warning appears on the first latched tick and not on the
    // following ones. Clearing it below lets a later pause be logged again.
    if (deps.tokens->latch().is_latched()) {
        if (!paused) LOG_WARN(kTarget, "ostrel heartbeat paused until the user signs in");
        paused = true;
        co_return std::expected<void, std::string>{};
    }
    paused = false;

    auto token = co_await deps.tokens->refresh(300);
    if (!token) co_return std::unexpected(token.error().text());

    const HeartbeatPayload payload{
        .session_id = deps.session_id,
        .ostrel_version = std::string(brand::current().version),
        .hostname = deps.hostname ? deps.hostname() : cli::login::default_device_name(),
        .last_activity_ms = deps.state->last_activity_ms.load(),
        .forwarded_total = deps.state->stats.forwarded_total.load(),
        .tokens_in_total = deps.state->stats.tokens_in_total.load(),
        .tokens_out_total = deps.state->stats.tokens_out_total.load(),
    };
    net::Request request;
    request.method = "POST";
    // Trimming keeps a gateway written with a final slash from giving "//v1/ostrel/heartbeat".
    request.url = fmt::format("{}{}", web_url::trim_trailing_slashes(gateway), kEndpoint);
    request.bearer_auth(token->token);
    request.json_body(payload_json(payload));
    auto sent = co_await deps.upstream.send(std::move(request));
    if (!sent) co_return std::unexpected(fmt::format("network: {}", sent.error().text()));

    // No retry within this tick: after the invalidation the 401 still ends in the rejection below.
    if (sent->status == 401) {
        // Named, not a temporary of the co_await: g++ 12 destroys those twice.
        std::string endpoint(kEndpoint);
        co_await deps.tokens->invalidate(std::move(endpoint));
    }
    // Read before the status is judged, so a rejection can quote it. If the read fails, a
    // rejection is still reported with its status, and an accepted heartbeat ends quietly.
    auto body = co_await sent->body.read_all(kBodyLimit);
    if (sent->status < 200 || sent->status > 299) {
        // The gateway may echo the bearer it refused.
        auto text = body ? identifiers::utf8_lossy(*body) : std::string();
        gateway::errors::redact(text, token->token);
        co_return std::unexpected(fmt::format("upstream rejected heartbeat: status {}: {}", sent->status, text));
    }
    if (!body) co_return std::expected<void, std::string>{};
    const auto answer = json::read_text<HeartbeatResponse>(*body);
    if (!answer || answer->compatible) co_return std::expected<void, std::string>{};

    LOG_WARN(kTarget, "gateway reports this ostrel as unsupported", {"local", brand::current().version},
             {"required", answer->min_ostrel_version});
    // Runs for each incompatible answer, so possibly on every tick; no record of earlier starts is
    // kept here.
    start_staging(deps, set, gateway, token->token, co_await asio::this_coro::executor);
    co_return std::expected<void, std::string>{};
}

}  // namespace

std::string payload_json(const HeartbeatPayload& payload) {
    json::Value body = json::Value::object();
    body["session_id"] = payload.session_id;
    body["ostrel_version"] = payload.ostrel_version;
    body["os"] = "linux";
    body["hostname"] = payload.hostname.value_or("unknown");
    if (payload.last_activity_ms == 0) {
        body["last_activity_at"] = nullptr;
    } else {
        const rfc3339::Time at{std::chrono::milliseconds(payload.last_activity_ms)};
        body["last_activity_at"] = rfc3339::format(at);
    }
    body["forwarded_total"] = clamp(payload.forwarded_total);
    body["tokens_in_total"] = clamp(payload.tokens_in_total);
    body["tokens_out_total"] = clamp(payload.tokens_out_total);
    return body.dump();
}

// Deps is taken by value so that the coroutine owns it; tick holds references to it and to
// `paused` across its suspensions.
tasks::Job run(Deps deps) {
    auto set = std::make_shared<StagingSet>();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    timer.expires_after(deps.period);
    bool paused = false;
    for (;;) {
        co_await timer.async_wait(asio::use_awaitable);
        // Counted from the previous due time, not from now, so the schedule does not drift. With a
        // 30 s period, a tick due at 30 that takes 5 s is followed by one at 60, not 65. If it
        // took 70 s, those due at 60 and 90 would run back to back, without overlapping.
        timer.expires_at(timer.expiry() + deps.period);
        const auto outcome = co_await tick(deps, paused, set);
        if (!outcome) LOG_WARN(kTarget, "ostrel heartbeat tick failed", {"error", outcome.error()});
    }
}

}  // namespace ostrel::proxy::heartbeat
