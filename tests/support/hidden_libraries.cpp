#include "support/hidden_libraries.hpp"

#include <dlfcn.h>
#include <link.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>

#include <gtest/gtest.h>

#include "support/child_process.hpp"
#include "support/temp_dir.hpp"

namespace ostrel::testing {

namespace {

namespace fs = std::filesystem;

// The file the dynamic loader picks for `soname`. It stays loaded: once a library with
// thread-local storage among its dependencies is unloaded, the leak checker's scan at exit can
// read the freed slot and abort the test program.
fs::path library_file(const std::string& soname) {
    void* handle = ::dlopen(soname.c_str(), RTLD_LAZY | RTLD_LOCAL | RTLD_NODELETE);
    if (!handle) throw std::runtime_error("cannot load " + soname + ": " + ::dlerror());
    link_map* map = nullptr;
    ::dlinfo(handle, RTLD_DI_LINKMAP, &map);
    fs::path file = fs::canonical(map->l_name);
    ::dlclose(handle);
    return file;
}

// Runs `line` with standard input from /dev/null; waits at most `timeout`.
Finished run_to_end(const std::vector<std::string>& line, std::chrono::seconds timeout) {
    const TempDir dir;
    const auto out = dir / "stdout", err = dir / "stderr";
    ChildProcess child(line, err.string(), out.string());
    const auto status = child.wait(timeout);
    Finished finished;
    if (status && WIFEXITED(*status)) finished.exit_code = WEXITSTATUS(*status);
    finished.out = read_file(out);
    finished.err = read_file(err);
    return finished;
}

// The command line that runs the current test alone in this test program.
std::vector<std::string> current_test_alone() {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    return {fs::read_symlink("/proc/self/exe").string(),
            std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name()};
}

void expect_passed_alone(const Finished& finished) {
    EXPECT_EQ(finished.exit_code, 0) << finished.out << finished.err;
    // The child's own run must have run the test rather than filtered it away.
    EXPECT_NE(finished.out.find("[  PASSED  ] 1 test"), std::string::npos) << finished.out << finished.err;
}

}  // namespace

bool can_hide_libraries() { return ::geteuid() == 0 && ::access("/usr/bin/unshare", X_OK) == 0; }

Finished run_with_libraries_hidden(const std::vector<std::string>& sonames, const std::vector<std::string>& env,
                                   const std::vector<std::string>& argv, std::chrono::seconds timeout) {
    // sh -c 'mount each of $1..$n; shift n; exec "$@"' sh FILES... -- env VARS... PROGRAM ARGS...
    std::string script = "while [ \"$1\" != -- ]; do mount --bind /dev/null \"$1\" || exit 125; shift; done; shift; "
                         "exec \"$@\"";
    std::vector<std::string> line{"/usr/bin/unshare", "--mount", "/bin/sh", "-c", script, "sh"};
    for (const auto& soname : sonames) line.push_back(library_file(soname).string());
    line.push_back("--");
    line.push_back("/usr/bin/env");
    line.insert(line.end(), env.begin(), env.end());
    line.insert(line.end(), argv.begin(), argv.end());
    return run_to_end(line, timeout);
}

void expect_passes_with_libraries_hidden(const std::vector<std::string>& sonames, const std::string& variable) {
    if (!can_hide_libraries()) GTEST_SKIP() << "hiding a library needs a mount namespace (root)";
    expect_passed_alone(run_with_libraries_hidden(sonames, {variable + "=1"}, current_test_alone()));
}

void expect_passes_in_a_fresh_process(const std::string& variable) {
    auto line = current_test_alone();
    line.insert(line.begin(), {"/usr/bin/env", variable + "=1"});
    expect_passed_alone(run_to_end(line, std::chrono::seconds(60)));
}

}  // namespace ostrel::testing
