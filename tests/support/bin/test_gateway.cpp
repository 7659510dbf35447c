// The test gateway as a program, for trying ostrel by hand (scripts/run starts it) and as the
// upstream of the proxy benchmark.
//   test-gateway [--port N] [--port-file PATH] [--threads N] [--pubkey-file PATH] [--plugins N]
// It serves every route set with defaults: sign-in for any token that passes this build's
// PAT rule and at the customer brand's device-link path, the signed demo manifest, a canned
// model reply, heartbeats answered compatible, an idle event stream, one MCP server "docs",
// the bench stream, a document store holding "Welcome.md", and the feedback routes for the device credential
// "ostrdev_1_demo-device-credential".
// It keeps no request records (nothing reads them) and serves on N threads (default: one per
// processor). Once listening it writes the port to PATH (atomically, so a reader never sees
// part of it), and it stops cleanly on SIGINT or SIGTERM. --pubkey-file writes the manifest
// signing key the same way, for a configuration that pins it; --plugins publishes a manifest of
// N one-file plugins valid from the start (the sync benchmark's content) in place of the demo.
#include <algorithm>
#include <chrono>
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
#include <thread>

#include <fcntl.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "brand.hpp"
#include "brand_record.hpp"
#include "buildinfo.hpp"
#include "digest.hpp"
#include "rfc3339.hpp"
#include "support/gateway_auth_routes.hpp"
#include "support/gateway_bench_routes.hpp"
#include "support/gateway_drive_routes.hpp"
#include "support/gateway_feedback_routes.hpp"
#include "support/gateway_identity_routes.hpp"
#include "support/gateway_inference_routes.hpp"
#include "support/gateway_manifest_routes.hpp"
#include "support/gateway_mcp_routes.hpp"
#include "support/gateway_ostrel_routes.hpp"
#include "support/gateway_provider_key_routes.hpp"
#include "support/test_gateway.hpp"
#include "sync/manifest_fixture.hpp"

namespace {

constexpr int exit_usage = 64;

struct Options {
    std::uint16_t port = 0;
    std::string port_file;
    std::string pubkey_file;
    std::optional<unsigned long> plugins;
    unsigned threads = std::max(std::thread::hardware_concurrency(), 1u);
};

// A whole unsigned number no larger than `max`.
std::optional<unsigned long> number(const std::string& text, unsigned long max) {
    std::size_t used = 0;
    unsigned long value = 0;
    try {
        value = std::stoul(text, &used);
    } catch (const std::exception&) {
        return std::nullopt;
    }
    if (used != text.size() || value > max || text.starts_with('-')) return std::nullopt;
    return value;
}

// A token that passes this build's PAT rule; any other that passes is accepted too.
std::string sample_pat() { return std::string(ostrel::buildinfo::pat_prefix()) + "demo.0123456789abcdef0123456789abcdef"; }

void print_usage(std::FILE* to) {
    fmt::print(to,
               "usage: test-gateway [--port N] [--port-file PATH] [--threads N] [--pubkey-file PATH] [--plugins N]\n"
               "sign in with any personal access token of this build's form, e.g. {}\n",
               sample_pat());
}

std::optional<Options> parse(int argc, char** argv) {
    Options options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (i + 1 == argc) return std::nullopt;
        const std::string value = argv[++i];
        if (arg == "--port") {
            const auto port = number(value, 65535);
            if (!port) return std::nullopt;
            options.port = static_cast<std::uint16_t>(*port);
        } else if (arg == "--threads") {
            const auto threads = number(value, 1024);
            if (!threads || *threads == 0) return std::nullopt;
            options.threads = static_cast<unsigned>(*threads);
        } else if (arg == "--port-file") {
            options.port_file = value;
        } else if (arg == "--pubkey-file") {
            options.pubkey_file = value;
        } else if (arg == "--plugins") {
            options.plugins = number(value, 10000);
            if (!options.plugins) return std::nullopt;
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

// The fixture manifest with only `count` one-file plugins ("plugin-1"…) for content, valid from
// now; each plugin's file is published beside it.
void publish_plugins(ostrel::testing::ManifestRoutes& content, unsigned long count) {
    const auto now = ostrel::rfc3339::format(std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now()));
    auto payload = nlohmann::json::parse(ostrel::testing::kManifestPayload);
    for (const auto* key : {"plugins", "skills", "hooks", "agents", "rules", "artifacts", "marketplaces"})
        payload[key] = nlohmann::json::array();
    payload["manifest_version"] = now + "-00000001";
    payload["issued_at"] = now;
    payload["not_before"] = now;
    for (unsigned long i = 1; i <= count; ++i) {
        const std::string id = fmt::format("plugin-{}", i);
        const std::string file = fmt::format("{{\"name\": \"{}\", \"version\": \"1.0.0\"}}\n", id);
        content.put_file(id, ".claude-plugin/plugin.json", file);
        payload["plugins"].push_back(
            {{"id", id},
             {"version", "1.0.0"},
             {"sha256", ostrel::sha256_hex(id)},
             {"files", {{{"path", ".claude-plugin/plugin.json"}, {"sha256", ostrel::sha256_hex(file)}, {"size", file.size()}}}}});
    }
    content.set_manifest(payload.dump(2), "\"plugins-1\"");
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string_view(argv[1]) == "--help") {
        print_usage(stdout);
        return EXIT_SUCCESS;
    }
    const auto options = parse(argc, argv);
    if (!options) {
        print_usage(stderr);
        return exit_usage;
    }
    // The customer brand's paths (the device-link page among them), as the program uses them.
    ostrel::brand::install(ostrel::app::brand_record);
    try {
        // Signals are caught from here on, so whoever reads the port file may stop us at once.
        boost::asio::io_context io;
        boost::asio::signal_set signals(io, SIGINT, SIGTERM);
        signals.async_wait([](const boost::system::error_code&, int) {});

        namespace testing = ostrel::testing;
        testing::TestGateway gateway;
        gateway.set_threads(options->threads);
        gateway.set_recording(false);
        testing::ManifestRoutes content;
        content.install(gateway);
        testing::add_identity_routes(gateway);
        testing::AuthAccount account;
        account.any_well_formed_pat = true;
        account.user = "user-demo";
        const testing::AuthRoutes auth(gateway, account);
        const testing::ProviderKeyRoutes provider_keys(gateway);
        const testing::InferenceRoutes inference(gateway, auth);
        const testing::McpRoutes mcp(gateway, auth);
        const testing::OstrelRoutes background(gateway, auth);
        testing::add_bench_routes(gateway);
        testing::DriveRoutes drive(gateway, auth);
        drive.web_create("Welcome.md", "# Welcome\n", "markdown");
        testing::FeedbackRoutes feedback(gateway);
        feedback.issue_credential("demo-device-credential");
        gateway.start(options->port);
        if (!options->pubkey_file.empty()) write_atomically(options->pubkey_file, content.public_key());
        if (options->plugins)
            publish_plugins(content, *options->plugins);
        else
            content.publish_demo(gateway.base_url());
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
