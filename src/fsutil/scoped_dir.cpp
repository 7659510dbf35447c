/*
 * Makes a uniquely named folder and deletes its tree when the owner is destroyed.
 */
#include "fsutil/scoped_dir.hpp"

#include <sys/stat.h>

#include <system_error>

#include "fsutil/unique_name.hpp"

namespace ostrel::fsutil {

ScopedDir::~ScopedDir() {
    // A moved-from owner holds an empty path, so only the final owner deletes.
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

std::expected<ScopedDir, io::Error> make_scoped_dir(const std::filesystem::path& dir, std::string_view prefix) {
    auto made = create_with_unique_name(dir, prefix, [](const std::filesystem::path& p) -> std::expected<void, io::Error> {
        // mkdir never adopts an existing entry; an AlreadyExists error makes
        // create_with_unique_name draw again.
        if (::mkdir(p.c_str(), 0700) != 0) return std::unexpected(io::last_os_error());
        return {};
    });
    if (!made) return std::unexpected(std::move(made.error()));
    return ScopedDir(std::move(*made));
}

}  // namespace ostrel::fsutil
