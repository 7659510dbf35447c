#include "fsutil/remove.hpp"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "io/error.hpp"
#include "obs/event.hpp"

namespace ostrel::fsutil::remove {

namespace {
constexpr std::string_view kTarget = "nimbrel_ostrel::fsutil::remove";
}

void remove_leftover_file(const std::filesystem::path& path) {
    if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
    LOG_WARN(kTarget, "leftover file was not removed", {"error", io::last_os_error().message}, {"path", path});
}

void remove_leftover_dir(const std::filesystem::path& path) {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
    if (!ec || ec == std::errc::no_such_file_or_directory) return;
    LOG_WARN(kTarget, "leftover directory was not removed", {"error", io::os_error(ec.value()).message},
             {"path", path});
}

}  // namespace ostrel::fsutil::remove
