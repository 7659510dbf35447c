// The subscriber that formats events and routes the lines.
//
// Writer rule: WARN and ERROR lines go to standard error; with a log file every line also
// goes to the file queue, without one (none configured, or it could not be opened) every
// line goes to standard error. The file is opened by the first event that passes the filter. Formatting and the
// standard-error write happen on the emitting thread; the file write on the queue's thread.
#pragma once

#include <memory>
#include <string>

#include "obs/event.hpp"
#include "obs/filter.hpp"
#include "obs/format.hpp"
#include "obs/log_file.hpp"

namespace ostrel::obs {

// The writer for one event: made from the file queue (none without a log file) and the
// event's level.
class LogWriter {
public:
    LogWriter(LineQueue* file, Level level) : file_(file), to_stderr_(!file || level >= Level::Warn) {}
    void write(std::string line) const;

private:
    LineQueue* file_;
    bool to_stderr_;
};

class LogSubscriber final : public Subscriber {
public:
    LogSubscriber(Filter filter, LineFormat format, std::string app_slug, std::shared_ptr<LazyLineQueue> file);

    bool enabled(Level level, std::string_view target) const override { return filter_.enabled(level, target); }
    Level most_verbose() const override { return filter_.most_verbose(); }
    void on_event(const Event& event) override;

private:
    Filter filter_;
    LineFormat format_;
    std::string app_slug_;
    std::shared_ptr<LazyLineQueue> file_;
};

}  // namespace ostrel::obs
