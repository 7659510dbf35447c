/*
 * Starts this program's own executable through pkexec, waits for it to end and sorts the outcome
 * into an exit code, a refusal or a staged failure.
 */
#include "platform/elevation.hpp"

#include "platform/processes.hpp"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

extern char** environ;

namespace ostrel::platform {

std::expected<std::uint32_t, ElevatedLaunchError> PkexecLauncher::run_elevated(const std::vector<std::string>& args) {
    const auto fail = [](std::uint32_t stage, int code) {
        return std::unexpected(ElevatedLaunchError{ElevatedLaunchFailed{stage, static_cast<std::uint32_t>(code)}});
    };
    // pkexec wants the program's absolute path, and /proc/self/exe would name pkexec itself.
    const auto self = current_executable();
    if (!self) return fail(0, self.error().value());

    std::vector<std::string> owned{pkexec_.string(), self->string()};
    owned.insert(owned.end(), args.begin(), args.end());
    // These pointers lead into the strings of `owned`, which must stay unchanged until the spawn
    // has returned.
    std::vector<char*> argv;
    for (auto& a : owned) argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = 0;
    // posix_spawn returns its error number and need not set errno, so `rc` is what gets reported.
    if (const int rc = ::posix_spawn(&pid, pkexec_.c_str(), nullptr, nullptr, argv.data(), environ); rc != 0)
        return fail(0, rc);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return fail(2, errno);
    if (!WIFEXITED(status)) return fail(3, 0);
    // The elevated program shares its exit codes with pkexec: a 3 comes back as 3, but it must not
    // use 126 or 127 for results of its own.
    switch (const int code = WEXITSTATUS(status)) {
        case 126: return std::unexpected(ElevatedLaunchError{ElevationRefused{}});
        case 127: return fail(0, code);
        default: return static_cast<std::uint32_t>(code);
    }
}

}  // namespace ostrel::platform
