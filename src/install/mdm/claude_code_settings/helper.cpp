/*
 * Picks the settings file to write to and carries the reading, serialising and writing that its
 * callers share. settings_target probes whether the managed file can be written and otherwise
 * falls back to the user's file. For an edit, to_json_bytes builds the text from the file's
 * present content and write_verified puts it in place. Failures leave as InstallError values made
 * by the small builders at the end.
 */
#include "install/mdm/claude_code_settings/helper.hpp"

#include <cerrno>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "fsutil/unique_name.hpp"
#include "integration/claude_code_cli.hpp"
#include "json/host_object.hpp"

namespace ostrel::install::mdm::claude_code_settings::helper {

namespace fs = std::filesystem;

namespace {

// Whether a temporary file can be made and removed in the nearest existing folder above
// `path`: the managed file vanished between two looks, and creating it anew must be possible.
bool nearest_folder_writable(const fs::path& path) {
    // Climbs until a folder exists: if /etc/claude-code is missing, the probe is made in /etc.
    for (auto dir = path.parent_path(); !dir.empty(); dir = dir.parent_path()) {
        std::error_code ec;
        if (!fs::is_directory(dir, ec)) {
            // The parent of the root is the root itself, so without this test the loop would not
            // end.
            if (dir == dir.root_path()) return false;
            continue;
        }
        const auto probe = dir / (std::string(fsutil::kTemporaryPrefix) + fsutil::random_name_suffix());
        // O_EXCL makes the open fail if the name is taken, so the probe never touches a file that
        // was already there.
        const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        ::close(fd);
        // A probe that cannot be removed again also counts as not writable.
        return ::unlink(probe.c_str()) == 0;
    }
    return false;
}

bool managed_is_writable(const fs::path& managed) {
    struct stat st {};
    if (::lstat(managed.c_str(), &st) != 0) return errno == ENOENT && nearest_folder_writable(managed);
    if (!S_ISREG(st.st_mode)) return false;
    // Opened without O_TRUNC, so the test leaves the content alone. O_NOFOLLOW refuses a link put
    // in place since the lstat above.
    const int fd = ::open(managed.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

}  // namespace

std::optional<fs::path> settings_target(const platform::Environment& env, const fs::path& managed_dir) {
    const auto managed = managed_dir / "managed-settings.json";
    std::error_code ec;
    // symlink_status does not follow links, so a link is never chosen here, even one leading to a
    // regular file. A failed lookup is not a regular file either and falls through to the user's
    // settings.
    if (fs::is_regular_file(fs::symlink_status(managed, ec)) && managed_is_writable(managed)) return managed;
    return integration::claude_code_cli::settings_path(env);
}

std::optional<fs::path> standalone_settings_path(const platform::Environment& env) {
    auto home = basedirs::config_home(env);
    if (!home) return std::nullopt;
    return *home / std::string(brand::current().short_slug) / "claude-code-settings.json";
}

std::expected<std::string, InstallError> read_text(const fs::path& path) {
    auto text = fsutil::read_to_string_if_exists(path);
    if (!text) return std::unexpected(io_error("read", path, std::move(text.error())));
    return text->value_or(std::string());
}

std::expected<void, InstallError> write_verified(const fs::path& path, std::string_view bytes) {
    auto written = fsutil::write_file_atomic_if_changed(path, bytes);
    if (!written) return std::unexpected(io_error("write and verify", path, std::move(written.error())));
    return {};
}

std::expected<std::string, InstallError> to_json_bytes(const json::Value& object, const fs::path& path) {
    // The file is read again here because the edit needs its present text, not just the parsed
    // object. A missing file reads as "", the same as a blank one.
    const auto original = TRY(read_text(path));
    try {
        // The full pretty text is built on every call and passed along for the case where there is
        // no text to edit. Both calls sit inside the try, so an exception from either becomes a
        // Json error.
        return json::host_file_edit(original, object, json::host_file_text(object));
    } catch (const json::Value::exception& e) {
        return std::unexpected(json_error(path, e.what()));
    }
}

InstallError io_error(std::string action, const fs::path& path, io::Error source) {
    return InstallError{InstallError::Io{std::move(action), path, std::move(source)}};
}

InstallError resolve_error(std::string what) { return InstallError{InstallError::Resolve{std::move(what)}}; }

InstallError json_error(const fs::path& path, std::string message) {
    return InstallError{InstallError::Json{path, json::Error{std::move(message)}}};
}

}  // namespace ostrel::install::mdm::claude_code_settings::helper
