#include "install/elevated_job/child.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <system_error>

#include <fmt/format.h>

#include "fsutil/files.hpp"
#include "obs/event.hpp"
#include "platform/owner_only.hpp"
#include "sysproc.hpp"
#include "windows_acl/repair.hpp"

namespace ostrel::install::elevated_job::child {

namespace {

namespace repair = windows_acl::repair;

constexpr std::string_view kTarget = "nimbrel_ostrel::install::elevated_job::child";

// Root reads the job from a folder the requester can change: only a regular file of the
// requester's own, never through a final link, so that no other file's bytes can reach the
// error texts and the log.
std::expected<StagedJob, io::Error> read_job(const std::filesystem::path& path, const Requester& requester) {
    const auto owner = TRY(repair::private_sddl(requester.sid, false)).owner;
    platform::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (fd.get() < 0) return std::unexpected(io::last_os_error());
    const auto st = TRY(platform::stat_fd(fd.get()));
    if (!S_ISREG(st.st_mode) || st.st_uid != owner)
        return std::unexpected(io::error(io::ErrorKind::PermissionDenied,
                                         fmt::format("{} is not a job file of the invoking account", path.string())));
    auto staged = json::read_text<StagedJob>(TRY(fsutil::read_from(fd.get())));
    if (!staged) return std::unexpected(io::error(io::ErrorKind::InvalidData, staged.error().text()));
    if (staged->version != kProtocol) return std::unexpected(io::other("unsupported elevated job protocol"));
    if (staged->requester_sid != requester.sid)
        return std::unexpected(io::error(io::ErrorKind::PermissionDenied,
                                         fmt::format("elevated job requester {} is not the invoking account {}",
                                                     staged->requester_sid, requester.sid)));
    return std::move(*staged);
}

// The result is written by root into a folder the requester can change; it must be the
// requester's own folder, reached without a link.
std::expected<void, io::Error> write_result(const std::filesystem::path& path, const ElevatedResult& result,
                                            const Requester& requester) {
    const auto owner = TRY(repair::private_sddl(requester.sid, true));
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    auto folder = platform::open_dir_without_links(absolute.parent_path());
    if (!folder) return std::unexpected(folder.error());
    if (TRY(platform::stat_fd(folder->get())).st_uid != owner.owner)
        return std::unexpected(
            io::error(io::ErrorKind::PermissionDenied,
                      fmt::format("{} is not a folder of the invoking account", path.parent_path().string())));
    json::Value v = result;
    return fsutil::write_private_file_for(path, compact(v), requester.sid);
}

}  // namespace

std::expected<CompletedStep, io::Error> own_private_dir(const PrivateDirJob& dir, const Requester& requester) {
    auto fail = [&](const io::Error& cause) {
        return std::unexpected(cause.with_message(fmt::format("reassign owner {}: {}", dir.path, cause.message)));
    };
    if (!sysproc::is_elevated())
        return fail(
            io::error(io::ErrorKind::PermissionDenied, "SeRestorePrivilege is not held; the repair must run elevated"));
    if (dir.owner_sid != requester.sid)
        return fail(io::error(io::ErrorKind::PermissionDenied,
                              fmt::format("{} is not the invoking account {}", dir.owner_sid, requester.sid)));
    if (std::filesystem::path(dir.path).lexically_normal() != requester.config_dir.lexically_normal())
        return fail(io::error(io::ErrorKind::PermissionDenied,
                              fmt::format("{} is not the configuration folder of the invoking account", dir.path)));
    auto descriptor = repair::private_sddl(dir.owner_sid, true);
    if (!descriptor) return fail(descriptor.error());
    if (auto done = repair::reassign_tree(repair::Owner{dir.owner_sid, descriptor->owner}, requester.config_dir); !done)
        return fail(done.error());
    return CompletedStep{"own", dir.path, {}};
}

int run(std::span<const std::string> args, const Requester& requester) {
    if (args.size() < 2) {
        std::fputs("usage: __install-claude-policy <job-path> <result-path>\n", stderr);
        return 2;
    }
    const std::filesystem::path job_path(args[0]);
    const std::filesystem::path result_path(args[1]);
    auto failed = [&](const std::string& error) {
        LOG_ERROR(kTarget, "elevated installation failed", {"error", error}, {"job_path", job_path});
        return 1;
    };

    auto staged = read_job(job_path, requester);
    if (!staged) return failed(staged.error().message);
    if (auto started = write_result(result_path, ElevatedResult{kProtocol, staged->id, state::Started{}}, requester);
        !started)
        return failed(started.error().message);

    std::vector<CompletedStep> steps;
    std::optional<std::string> step_error;
    for (const auto& dir : staged->job.private_dirs) {
        auto step = own_private_dir(dir, requester);
        if (!step) {
            step_error = step.error().message;
            break;
        }
        steps.push_back(std::move(*step));
    }

    ElevatedState outcome =
        step_error ? ElevatedState{state::Failed{steps, *step_error}} : ElevatedState{state::Completed{steps}};
    if (auto written = write_result(result_path, ElevatedResult{kProtocol, staged->id, std::move(outcome)}, requester);
        !written)
        return failed(written.error().message);
    if (step_error) return failed(*step_error);
    return 0;
}

}  // namespace ostrel::install::elevated_job::child
