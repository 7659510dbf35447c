/*
 * Deletes leftovers and reports trouble only to the log, since the functions return nothing. The
 * folder sweep hands each entry to the single-file check, which tests the name, then the type,
 * then the age, and only then unlinks.
 */
#include "fsutil/remove.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <system_error>

#include "fsutil/files.hpp"
#include "io/error.hpp"
#include "obs/event.hpp"

namespace ostrel::fsutil::remove {

namespace {
constexpr std::string_view kTarget = "nimbrel_ostrel::fsutil::remove";
}  // namespace

bool is_temporary_name(std::string_view name) {
    // Must equal the length random_name_suffix produces. With the prefix ".tmp" a name has 4 + 6 =
    // 10 characters, so ".tmpAb3xY9" passes and ".tmpAb3xY" does not.
    constexpr std::size_t kSuffix = 6;
    if (name.size() != kTemporaryPrefix.size() + kSuffix || !name.starts_with(kTemporaryPrefix)) return false;
    return std::ranges::all_of(name.substr(kTemporaryPrefix.size()), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    });
}

void remove_if_stale_temporary(const std::filesystem::path& path, std::chrono::seconds min_age) {
    if (!is_temporary_name(path.filename().string())) return;
    struct stat st {};
    // lstat looks at the entry itself, so a link is skipped even when it points to a regular file.
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    // The age must exceed the limit: with 60 seconds, a file aged exactly 60 stays, as does one
    // dated in the future.
    if (std::time(nullptr) - st.st_mtime <= min_age.count()) return;
    remove_leftover_file(path);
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

void remove_dir_if_empty(const std::filesystem::path& path) {
    // Systems differ on whether a non-empty folder gives ENOTEMPTY or EEXIST; ENOTDIR covers a
    // link or file at the path.
    if (::rmdir(path.c_str()) == 0 || errno == ENOENT || errno == ENOTEMPTY || errno == EEXIST || errno == ENOTDIR)
        return;
    LOG_WARN(kTarget, "leftover directory was not removed", {"error", io::last_os_error().message}, {"path", path});
}

void remove_stale_temporaries(const std::filesystem::path& dir, std::chrono::seconds min_age) {
    std::error_code ec;
    std::filesystem::directory_iterator entries(dir, ec);
    if (ec) return;
    for (const auto& entry : entries) remove_if_stale_temporary(entry.path(), min_age);
}

}  // namespace ostrel::fsutil::remove
