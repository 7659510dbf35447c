/*
 * Events posted through a UiSink or its copies land in one shared, mutex-guarded queue, which
 * take_all empties in posting order.
 */
#include "gui/emit/sink.hpp"

#include <utility>

namespace ostrel::gui::emit {

void LoopWake::wake() const {
    std::lock_guard lock(mutex_);
    if (wake_) wake_();
}

void LoopWake::disconnect() {
    std::lock_guard lock(mutex_);
    wake_ = nullptr;
}

UiSink::UiSink(std::shared_ptr<LoopWake> wake)
    : wake_(std::move(wake)), queue_(std::make_shared<Queue>()) {}

void UiSink::post(UiEvent event) const {
    {
        std::lock_guard lock(queue_->mutex);
        queue_->events.push_back(std::move(event));
    }
    // The event is queued before the wake, so a loop woken by it finds the event already there.
    wake_->wake();
}

std::deque<UiEvent> UiSink::take_all() const {
    std::lock_guard lock(queue_->mutex);
    return std::exchange(queue_->events, {});
}

void emit(const UiSink& sink, UiEvent event) { sink.post(std::move(event)); }

UiSink clone_sink(const UiSink& sink) { return sink; }

}  // namespace ostrel::gui::emit
