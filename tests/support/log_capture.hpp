// Captures log events for the lifetime of the object, replacing (and then restoring) the
// process's subscriber. Tests that assert on log lines use it; run such tests serially
// within one test program, as the subscriber is process-wide.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "obs/event.hpp"

namespace ostrel::testing {

struct CapturedEvent {
    obs::Level level;
    std::string target;
    std::string message;
    std::vector<std::pair<std::string, std::string>> fields;  // name, display form

    std::optional<std::string> field(std::string_view name) const;
};

class LogCapture {
public:
    explicit LogCapture(obs::Level most_verbose = obs::Level::Trace);
    ~LogCapture();
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<CapturedEvent> events() const;
    // Events whose message equals `message`.
    std::vector<CapturedEvent> with_message(std::string_view message) const;

private:
    class Sink;
    std::shared_ptr<Sink> sink_;
    std::shared_ptr<obs::Subscriber> previous_;
};

}  // namespace ostrel::testing
