// One `ostrel proxy` process of a temporary tree, its output in files of its own, for tests that
// need a real proxy serving on the port range.
#pragma once

#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/build_path.hpp"
#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

struct ProxyProcess {
    // Starts `proxy` with exactly `environment`, through `launcher` when given (a program that
    // runs the rest of its arguments, such as prlimit); its output goes to "{name}.out" and
    // "{name}.err" under `dir`.
    ProxyProcess(const TempDir& dir, const std::vector<std::string>& environment, const std::string& name,
                 std::vector<std::string> launcher = {})
        : out(dir / (name + ".out")),
          err(dir / (name + ".err")),
          child(with_launcher(std::move(launcher)), err.string(), out.string(), {}, environment) {}

    std::string stdout_text() const { return read_file(out); }
    std::string stderr_text() const { return read_file(err); }

    // True once the banner's last line is out; false when the process ended or 60 s passed.
    bool wait_for_banner() {
        using namespace std::chrono_literals;
        for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;) {
            if (stdout_text().find("Press Ctrl-C to stop.\n") != std::string::npos) return true;
            if (exit_code()) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // The exit status once the process has ended (-1: killed), waiting at most `limit`.
    std::optional<int> exit_code(std::chrono::milliseconds limit = std::chrono::milliseconds(0)) {
        if (!status) status = child.wait(limit);
        if (!status) return std::nullopt;
        return WIFEXITED(*status) ? WEXITSTATUS(*status) : -1;
    }

    static std::vector<std::string> with_launcher(std::vector<std::string> argv) {
        argv.push_back(ostrel::testing::executable());
        argv.push_back("proxy");
        return argv;
    }

    std::filesystem::path out;
    std::filesystem::path err;
    ChildProcess child;
    std::optional<int> status;
};

}  // namespace ostrel::testing
