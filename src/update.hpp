// The latest published release and whether it is newer than the running build.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "brand.hpp"
#include "gateway/client.hpp"
#include "gateway/errors.hpp"
#include "io/error.hpp"
#include "json/strict.hpp"
#include "platform/environment.hpp"

#include <boost/asio/awaitable.hpp>

namespace ostrel::update {

// The platform name releases are published under for this build.
inline constexpr std::string_view kPlatform = "linux";

// The gateway's latest-release answer. Unknown keys ignored; also read in array form.
struct ReleaseManifest {
    std::string version;  // a semantic version
    std::string sha256;   // of the release's executable
    std::uint64_t size = 0;
    std::optional<std::string> notes_url;
    friend bool operator==(const ReleaseManifest&, const ReleaseManifest&) = default;
};

std::expected<ReleaseManifest, json::Error> json_read(const json::Value& v, json::Tag<ReleaseManifest>);

struct ReleaseCheck {
    // The advertised release is not newer; the running version.
    struct Current {
        std::string version;
        friend bool operator==(const Current&, const Current&) = default;
    };
    // The advertised release is newer.
    struct Available {
        ReleaseManifest release;
        friend bool operator==(const Available&, const Available&) = default;
    };
    std::variant<Current, Available> value;
    friend bool operator==(const ReleaseCheck&, const ReleaseCheck&) = default;
};

// Every failure of the update road, from the release check to the relaunch.
struct UpdateError {
    // "update check failed: {source}"
    struct Check {
        gateway::GatewayError source;
    };
    // "gateway advertised an unparseable version {version}: {source}"
    struct BadRemoteVersion {
        std::string version;
        std::string source;
    };
    // "this build carries an unparseable version {version}: {source}"
    struct BadLocalVersion {
        std::string version;
        std::string source;
    };
    // "download failed: {source}"
    struct Download {
        std::string source;
    };
    // "gateway rejected the download: status={status} {reason}: {rejection}"
    struct DownloadStatus {
        std::uint16_t status;
        gateway::errors::GatewayRejection rejection;
    };
    // "checksum mismatch: expected {expected}, got {actual}"
    struct ChecksumMismatch {
        std::string expected;
        std::string actual;
    };
    // "could not resolve the update download directory"
    struct NoUpdateDir {};
    // "{path} is not writable; {hint}"
    struct NotWritable {
        std::filesystem::path path;
        std::string hint;
    };
    // "could not locate the running executable: {source}"
    struct LocateExe {
        io::Error source;
    };
    // "io error at {path}: {source}"
    struct Io {
        std::filesystem::path path;
        io::Error source;
    };
    // "relaunch failed: {source}"
    struct Relaunch {
        io::Error source;
    };
    // "the published version changed from {expected} to {actual} mid-install; try again"
    struct VersionChanged {
        std::string expected;
        std::string actual;
    };

    std::variant<Check, BadRemoteVersion, BadLocalVersion, Download, DownloadStatus, ChecksumMismatch, NoUpdateDir,
                 NotWritable, LocateExe, Io, Relaunch, VersionChanged>
        value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// The reply to an installed update: {"version", "path"} in this order.
struct InstalledUpdate {
    std::string version;
    std::string path;
};

void to_json(json::Value& out, const InstalledUpdate& installed);

// Called after every chunk written: (bytes so far, saturating; the manifest's size).
using DownloadProgress = std::function<void(std::uint64_t, std::uint64_t)>;

// Available when the release's version has a higher precedence than `running` (build
// metadata breaking a tie), else Current with `running`: a downgrade is never offered. The
// release's version is parsed first (BadRemoteVersion), then `running` (BadLocalVersion).
std::expected<ReleaseCheck, UpdateError> compare_release(std::string_view running, const ReleaseManifest& release);

// The latest release for this platform asked with the cache bypass, compared with the brand's
// version; a failed request is Check.
boost::asio::awaitable<std::expected<ReleaseCheck, UpdateError>> check(gateway::GatewayClient gateway,
                                                                       std::string bearer);

// Where a download lands and what it replaces.
struct Placement {
    std::filesystem::path executable;
    std::optional<std::filesystem::path> updates_dir;
};

// The download road: probe that `where.executable` can be replaced, fetch
// "/v1/ostrel/download/linux" (900 s for the whole exchange) into a temporary sibling of
// "update-{version}-linux" in the updates folder, check its SHA-256 against the manifest
// exactly, stage it, prune every other file there, swap it into place and remove the staged
// file. Only https, or plain http on a loopback host, is downloaded from. The result is the
// executable's path.
boost::asio::awaitable<std::expected<std::filesystem::path, UpdateError>> download_and_stage(
    gateway::GatewayClient gateway, std::string bearer, ReleaseManifest release, DownloadProgress progress,
    Placement where);

// The same for this process's executable and the updates folder of the brand in force.
boost::asio::awaitable<std::expected<std::filesystem::path, UpdateError>> download_and_stage(
    gateway::GatewayClient gateway, std::string bearer, ReleaseManifest release, DownloadProgress progress);

// "{name}.tmp.{pid}.{nanoseconds since 1970}" in the folder of `path`.
std::filesystem::path temp_sibling(const std::filesystem::path& path);

// Writes this process's id into the restart hand-off marker (a failure is only warned about),
// then starts `executable` with no arguments, the same environment and folder, in a session of
// its own with no terminal and its standard streams on /dev/null. `env` and `brand` place the
// marker.
std::expected<void, UpdateError> relaunch(const std::filesystem::path& executable, const platform::Environment& env = {},
                                          const brand::Brand& brand = brand::current());

}  // namespace ostrel::update
