// The latest published release and whether it is newer than the running build.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "gateway/errors.hpp"
#include "json/strict.hpp"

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

// The failures of a release check; the download and install steps add theirs.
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

    std::variant<Check, BadRemoteVersion, BadLocalVersion> value;

    std::string text() const;

    template <class V>
    const V* as() const {
        return std::get_if<V>(&value);
    }
};

// Available when the release's version has a higher precedence than `running` (build
// metadata breaking a tie), else Current with `running`: a downgrade is never offered. The
// release's version is parsed first (BadRemoteVersion), then `running` (BadLocalVersion).
std::expected<ReleaseCheck, UpdateError> compare_release(std::string_view running, const ReleaseManifest& release);

}  // namespace ostrel::update
