// The install identity, "ostrel-install.id" in the configuration folder: 11 URL-safe Base64
// characters (8 random bytes) telling two installs on one machine apart. And the whoami
// answer, by which a caller learns which install serves a port.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "io/error.hpp"
#include "platform/environment.hpp"

namespace ostrel::proxy::identity {

namespace fs = std::filesystem;
using Env = platform::Environment;

inline constexpr std::string_view kInstallIdFileName = "ostrel-install.id";

// "ostrel-install.id" in the configuration folder; none without a configuration home.
std::optional<fs::path> install_id_path(const Env& env = {});

// The install id on file. A missing file, a placeholder ("unknown" or blank, WARN) or a file
// this user can neither read nor repair (removed, WARN) gets a freshly minted id. Errors:
// "no config dir", the read and write errors, and those of the unreadable-file recovery.
std::expected<std::string, io::Error> load_or_mint_install_id(const Env& env = {});

// A fresh id, not written anywhere.
std::string mint_install_id();

// The whoami answer of the local proxy.
struct WhoAmI {
    std::uint32_t schema = 1;
    std::string product;
    std::string install_id;
    std::string config_dir;
    std::uint16_t port = 0;
    std::uint32_t pid = 0;
    std::string version;
    std::uint64_t started_at_unix = 0;

    friend bool operator==(const WhoAmI&, const WhoAmI&) = default;
};

// Keys in declaration order.
void to_json(nlohmann::ordered_json& out, const WhoAmI& whoami);

// The answer for this process: the fixed product "nimbrel-ostrel", the configuration
// folder's display text as of now ("<no config dir>" without one), this pid and the brand's
// version.
WhoAmI whoami_payload(std::uint16_t port, std::uint64_t started_at_unix, std::string install_id,
                      const Env& env = {});

// The configuration folder as display text, or "<no config dir>".
std::string config_dir_display(const Env& env = {});

}  // namespace ostrel::proxy::identity
