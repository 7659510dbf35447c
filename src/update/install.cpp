/*
 * Finds the running executable once per process and tests whether a file can be created beside it.
 * The link is resolved on the first locate_current_exe call, and later callers share that result,
 * success or error. The probe without arguments builds on it, while old_path fixes the name under
 * which a swap keeps the previous binary.
 */
#include "update/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "obs/event.hpp"
#include "platform/processes.hpp"

namespace ostrel::update::install {

namespace fs = std::filesystem;

namespace {

constexpr auto target = "nimbrel_ostrel::update::install";

std::expected<fs::path, UpdateError> resolve_current_exe() {
    auto link = platform::current_executable();
    if (!link) return std::unexpected(UpdateError{UpdateError::LocateExe{io::os_error(link.error().value())}});
    std::error_code ec;
    auto real = fs::canonical(*link, ec);
    return ec ? *link : real;
}

}  // namespace

std::expected<fs::path, UpdateError> locate_current_exe() {
    // A function-local static is initialised once even when first calls race, and an error is kept
    // as well, so there is no retry.
    static const auto resolved = resolve_current_exe();
    return resolved;
}

fs::path old_path(const fs::path& path) {
    auto old = path;
    // Appending keeps an existing extension: "tool.bin" becomes "tool.bin.old", where
    // replace_extension would give "tool.old".
    old += ".old";
    return old;
}

std::expected<fs::path, UpdateError> probe_writable(const fs::path& executable) {
    const auto folder = executable.has_parent_path() ? executable.parent_path() : fs::path(".");
    // A swap creates and renames files in this folder, so what counts is write access to the
    // folder, not to the executable.
    const auto probe = temp_sibling(folder / ".update-probe");
    // O_NOFOLLOW makes the open fail when a link holds the probe name, so O_TRUNC cannot empty the
    // link's target.
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return std::unexpected(UpdateError{
            UpdateError::NotWritable{executable, "reinstall to a per-user location, or re-run as root (sudo or pkexec)"}});
    ::close(fd);
    if (::unlink(probe.c_str()) != 0)
        LOG_DEBUG(target, "update: probe cleanup failed", {"error", io::last_os_error().text()}, {"path", probe.string()});
    return executable;
}

std::expected<fs::path, UpdateError> probe_writable() {
    auto executable = locate_current_exe();
    if (!executable) return std::unexpected(std::move(executable.error()));
    return probe_writable(*executable);
}

}  // namespace ostrel::update::install
