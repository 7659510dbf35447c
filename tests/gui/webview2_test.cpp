#include "gui/webview2.hpp"
#include "support/build_path.hpp"

#include <sys/wait.h>
#include <unistd.h>

#include <regex>

#include <gtest/gtest.h>

namespace ostrel::gui::webview2 {
namespace {

TEST(RuntimeVersion, ComesFromTheLibrarysVersionFunctions) {
    EXPECT_EQ(runtime_version(ostrel::testing::build_path("tests/libfake-webkit.so")), std::optional<std::string>("2.44.3"));
}

TEST(RuntimeVersion, AMissingLibraryOrOneWithoutTheFunctionsIsNone) {
    EXPECT_EQ(runtime_version("libwebkit2gtk-0.0-missing.so.0"), std::nullopt);
    EXPECT_EQ(runtime_version("libc.so.6"), std::nullopt);
}

// The installed runtime, loaded in a child: it starts toolkit threads and thread-local blocks
// that stay for the life of the process that loads it. The child writes what it found ("" for
// none) and leaves without exit handlers.
std::optional<std::string> installed_runtime_in_child() {
    int fds[2];
    if (::pipe(fds) != 0) return "pipe failed";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        const auto version = runtime_version();
        const std::string text = version ? *version : "";
        const bool written = ::write(fds[1], text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::_exit(written ? 0 : 1);
    }
    ::close(fds[1]);
    std::string text;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return "child failed";
    if (text.empty()) return std::nullopt;
    return text;
}

TEST(RuntimeVersion, TheInstalledRuntimeIsNoneOrThreeNumbers) {
    const auto version = installed_runtime_in_child();
    if (version) {
        EXPECT_TRUE(std::regex_match(*version, std::regex(R"(\d+\.\d+\.\d+)"))) << *version;
    }
}

}  // namespace
}  // namespace ostrel::gui::webview2
