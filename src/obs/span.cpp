/*
 * Times operations on the steady clock, so wall-clock changes cannot distort durations, and emits
 * the closing event only if its target is enabled.
 */
#include "obs/span.hpp"

namespace ostrel::obs {

std::uint64_t Span::elapsed_ms() const {
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
    return static_cast<std::uint64_t>(ms.count());
}

void Span::close(std::initializer_list<Field> fields) const {
    if (enabled(level_, target_)) detail::emit(Event{level_, target_, name_, fields, name_});
}

}  // namespace ostrel::obs
