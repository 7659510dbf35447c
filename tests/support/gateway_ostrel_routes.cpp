/*
 * Answers heartbeats and hands out live event streams that a test feeds from outside. Each
 * accepted GET gets a LiveStream, and push, end_stream and cut_stream act on the current one, kept
 * in the State that the handlers share. A test that needs a connected client calls
 * wait_for_streams before it pushes.
 */
#include "support/gateway_ostrel_routes.hpp"

#include <condition_variable>
#include <mutex>
#include <utility>

namespace ostrel::testing {

struct OstrelRoutes::State {
    // The stream pushes go to: the latest handed out, or the one waiting for the next GET.
    std::shared_ptr<LiveStream> feeding() {
        std::lock_guard lock(mutex);
        return current;
    }

    mutable std::mutex mutex;
    mutable std::condition_variable opened;
    Response heartbeat = heartbeat_answer(true);
    std::uint64_t heartbeats = 0;
    std::shared_ptr<LiveStream> current = std::make_shared<LiveStream>();
    bool handed_out = false;
    std::uint64_t streams = 0;
    std::uint64_t refusals = 0;
    Response refusal;
};

OstrelRoutes::OstrelRoutes(TestGateway& gateway, const AuthRoutes& auth) : state_(std::make_shared<State>()) {
    gateway.route("POST", "/v1/ostrel/heartbeat", auth.with_gateway_bearer([state = state_](const RecordedRequest&) {
        std::lock_guard lock(state->mutex);
        ++state->heartbeats;
        return state->heartbeat;
    }));
    gateway.route("GET", "/v1/ostrel/stream", auth.with_gateway_bearer([state = state_](const RecordedRequest&) {
        std::shared_ptr<LiveStream> live;
        {
            std::lock_guard lock(state->mutex);
            // A refusal uses up one of the remaining times, is not counted as a stream and leaves
            // the current stream in place.
            if (state->refusals > 0) {
                --state->refusals;
                return state->refusal;
            }
            // The first GET takes the stream made with the State, so whatever was pushed earlier
            // went to that one. The second GET makes a new stream, and pushes go there from then
            // on.
            if (state->handed_out) state->current = std::make_shared<LiveStream>();
            state->handed_out = true;
            live = state->current;
            ++state->streams;
        }
        state->opened.notify_all();
        return Response::stream("text/event-stream", std::move(live));
    }));
}

Response OstrelRoutes::heartbeat_answer(bool compatible, std::string min_version) {
    return Response::json(200, {{"min_ostrel_version", std::move(min_version)}, {"compatible", compatible}});
}

void OstrelRoutes::set_heartbeat(Response answer) {
    std::lock_guard lock(state_->mutex);
    state_->heartbeat = std::move(answer);
}

std::uint64_t OstrelRoutes::heartbeats() const {
    std::lock_guard lock(state_->mutex);
    return state_->heartbeats;
}

// feeding() releases the mutex before the stream is touched, so the stream's own calls run without
// it.
void OstrelRoutes::push(std::string bytes) { state_->feeding()->push(std::move(bytes)); }

void OstrelRoutes::push_frame(std::string_view name, const nlohmann::json& value) {
    push("data: " + nlohmann::json{{"name", name}, {"value", value}}.dump() + "\n\n");
}

void OstrelRoutes::end_stream() { state_->feeding()->end(); }

void OstrelRoutes::cut_stream() { state_->feeding()->cut(); }

void OstrelRoutes::refuse_streams(std::uint64_t times, Response answer) {
    std::lock_guard lock(state_->mutex);
    // Replaces any refusals still left, so zero ends them.
    state_->refusals = times;
    state_->refusal = std::move(answer);
}

std::uint64_t OstrelRoutes::streams_opened() const {
    std::lock_guard lock(state_->mutex);
    return state_->streams;
}

bool OstrelRoutes::wait_for_streams(std::uint64_t count, std::chrono::milliseconds timeout) const {
    std::shared_ptr<LiveStream> live;
    {
        std::unique_lock lock(state_->mutex);
        // The count and wait_open each get the full timeout, so 100 ms may become about 200 ms in
        // total. The stream is picked under the lock and stays the one waited on even if another
        // GET replaces it.
        if (!state_->opened.wait_for(lock, timeout, [&] { return state_->streams >= count; })) return false;
        live = state_->current;
    }
    return live->wait_open(timeout);
}

}  // namespace ostrel::testing
