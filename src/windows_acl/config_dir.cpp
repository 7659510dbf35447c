/*
 * Has an elevated job make the configuration file's folder private to a given user. The longer
 * overload checks the path, prepares the staging folder, runs a job with a single entry and
 * accepts the outcome only if the receipt confirms it. The shorter one supplies the current user,
 * the real paths and the pkexec launcher.
 */
#include "windows_acl/config_dir.hpp"

#include "basedirs.hpp"
#include "fsutil/files.hpp"
#include "install/elevated_job.hpp"
#include "json/try.hpp"
#include "sysproc.hpp"

namespace ostrel::windows_acl {

std::expected<void, io::Error> repair_config_dir_elevated(const std::optional<std::filesystem::path>& config_file,
                                                          std::string_view user_sid,
                                                          const std::filesystem::path& staging_dir,
                                                          platform::ElevatedLauncher& launcher) {
    if (!config_file) return std::unexpected(io::other("config path unresolvable on this platform"));
    const auto folder = config_file->parent_path();
    // A bare file name has an empty parent. The root path is its own parent, so only the second
    // test catches it.
    if (folder.empty() || !config_file->has_relative_path())
        return std::unexpected(io::other("config path has no parent directory"));
    // Comes before the launcher is used, so a failure here ends the call without an elevated run.
    TRY(fsutil::create_private_dir_all(staging_dir));

    namespace job = install::elevated_job;
    const job::ElevatedJob request{.private_dirs = {job::PrivateDirJob{folder.string(), std::string(user_sid)}}};
    auto steps = job::run(staging_dir, request, user_sid, launcher);
    if (!steps) {
        // A dismissed approval is a refusal of access, which callers tell apart from a failure.
        const auto declined = std::holds_alternative<job::ElevationDeclined>(steps.error().value);
        return std::unexpected(io::error(declined ? io::ErrorKind::PermissionDenied : io::ErrorKind::Other,
                                         steps.error().text()));
    }
    // Returned steps alone are not taken as success: the receipt must hold an "own" entry for this
    // folder, looked up by the same string that went into the request.
    if (auto landed = job::require_receipt_entry(*steps, "own", folder.string()); !landed)
        return std::unexpected(io::other(landed.error().text()));
    return {};
}

std::expected<void, io::Error> repair_config_dir_elevated() {
    const auto staging = basedirs::staging_dir();
    if (!staging) return std::unexpected(io::other("staging folder unresolvable on this platform"));
    platform::PkexecLauncher launcher;
    // An unresolved configuration path is passed on as it is; the other overload turns it into an
    // error.
    return repair_config_dir_elevated(basedirs::config_file_path(), sysproc::current_user_sid(), *staging, launcher);
}

}  // namespace ostrel::windows_acl
