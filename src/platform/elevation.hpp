// Running this program's own executable with administrator rights and waiting for it: the
// elevated side of a job runs as root through pkexec, which asks for an administrator's
// approval. Tests put a double in its place.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <variant>
#include <vector>

namespace ostrel::platform {

// The user refused the approval prompt.
struct ElevationRefused {};
// The elevated run could not be started or awaited. Stage 0: the launch was refused (code: the
// error number, or the launcher's own failure status); 1: no process; 2: the wait failed (code:
// the error number); 3: no exit code could be read (the process was killed; code 0).
struct ElevatedLaunchFailed {
    std::uint32_t stage;
    std::uint32_t code;
};
using ElevatedLaunchError = std::variant<ElevationRefused, ElevatedLaunchFailed>;

class ElevatedLauncher {
public:
    virtual ~ElevatedLauncher() = default;
    // Runs this executable elevated with `args` after its name and waits without a time limit;
    // the run's exit code.
    virtual std::expected<std::uint32_t, ElevatedLaunchError> run_elevated(const std::vector<std::string>& args) = 0;
};

// pkexec <this executable> <args...>, with an argv and no shell. pkexec's own exit codes: 126
// (the prompt was dismissed) is ElevationRefused, 127 (not authorised, or pkexec failed) is
// stage 0 with code 127.
class PkexecLauncher final : public ElevatedLauncher {
public:
    explicit PkexecLauncher(std::filesystem::path pkexec = "/usr/bin/pkexec") : pkexec_(std::move(pkexec)) {}
    std::expected<std::uint32_t, ElevatedLaunchError> run_elevated(const std::vector<std::string>& args) override;

private:
    std::filesystem::path pkexec_;
};

}  // namespace ostrel::platform
