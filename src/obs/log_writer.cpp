/*
 * Formats each event on the calling thread and hands the finished line to standard error, the file
 * queue or both.
 */
#include "obs/log_writer.hpp"

#include <chrono>

#include "obs/fd_write.hpp"

namespace ostrel::obs {

void LogWriter::write(std::string line) const {
    if (to_stderr_) write_stderr(line);
    // Comes last because the move gives the line away, and standard error needs it first.
    if (file_) file_->push(std::move(line));
}

LogSubscriber::LogSubscriber(Filter filter, LineFormat format, std::string app_slug, std::shared_ptr<LazyLineQueue> file)
    : filter_(std::move(filter)), format_(format), app_slug_(std::move(app_slug)), file_(std::move(file)) {}

void LogSubscriber::on_event(const Event& event) {
    LogWriter(file_ ? file_->get() : nullptr, event.level)
        .write(format_line(format_, event, app_slug_, std::chrono::system_clock::now()));
}

}  // namespace ostrel::obs
