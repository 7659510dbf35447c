// Structured log events: a level, a target (the module path under "nimbrel_ostrel"), a fixed
// message and named fields. Every module reports through the macros below; where the events
// go (files, standard error, filters, formats) is decided by the one subscriber the logging
// set-up installs. Until a subscriber is installed, events go nowhere.
//
//     LOG_WARN("nimbrel_ostrel::fsutil", "repaired the access control list of a private file this user owns",
//              {"path", path.string()});
//
// Fields are only evaluated when the event is enabled, so a filtered-out event costs one
// relaxed atomic load and a compare.
#pragma once

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>

namespace ostrel::obs {

enum class Level : std::uint8_t { Trace = 0, Debug = 1, Info = 2, Warn = 3, Error = 4, Off = 5 };

// "TRACE", "DEBUG", "INFO", "WARN", "ERROR".
std::string_view level_name(Level level);

// `text` with the password of every URL in it ("scheme://user:password@host") replaced by
// "[redacted]": a configured gateway URL may carry one, and no log line may show it.
std::string without_url_passwords(std::string text);

// A field's value keeps its JSON kind so that JSON lines write numbers as numbers. Texts lose
// their URL passwords here, whatever the event and level.
struct FieldValue {
    std::variant<std::string, std::int64_t, std::uint64_t, double, bool> value;

    FieldValue(std::string s) : value(without_url_passwords(std::move(s))) {}
    FieldValue(std::string_view s) : value(without_url_passwords(std::string(s))) {}
    FieldValue(const char* s) : value(without_url_passwords(s)) {}
    FieldValue(const std::filesystem::path& p) : value(without_url_passwords(p.string())) {}
    FieldValue(bool b) : value(b) {}
    FieldValue(double d) : value(d) {}
    template <class I>
        requires(std::is_integral_v<I> && !std::is_same_v<I, bool>)
    FieldValue(I i) {
        if constexpr (std::is_signed_v<I>) value = static_cast<std::int64_t>(i);
        else value = static_cast<std::uint64_t>(i);
    }

    // The display form: texts and numbers as they are.
    std::string display() const;
};

struct Field {
    std::string_view name;
    FieldValue value;
};

struct Event {
    Level level;
    std::string_view target;
    std::string_view message;
    std::initializer_list<Field> fields;
    // The name of the span this event closes (see obs/span.hpp); empty for a plain event.
    std::string_view span = {};
};

// Where events go. `enabled` is asked before the fields are built.
class Subscriber {
public:
    virtual ~Subscriber() = default;
    virtual bool enabled(Level level, std::string_view target) const = 0;
    virtual void on_event(const Event& event) = 0;
    // The most verbose level any target may enable; events below it are dropped without a call.
    virtual Level most_verbose() const = 0;
};

// Installs the process-wide subscriber; false when one is installed already.
bool install_subscriber(std::shared_ptr<Subscriber> subscriber);

// Replaces the subscriber (or removes it with nullptr) and returns the previous one.
// For tests that capture events; the program itself installs exactly once. Every subscriber
// ever installed is kept alive until the process ends, so an emitting thread that read the
// old one a moment ago never calls into freed memory.
std::shared_ptr<Subscriber> replace_subscriber(std::shared_ptr<Subscriber> subscriber);

namespace detail {
extern std::atomic<std::uint8_t> g_most_verbose;
bool enabled_slow(Level level, std::string_view target);
void emit(const Event& event);
}  // namespace detail

inline bool enabled(Level level, std::string_view target) {
    return static_cast<std::uint8_t>(level) >= detail::g_most_verbose.load(std::memory_order_relaxed) &&
           detail::enabled_slow(level, target);
}

}  // namespace ostrel::obs

#define OSTREL_EVENT(level, target, message, ...)                                          \
    do {                                                                                   \
        if (::ostrel::obs::enabled(level, target))                                         \
            ::ostrel::obs::detail::emit(::ostrel::obs::Event{level, target, message, {__VA_ARGS__}}); \
    } while (0)

#define LOG_TRACE(target, message, ...) OSTREL_EVENT(::ostrel::obs::Level::Trace, target, message, __VA_ARGS__)
#define LOG_DEBUG(target, message, ...) OSTREL_EVENT(::ostrel::obs::Level::Debug, target, message, __VA_ARGS__)
#define LOG_INFO(target, message, ...) OSTREL_EVENT(::ostrel::obs::Level::Info, target, message, __VA_ARGS__)
#define LOG_WARN(target, message, ...) OSTREL_EVENT(::ostrel::obs::Level::Warn, target, message, __VA_ARGS__)
#define LOG_ERROR(target, message, ...) OSTREL_EVENT(::ostrel::obs::Level::Error, target, message, __VA_ARGS__)
