/*
 * Runs a child process and turns the way it ended into success or a CommandError, and puts a
 * symlink in place through a temporary one and a rename. The two functions share no state.
 * Failures come back through std::expected, not as a log line or exit.
 */
#include "install/apply/system_tool.hpp"

#include <unistd.h>

#include <system_error>
#include <type_traits>
#include <variant>

#include "fsutil/files.hpp"
#include "fsutil/unique_name.hpp"
#include "platform/child_process.hpp"

namespace ostrel::install::apply {

namespace fs = std::filesystem;

std::expected<void, CommandError> run_tool(const fs::path& program, const std::vector<std::string>& args,
                                           const std::string& what) {
    auto ending = platform::child_process::run({.program = program, .arguments = args, .working_dir = {}});
    if (!ending) return std::unexpected(CommandError{CommandError::Spawn{what, ending.error()}});
    return std::visit(
        [&](const auto& end) -> std::expected<void, CommandError> {
            using T = std::decay_t<decltype(end)>;
            if constexpr (std::is_same_v<T, platform::child_process::Exited>) {
                // An empty code never equals 0, so a child killed by a signal falls through to the
                // error: signal 15 is reported as 143.
                if (end.code == 0) return {};
                // A signal shows as the shell does: 128 + its number.
                const int code = end.code ? *end.code : 128 + end.signal;
                return std::unexpected(CommandError{CommandError::Exited{what, code, end.stderr_text}});
            } else if constexpr (std::is_same_v<T, platform::child_process::DeadlinePassed>) {
                return std::unexpected(CommandError{CommandError::Spawn{
                    what, io::other("did not finish in time" + platform::child_process::stop_text(end.stop))}});
            } else {
                return std::unexpected(CommandError{CommandError::Spawn{what, end.error}});
            }
        },
        *ending);
}

std::expected<void, io::Error> replace_symlink(const fs::path& target, const fs::path& link) {
    std::error_code ec;
    fs::create_directories(link.parent_path(), ec);
    if (ec) return std::unexpected(io::os_error(ec.value()));
    // The temporary link sits in the same folder because rename cannot cross file systems.
    // symlink() fails on a name already taken, so it overwrites nothing.
    auto made = fsutil::create_with_unique_name(
        link.parent_path(), fsutil::kTemporaryPrefix, [&](const fs::path& temporary) -> std::expected<void, io::Error> {
            if (::symlink(target.c_str(), temporary.c_str()) != 0) return std::unexpected(io::last_os_error());
            return {};
        });
    if (!made) return std::unexpected(made.error());
    // rename replaces an existing link itself, not what it points to, and in one step, so `link`
    // is never missing in between.
    if (::rename(made->c_str(), link.c_str()) != 0) {
        // Read errno before unlink, which may overwrite it.
        const auto cause = io::last_os_error();
        ::unlink(made->c_str());
        return std::unexpected(cause);
    }
    return {};
}

}  // namespace ostrel::install::apply
