// The UI event sink: the handle every producer posts through, from any thread. It holds the
// event loop's wake (shared) and the queue (shared): one mutex over a first-in first-out list,
// unbounded. Copies are two shared references. Only the event loop takes events out.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "gui/events.hpp"

namespace ostrel::gui::emit {

// The loop's wake handle. Once the loop has gone it is disconnected and wakes nothing.
class LoopWake {
public:
    explicit LoopWake(std::function<void()> wake) : wake_(std::move(wake)) {}
    void wake() const;
    void disconnect();

private:
    mutable std::mutex mutex_;
    std::function<void()> wake_;
};

class UiSink {
public:
    explicit UiSink(std::shared_ptr<LoopWake> wake);

    // Appends under the lock, then wakes the loop once; never fails.
    void post(UiEvent event) const;
    // The loop's side: the whole queue, leaving it empty.
    std::deque<UiEvent> take_all() const;

private:
    struct Queue {
        std::mutex mutex;
        std::deque<UiEvent> events;
    };
    std::shared_ptr<LoopWake> wake_;
    std::shared_ptr<Queue> queue_;
};

// `sink.post(event)`.
void emit(const UiSink& sink, UiEvent event);
// A copy of the sink for a job or thread.
UiSink clone_sink(const UiSink& sink);

}  // namespace ostrel::gui::emit
