/*
 * Clears the folder of files left by earlier downloads, sparing one path, and turns a folder it
 * cannot open or a file it cannot remove into a warning, so the caller carries on.
 */
#include "update/download.hpp"

#include "io/error.hpp"
#include "obs/event.hpp"

namespace ostrel::update::download {

namespace fs = std::filesystem;

namespace {
constexpr auto target = "nimbrel_ostrel::update::download";
}

void prune_superseded(const fs::path& folder, const fs::path& keep) {
    std::error_code ec;
    fs::directory_iterator entries(folder, ec);
    if (ec) {
        LOG_WARN(target, "update: could not list superseded downloads", {"error", io::os_error(ec.value()).text()},
                 {"path", folder.string()});
        return;
    }
    // Unreadable entries are skipped; a link to a regular file goes, its target stays.
    for (; entries != fs::directory_iterator(); entries.increment(ec)) {
        if (ec) break;
        const auto& entry = *entries;
        std::error_code type_error;
        // Paths compare by spelling and each entry is spelled `folder` / name, so `keep` must be
        // built from the same `folder`: with "updates", a `keep` of "./updates/a" matches nothing
        // and that file is removed.
        if (entry.path() == keep || !entry.is_regular_file(type_error)) continue;
        std::error_code remove_error;
        // A file that is already gone gives false with no error and is not logged.
        if (!fs::remove(entry.path(), remove_error) && remove_error)
            LOG_WARN(target, "update: could not remove superseded download",
                     {"error", io::os_error(remove_error.value()).text()}, {"path", entry.path().string()});
    }
}

}  // namespace ostrel::update::download
