#include "obs/event.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace ostrel::obs {

namespace {

// Read on every event without a reference count: a plain pointer. The owners live in a list
// that is never freed (not even at exit, when other threads may still be logging).
std::atomic<Subscriber*> g_current{nullptr};
std::mutex g_install_mutex;

struct Owners {
    std::shared_ptr<Subscriber> current;
    std::vector<std::shared_ptr<Subscriber>> kept;
};

Owners& owners() {
    static auto* o = new Owners;
    return *o;
}

void publish(std::shared_ptr<Subscriber> s) {
    auto level = s ? s->most_verbose() : Level::Off;
    g_current.store(s.get(), std::memory_order_release);
    detail::g_most_verbose.store(static_cast<std::uint8_t>(level), std::memory_order_relaxed);
    if (s) owners().kept.push_back(s);
    owners().current = std::move(s);
}

}  // namespace

namespace detail {

std::atomic<std::uint8_t> g_most_verbose{static_cast<std::uint8_t>(Level::Off)};

bool enabled_slow(Level level, std::string_view target) {
    auto* s = g_current.load(std::memory_order_acquire);
    return s && s->enabled(level, target);
}

void emit(const Event& event) {
    if (auto* s = g_current.load(std::memory_order_acquire)) s->on_event(event);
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

std::string without_url_passwords(std::string text) {
    constexpr std::string_view redacted = "[redacted]";
    for (auto scheme = text.find("://"); scheme != std::string::npos; scheme = text.find("://", scheme + 3)) {
        const auto start = scheme + 3;
        const auto end = std::min(text.find_first_of("/?#\" \t\r\n", start), text.size());
        const auto at = text.rfind('@', end == 0 ? 0 : end - 1);
        if (at == std::string::npos || at < start) continue;
        const auto colon = text.find(':', start);
        if (colon >= at || colon + 1 == at) continue;
        text.replace(colon + 1, at - colon - 1, redacted);
    }
    return text;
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
    if (owners().current) return false;
    publish(std::move(subscriber));
    return true;
}

std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber) {
    std::lock_guard lock(g_install_mutex);
    auto previous = owners().current;
    publish(std::move(subscriber));
    return previous;
}

}  // namespace ostrel::obs
