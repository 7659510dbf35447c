/*
 * Swaps in a subscriber that stores each event it receives as strings, and puts the former one
 * back on destruction. Events may arrive from several threads, so the list is guarded by a mutex
 * and readers get a copy of it.
 */
#include "support/log_capture.hpp"

namespace ostrel::testing {

// When a name occurs twice, the first field wins.
std::optional<std::string> CapturedEvent::field(std::string_view name) const {
    for (const auto& [n, v] : fields)
        if (n == name) return v;
    return std::nullopt;
}

class LogCapture::Sink : public obs::Subscriber {
public:
    explicit Sink(obs::Level level) : level_(level) {}
    bool enabled(obs::Level level, std::string_view) const override { return level >= level_; }
    obs::Level most_verbose() const override { return level_; }
    void on_event(const obs::Event& e) override {
        // The copy is made before the lock is taken, so threads that log wait only for the push.
        CapturedEvent c{e.level, std::string(e.target), std::string(e.message), {}};
        for (const auto& f : e.fields) c.fields.emplace_back(std::string(f.name), f.value.display());
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(c));
    }
    std::vector<CapturedEvent> snapshot() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    obs::Level level_;
    mutable std::mutex mutex_;
    std::vector<CapturedEvent> events_;
};

LogCapture::LogCapture(obs::Level most_verbose)
    : sink_(std::make_shared<Sink>(most_verbose)), previous_(obs::replace_subscriber(sink_)) {}

LogCapture::~LogCapture() { obs::replace_subscriber(std::move(previous_)); }

std::vector<CapturedEvent> LogCapture::events() const { return sink_->snapshot(); }

std::vector<CapturedEvent> LogCapture::with_message(std::string_view message) const {
    std::vector<CapturedEvent> out;
    // events() returns a copy, so moving out of it leaves the captured list whole.
    for (auto& e : events())
        if (e.message == message) out.push_back(std::move(e));
    return out;
}

}  // namespace ostrel::testing
