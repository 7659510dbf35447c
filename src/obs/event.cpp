#include "obs/event.hpp"

#include <mutex>

#include <fmt/format.h>

namespace ostrel::obs {

namespace {

// Swapped rarely (install, tests), read on every enabled event.
std::atomic<std::shared_ptr<Subscriber>> g_subscriber;
std::mutex g_install_mutex;

void publish_level(const std::shared_ptr<Subscriber>& s) {
    auto level = s ? s->most_verbose() : Level::Off;
    detail::g_most_verbose.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(Level::Off)};

bool enabled_slow(Level level, std::string_view target) {
    auto s = g_subscriber.load(std::memory_order_acquire);
    return s && s->enabled(level, target);
}

void emit(const Event& event) {
    if (auto s = g_subscriber.load(std::memory_order_acquire)) s->on_event(event);
}

}  // namespace detail

std::string_view level_name(Level level) {
    switch (level) {
        case Level::Trace: return "TRACE";
        case Level::Debug: return "DEBUG";
        case Level::Info: return "INFO";
        case Level::Warn: return "WARN";
        case Level::Error: return "ERROR";
        case Level::Off: break;
    }
    return "OFF";
}

std::string FieldValue::display() const {
    return std::visit(
        [](const auto& v) -> std::string {
            if constexpr (std::is_same_v<std::decay_t<decltype(v)>, std::string>) return v;
            else return fmt::format("{}", v);
        },
        value);
}

bool install_subscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_install_mutex);
    if (g_subscriber.load()) return false;
    publish_level(subscriber);
    g_subscriber.store(std::move(subscriber));
    return true;
}

std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_install_mutex);
    publish_level(subscriber);
    return g_subscriber.exchange(std::move(subscriber));
}

}  // namespace ostrel::obs
