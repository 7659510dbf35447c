// The test gateway as a program, for trying ostrel by hand (scripts/run starts it).
//   test-gateway [--port N] [--port-file PATH]
// Once listening it writes the port to PATH (atomically, so a reader never sees part of
// it), and it stops cleanly on SIGINT or SIGTERM.
#include <csignal>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/core.h>

#include "support/gateway_auth_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/gateway_provider_key_routes.hpp"
#include "support/test_gateway.hpp"

namespace {

constexpr int exit_usage = 64;

struct Options {
    std::uint16_t port = 0;
    std::string port_file;
};

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 == argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--port") {
            std::size_t used = 0;
            unsigned long port = 0;
            try {
                port = std::stoul(value, &used);
            } catch (const std::exception&) {
                return std::nullopt;
            }
            if (used != value.size() || port > 65535) return std::nullopt;
            options.port = static_cast<std::uint16_t>(port);
        } else if (arg == "--port-file") {
            options.port_file = value;
        } else {
            return std::nullopt;
        }
    }
    return options;
}

// Writes a sibling temporary file and renames it over `path`, so readers see all or nothing.
void write_atomically(const std::string& path, const std::string& text) {
    const std::string temporary = fmt::format("{}.{}.tmp", path, getpid());
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), temporary);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int cause = errno;
    ::close(fd);
    if (written && ::rename(temporary.c_str(), path.c_str()) == 0) return;
    if (written) cause = errno;
    ::unlink(temporary.c_str());
    throw std::system_error(cause, std::generic_category(), path);
}

}  // namespace

int main(int argc, char** argv) {
    const auto options = parse(argc, argv);
    if (!options) {
        fmt::print(stderr, "usage: test-gateway [--port N] [--port-file PATH]\n");
        return exit_usage;
    }
    try {
        // Signals are caught from here on, so whoever reads the port file may stop us at once.
        boost::asio::io_context io;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([](const boost::system::error_code&, int) {});

        ostrel::testing::TestGateway gateway;
        const ostrel::testing::ManifestRoutes content;
        content.install(gateway);
        ostrel::testing::add_identity_routes(gateway);
        const ostrel::testing::AuthRoutes auth(gateway);
        const ostrel::testing::ProviderKeyRoutes provider_keys(gateway);
        gateway.start(options->port);
        if (!options->port_file.empty()) write_atomically(options->port_file, std::to_string(gateway.port()));
        fmt::print(stderr, "test gateway listening on {}\n", gateway.base_url());

        io.run();
        gateway.stop();
        return EXIT_SUCCESS;
    } catch (const std::exception& e) {
        fmt::print(stderr, "test gateway: {}\n", e.what());
        return EXIT_FAILURE;
    }
}
