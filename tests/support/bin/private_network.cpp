// The launcher ctest starts every test program through. A test whose environment holds
// OSTREL_TEST_PRIVATE_NETWORK=1 runs in a network namespace of its own with only its loopback up,
// so the fixed ports it needs (the proxy's 127.0.0.1:48217–48226, the sign-in callback's
// 8767–8770) are its alone: another ostrel serving on the machine, or another test, cannot take
// them. Every other run is started unchanged.
//
//   private-network PROGRAM [ARG...]   runs PROGRAM as above
//   private-network --probe            exits 0 when a namespace can be made here, else says why
//                                      on standard error and exits 1
//
// As root it makes the network namespace alone; otherwise inside a user namespace that maps the
// caller's own uid and gid (never root). Where neither can be made the test runs on the
// machine's loopback and a line on standard error says why it may fail.
#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

namespace {

constexpr const char* kSwitch = "OSTREL_TEST_PRIVATE_NETWORK";

bool write_proc(const char* path, const std::string& text) {
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0) return false;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return written;
}

// Enters a new network namespace; the error text when none can be made.
std::string enter_namespace() {
    if (::unshare(CLONE_NEWNET) == 0) return {};
    const int as_is = errno;
    if (::geteuid() == 0) return std::string("unshare(CLONE_NEWNET): ") + std::strerror(as_is);
    const auto uid = ::geteuid();
    const auto gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNET) != 0)
        return std::string("unshare(CLONE_NEWNET): ") + std::strerror(as_is) +
               "; unshare(CLONE_NEWUSER | CLONE_NEWNET): " + std::strerror(errno);
    if (!write_proc("/proc/self/setgroups", "deny") ||
        !write_proc("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !write_proc("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1"))
        return std::string("mapping the user namespace: ") + std::strerror(errno);
    return {};
}

// Brings the namespace's loopback up; the error text when it cannot.
std::string loopback_up() {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return std::string("socket: ") + std::strerror(errno);
    ifreq request{};
    std::strncpy(request.ifr_name, "lo", IFNAMSIZ - 1);
    std::string error;
    if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
        error = std::string("reading the loopback's flags: ") + std::strerror(errno);
    } else {
        request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
        if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) error = std::string("bringing loopback up: ") + std::strerror(errno);
    }
    ::close(fd);
    return error;
}

std::string private_network() {
    if (auto error = enter_namespace(); !error.empty()) return error;
    return loopback_up();
}

void say_why(const std::string& error) {
    const std::string line = "private-network: no private network namespace (" + error +
                             "); this test shares the machine's loopback and fails while another program holds "
                             "the fixed ports it needs (127.0.0.1:48217-48226 or 8767-8770)\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--probe") {
        const auto error = private_network();
        if (error.empty()) return EXIT_SUCCESS;
        say_why(error);
        return EXIT_FAILURE;
    }
    if (argc < 2) {
        constexpr std::string_view usage = "usage: private-network PROGRAM [ARG...] | --probe\n";
        (void)!::write(STDERR_FILENO, usage.data(), usage.size());
        return 64;
    }
    if (const char* wanted = std::getenv(kSwitch); wanted && std::string_view(wanted) == "1") {
        if (const auto error = private_network(); !error.empty()) say_why(error);
    }
    ::execv(argv[1], argv + 1);
    const std::string line = std::string("private-network: cannot run ") + argv[1] + ": " + std::strerror(errno) + "\n";
    (void)!::write(STDERR_FILENO, line.data(), line.size());
    return 127;
}
