// The doctor's checks of the local proxy and the host profiles: whether the proxy on its port
// is this install's, whether the host apps' profiles name that port and carry the live
// loopback secret, whether Claude Code's settings route through the proxy with this program as
// its credential helper, and whether the installed OpenCode loads what the program wrote.
// None changes anything.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/doctor/check.hpp"
#include "integration/host_app.hpp"
#include "integration/opencode/roundtrip.hpp"
#include "integration/opencode/version.hpp"
#include <functional>
#include "models/host.hpp"
#include "platform/environment.hpp"
#include "proxy/peer.hpp"

namespace ostrel::cli::doctor {

using Lines = std::vector<DoctorCheck>;

// The port the proxy tries first; host profiles are written for it.
inline constexpr std::uint16_t kFirstChoicePort = 48217;

// "inference proxy" from the whoami probe of the proxy's port and, for this install's own
// proxy, the latency of its health probe. Another install served by another account of the
// machine (`other_account`) is that account's business: a Warn, not this install's failure.
DoctorCheck inference_proxy_line(std::string_view url, std::uint16_t port, const ostrel::proxy::peer::PeerProbe& probe,
                                 std::optional<std::uint64_t> latency_ms, bool other_account = false);
// Probes 127.0.0.1:`port` expecting `install_id`, then the health of the proxy's base URL; the
// listening socket's owner tells another account's install from another of this account's.
DoctorCheck check_inference_proxy(std::uint16_t port, std::string_view install_id);

// The port of `url` when it parses and names a loopback host; none otherwise.
std::optional<std::uint16_t> loopback_port(std::string_view url);

// "client config port": one line per snapshot whose "inferenceGatewayBaseUrl" names a loopback
// host, in the snapshots' order.
Lines check_client_config_ports(const std::vector<integration::HostAppSnapshot>& snapshots,
                                std::uint16_t proxy_port);

// "host profile secret": none, or the line the worst finding among the snapshots gives.
std::optional<DoctorCheck> check_host_profile_secret(const std::vector<integration::HostAppSnapshot>& snapshots,
                                                     std::uint16_t proxy_port);

// "{path}: {message}", the detail of a failing settings-file line.
std::string settings_file_failure(const std::filesystem::path& path, std::string_view message);

// "claude code settings" for one existing settings file.
DoctorCheck check_claude_code_settings_file(const std::filesystem::path& path, std::string_view base_url);

// The Claude Code lines: one "claude code settings" per settings file found (or the one
// "not enrolled" warning), "claude code routing", and "claude code config dir" and "claude
// code credentials" when the environment calls for them. `managed_dir` is where Claude Code's
// managed settings live.
Lines check_claude_code(std::string_view base_url, const platform::Environment& env,
                        const std::filesystem::path& managed_dir);

// Whether the hosts hold OpenCode or its command line.
bool has_opencode_host(const std::vector<models::HostKind>& hosts);

// What the OpenCode lines are made of; the run gathers it, tests hand it in.
struct OpenCodeFacts {
    // The last sync's enabled hosts, or the error's text.
    std::expected<std::optional<std::vector<models::HostKind>>, std::string> enabled;
    std::optional<std::filesystem::path> managed_provider;
};
// Runs `opencode --version`, and `opencode debug config` only after a supported version.
Lines check_opencode(const OpenCodeFacts& facts, const platform::Environment& env);
// The same over outcomes already known; `roundtrip` is asked only when the version calls for it.
Lines opencode_lines(const OpenCodeFacts& facts, const integration::opencode::version::VersionOutcome& version,
                     const std::function<integration::opencode::roundtrip::RoundTripOutcome()>& roundtrip);

}  // namespace ostrel::cli::doctor
