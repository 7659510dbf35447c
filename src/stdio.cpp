#include "stdio.hpp"

#include <unistd.h>

#include <string>

#include "obs/event.hpp"
#include "obs/fd_write.hpp"

namespace ostrel::stdio {

namespace {

bool write_line(int fd, std::string_view text) {
    std::string line;
    line.reserve(text.size() + 1);
    line.append(text).push_back('\n');
    return obs::write_all(fd, line);
}

}  // namespace

void out(std::string_view text) { (void)obs::write_all(STDOUT_FILENO, text); }
void out_line(std::string_view text) { (void)write_line(STDOUT_FILENO, text); }
bool try_out_line(std::string_view text) { return write_line(STDOUT_FILENO, text); }
void err(std::string_view text) { (void)obs::write_all(STDERR_FILENO, text); }
void err_line(std::string_view text) { (void)write_line(STDERR_FILENO, text); }

void warn_to_log(std::string_view text) { LOG_WARN("nimbrel_ostrel", text); }

}  // namespace ostrel::stdio
